#include "KVTIPMIConfig.h"

#include <fcntl.h>
#include <libxml/parser.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "KVTIPMIConfig_testing.h"
#include "KVTIPMILogging.h"
#include "fd_io.h"

namespace {

constexpr const char kConfigFileName[] = "KVTIPMIConfig.xml";
constexpr const char kDefaultName[] = "Default";

struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

const xmlChar* xml_text(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The attribute name="Default", compared byte for byte.
bool is_default_node(xmlNodePtr node) {
    xmlAttrPtr name = xmlHasProp(node, xml_text("name"));
    if (name == nullptr) return false;
    XmlText value(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(name)));
    return value != nullptr && xmlStrcmp(value.get(), xml_text(kDefaultName)) == 0;
}

xmlNodePtr first_default_child(xmlNodePtr parent) {
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
        if (is_default_node(child)) return child;
    }
    return nullptr;
}

// strtol in base 10, truncated to an int; no digits read as 0.
int read_int(xmlNodePtr node) {
    XmlText text(xmlNodeGetContent(node));
    if (text == nullptr) return 0;
    return static_cast<int>(std::strtol(reinterpret_cast<const char*>(text.get()), nullptr, 10));
}

// Larger than any settings file; a bigger one is not what it claims to be.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The file anyone who can write to the start folder may have placed: opened once, never through
// a link (whose target could be a device that acts on being opened, or a FIFO whose waiting
// writer an open releases) and never waiting on a FIFO (the run holds its lock meanwhile); only
// a regular file is read. No test before it opens the name: that would reach a link's target.
kp::UniqueFd open_config_file(const std::string& name) {
    return kp::open_for_reading(name, O_NOFOLLOW);
}

std::string unread_reason(int error) {
    switch (error) {
        case ELOOP: return "it is a symbolic link";
        case EINVAL: return "it is not a regular file";
        case EFBIG: return "it is too large";
        default: return std::strerror(error);
    }
}

// libxml2 would print the offending line, content of whatever file stands under the name;
// the error is kept for one log line instead.
void keep_silent(void* /*context*/, xmlErrorPtr /*error*/) {}

struct ParserContextFree {
    void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

// The parsed document; null after logging where the text stopped being well-formed.
xmlDocPtr parse_config(const std::string& bytes, const std::string& name) {
    std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
    if (!context || bytes.size() > static_cast<size_t>(INT_MAX)) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "Parse unsuccessful");
        return nullptr;
    }
    context->sax->serror = keep_silent;
    xmlDocPtr document =
        xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()),
                          name.c_str(), nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "Parse unsuccessful (line %d, column %d)",
                    context->lastError.line, context->lastError.int2);
    }
    return document;
}

}  // namespace

KVTIPMIXMLConfig::KVTIPMIXMLConfig(const KVTString& file_name) : file_name_(file_name) {}

KVTIPMIXMLConfig::~KVTIPMIXMLConfig() {
    if (document_ != nullptr) xmlFreeDoc(document_);
}

bool KVTIPMIXMLConfig::Initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return InitializeLocked();
}

bool KVTIPMIXMLConfig::InitializeLocked() {
    const std::string name = file_name_.ToUTF8String();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize(%s) Entering", name.c_str());
    if (initialised_) return true;
    const kp::UniqueFd fd = open_config_file(name);
    const int open_error = fd.valid() ? 0 : errno;
    if (open_error == ENOENT) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "KVTIPMIXMLConfig::Initialize() - File Not Found");
    } else {
        KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize() File exist");
        xmlInitParser();
        const kp::WholeFile file = fd.valid() ? kp::read_regular_file(fd.get(), kMaxConfigBytes)
                                              : kp::WholeFile{std::nullopt, open_error};
        if (!file.bytes) {
            KVTIPMI_LOG(KVT_LOG_ERROR, "KVTIPMIXMLConfig::Initialize() - File not read: %s",
                        unread_reason(file.error).c_str());
        } else {
            document_ = parse_config(*file.bytes, name);
            initialised_ = document_ != nullptr;
        }
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize() Leaving");
    return initialised_;
}

xmlNodePtr KVTIPMIXMLConfig::GetDefaultConfigNode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DefaultNodeLocked();
}

xmlNodePtr KVTIPMIXMLConfig::DefaultNodeLocked() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetDefaultConfigNode entering");
    if (default_node_ != nullptr) return default_node_;
    xmlNodePtr root = document_ != nullptr ? xmlDocGetRootElement(document_) : nullptr;
    if (root == nullptr) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "KVTRoot is NULL");
        return nullptr;
    }
    xmlNodePtr outer = first_default_child(root);
    if (outer == nullptr) {
        KVTIPMI_LOG(KVT_LOG_INFO, "No default device configuration node found");
        return nullptr;
    }
    default_node_ = first_default_child(outer);
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetDefaultConfigNode leaving");
    return default_node_;
}

bool KVTIPMIXMLConfig::GetConfigInt(const KVTString& key, int& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = key.ToUTF8String();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetConfigInt(%s) Entering", name.c_str());
    if (!initialised_ && !InitializeLocked()) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "IPMI configuration not initialized");
        return false;
    }
    xmlNodePtr settings = DefaultNodeLocked();
    if (settings == nullptr) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "No default IPMI config found");
        return false;
    }
    for (xmlNodePtr child = settings->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, xml_text(name.c_str())) == 0) {
            value = read_int(child);
            return true;
        }
    }
    return false;
}

void KVTIPMIXMLConfig::SetConfigFile(const KVTString& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_name_ = name;
}

bool KVTIPMIXMLConfig::FreeDocument() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document_ != nullptr) xmlFreeDoc(document_);
    document_ = nullptr;
    default_node_ = nullptr;
    initialised_ = false;
    return true;
}

KVTIPMIXMLConfig& GetKVTIPMIConfig() {
    // Never destroyed: a session on another thread may still read it while the process ends.
    static KVTIPMIXMLConfig* config = new KVTIPMIXMLConfig(KVTString(kConfigFileName));
    return *config;
}

void ResetKVTIPMIConfigForTesting() {
    KVTIPMIXMLConfig& config = GetKVTIPMIConfig();
    config.FreeDocument();
    config.SetConfigFile(KVTString(kConfigFileName));
}
