// The one way the activation rules read XML: a libxml2 tree parsed from text in memory, with
// six queries on it. A reader hands each child it wants examined to the next function as
// serialised text (GetNodeXml), which parses it into a reader of its own; only the rule builder
// reads the elements of a plain document in place. Every returned text is a UTF-8 copy; nodes are borrowed from the
// document and valid until Release (or the reader's end).
#pragma once

#include <libxml/tree.h>

#include <string>

class RuleXmlDocument {
public:
    RuleXmlDocument() = default;
    ~RuleXmlDocument() { Release(); }
    RuleXmlDocument(const RuleXmlDocument&) = delete;
    RuleXmlDocument& operator=(const RuleXmlDocument&) = delete;

    // Parses the text up to its NUL as UTF-8, whatever encoding it declares; nothing outside
    // the text is loaded. A text that is not well-formed (also the empty one) leaves the
    // reader empty, and libxml2 reports why through its error handler.
    void Parse(const char* text);
    void Release();

    // Null when the reader is empty.
    xmlNodePtr GetRootElement() const;
    // The node's first child of any kind (element, text, comment...); null when none.
    xmlNodePtr GetFirstChild(xmlNodePtr node) const;
    // The element's name, "text" for character data (whitespace too), "comment" for comments,
    // "" for CDATA and when there is no node.
    std::string GetNodeName(xmlNodePtr node) const;
    // The attribute's value with references replaced; "" when absent or empty alike.
    std::string GetAttribute(xmlNodePtr node, const char* name) const;
    // The text content of the node's children, references replaced.
    std::string GetNodeText(xmlNodePtr node) const;
    // The node and its subtree as XML text (no declaration, indented), "" when it cannot be
    // written.
    std::string GetNodeXml(xmlNodePtr node) const;

private:
    xmlDocPtr document_ = nullptr;
};
