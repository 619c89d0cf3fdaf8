/*
 * Implements the reader over libxml2. Parse turns a NUL-terminated text into a document owned by
 * document_. Each query checks that a document and node exist before touching the borrowed node,
 * so on an empty reader every query returns null or "". Strings that libxml2 allocates are copied
 * into std::string and freed at once by take. The serialiser's buffer is freed by BufferDeleter on
 * every return from GetNodeXml.
 */
#include "RuleXmlDocument.h"

#include <libxml/parser.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

const xmlChar* xml_name(const char* name) {
    return reinterpret_cast<const xmlChar*>(name);
}

// Takes a string libxml2 allocated and frees it.
std::string take(xmlChar* text) {
    if (text == nullptr) return std::string();
    std::string copy(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return copy;
}

struct BufferDeleter {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};

}  // namespace

void RuleXmlDocument::Parse(const char* text) {
    static std::once_flag initialised;
    // call_once initialises the library's parser once per process, even when several threads parse
    // first.
    std::call_once(initialised, [] { xmlInitParser(); });
    // Releasing first frees any earlier document, so a null, too-long or failed text leaves the
    // reader empty.
    Release();
    if (text == nullptr) return;
    const size_t length = std::strlen(text);
    // xmlReadMemory takes an int length, so a longer text is not parsed at all.
    if (length > INT_MAX) return;
    // The texts were decoded and re-encoded as UTF-8 before they got here, so a declared
    // encoding no longer describes them. No entity is expanded from outside and no DTD loaded.
    document_ = xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
}

void RuleXmlDocument::Release() {
    if (document_ != nullptr) xmlFreeDoc(document_);
    document_ = nullptr;
}

xmlNodePtr RuleXmlDocument::GetRootElement() const {
    return document_ == nullptr ? nullptr : xmlDocGetRootElement(document_);
}

xmlNodePtr RuleXmlDocument::GetFirstChild(xmlNodePtr node) const {
    if (document_ == nullptr || node == nullptr) return nullptr;
    return node->children;
}

std::string RuleXmlDocument::GetNodeName(xmlNodePtr node) const {
    if (document_ == nullptr || node == nullptr || node->name == nullptr) return std::string();
    return reinterpret_cast<const char*>(node->name);
}

std::string RuleXmlDocument::GetAttribute(xmlNodePtr node, const char* name) const {
    if (document_ == nullptr || node == nullptr || name == nullptr) return std::string();
    // Checking xmlHasProp first returns "" for an absent attribute without an allocation; an empty
    // value also gives "".
    if (xmlHasProp(node, xml_name(name)) == nullptr) return std::string();
    return take(xmlGetProp(node, xml_name(name)));
}

std::string RuleXmlDocument::GetNodeText(xmlNodePtr node) const {
    if (document_ == nullptr || node == nullptr) return std::string();
    // The final 1 asks libxml2 to replace entity references in the collected text.
    return take(xmlNodeListGetString(document_, node->children, 1));
}

std::string RuleXmlDocument::GetNodeXml(xmlNodePtr node) const {
    if (document_ == nullptr || node == nullptr) return std::string();
    std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
    if (!buffer) return std::string();
    // -1 reports a failed dump; only a positive length is text.
    const int written = xmlNodeDump(buffer.get(), document_, node, 0, 1);
    if (written <= 0) return std::string();
    // The length comes from the buffer rather than from a NUL search.
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}
