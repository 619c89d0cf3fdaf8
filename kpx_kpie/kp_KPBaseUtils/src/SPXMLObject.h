// The text of one XML document as wide text, answered by scanning for tags: no tree, no
// validation. The activation rules load "package.xml" and "validation.xml" with it, cut the
// ActivationRules element out (FindParsedElement, which parses) and narrow the texts with
// WideToUTF8 (SPTextCodec.h) before parsing them with libxml2.
//
// Scanning rules: a tag runs from "<" to the next ">"; its name starts right after "<" and ends
// at the first space, "/" or ">". A start tag ending in "/>" is an empty element. An element
// ends at the first close tag "</name>" after its start tag, so a nested element of the same
// name ends it early. "<!" and "<?" are plain text to the element search. Names compare
// exactly. Malformed text gives empty results; every scan ends.
#pragma once

#include <optional>
#include <vector>

#include "SPString.h"

// One attribute for SPXMLObject::BuildElement: a name and an unescaped value.
class SPNameValue {
public:
    explicit SPNameValue(const SPString& name) : name_(name) {}
    // The value "%.4X" or "%.4d".
    SPNameValue(const SPString& name, int value, SPIntFormat format = SPIntFormat::Hex)
        : name_(name), value_(value, format) {}
    // The value is the narrow text decoded and unescaped (UnescapeXML).
    SPNameValue(const SPString& name, const SPString& value);

    const SPString& GetName() const { return name_; }
    const SPUString& GetValue() const { return value_; }
    // Stores UnescapeXML of the value.
    void SetValue(const SPUString& value);
    // ` name="escaped value" ` (a space on each side); empty when the name or value is empty.
    SPUString GetAttributeText() const;

private:
    SPString name_;
    SPUString value_;
};

class SPXMLObject {
public:
    SPXMLObject() = default;
    SPXMLObject(const SPXMLObject& other) = default;
    SPXMLObject& operator=(const SPXMLObject& other) = default;
    virtual ~SPXMLObject() = default;

    SPXMLObject& operator=(const SPUString& text);
    // The narrow text decoded as UTF-8.
    SPXMLObject& operator=(const std::string& text);

    // The text becomes the file's, read as SPModuleFile reads it. An SPException from the read
    // (missing, folder, cannot be opened) reaches the caller and leaves the text unchanged.
    void LoadFile(const SPString& path);

    SPUString GetXML() const { return text_; }
    // The first element of that name, tags included; empty when there is none.
    SPUString GetElement(const SPUString& name) const;
    // Every element of that name, tags included, in document order, none overlapping.
    std::vector<SPUString> GetElements(const SPUString& name) const;
    // The text between the start and close tag of the first such element; empty for <N/>.
    SPUString GetElementValue(const SPUString& name) const;
    // Unlike the scans above, the first element of that name (without a prefix) in document
    // order as an XML parser reads the text: none inside a comment, a CDATA section or a
    // processing instruction, any blank allowed after a tag's name. It comes serialised by
    // libxml2 with its tags (no declaration, namespaces of its ancestors not repeated); empty
    // when there is none, nullopt when the text is not well-formed XML.
    std::optional<SPUString> FindParsedElement(const SPUString& name) const;

    // The name of the first tag of `text` that is not a processing instruction ("<?").
    static SPUString GetTagName(const SPUString& text);
    // In an element's text, its direct children of that name: each child runs to the close tag
    // that balances it.
    static std::vector<SPUString> GetChildElements(const SPUString& element, const SPUString& name);

    // For every element of that name that has the attribute in its start tag, its value: the
    // text between the double quotes after the name and "=" (an unclosed value ends with the
    // tag, without the "/" of "/>").
    std::vector<SPUString> GetAttributeValues(const SPUString& element,
                                              const SPUString& attribute) const;
    // The first of those values, or empty text.
    SPUString GetAttributeValue(const SPUString& element, const SPUString& attribute) const;
    SPString GetAttributeValue(const SPString& element, const SPString& attribute) const;
    // That value read as decimal (strtol) or floating point (strtod); 0 when it is empty.
    int GetAttributeInt(const SPUString& element, const SPUString& attribute) const;
    int GetAttributeInt(const SPString& element, const SPString& attribute) const;
    float GetAttributeFloat(const SPUString& element, const SPUString& attribute) const;
    float GetAttributeFloat(const SPString& element, const SPString& attribute) const;
    // Among the elements of that name, attribute `wanted` of the first (or every) element whose
    // attribute `key` equals `value` ignoring ASCII case.
    SPUString GetAttributeValueWhere(const SPUString& element, const SPUString& key,
                                     const SPUString& value, const SPUString& wanted) const;
    SPString GetAttributeValueWhere(const SPString& element, const SPString& key,
                                    const SPString& value, const SPString& wanted) const;
    std::vector<SPUString> GetAttributeValuesWhere(const SPUString& element, const SPUString& key,
                                                   const SPUString& value,
                                                   const SPUString& wanted) const;
    // The first element's value; when it holds "<![CDATA[" and a later "]]>", the text between
    // them without surrounding spaces.
    SPUString GetCDATAValue(const SPUString& name) const;
    // Every element of that name with `fragment` put before its close tag, joined; <N/> becomes
    // <N>fragment</N>.
    SPUString InsertIntoElements(const SPUString& name, const SPUString& fragment) const;
    // "<name" attributes ">" content "</name>".
    static SPUString BuildElement(const SPUString& name, const std::vector<SPNameValue>& attributes,
                                  const SPUString& content);

private:
    SPUString text_;
};

// "&" (unless it starts one of the five predefined entities), "<", ">", '"' and "'" as entities.
SPUString EscapeXML(const SPUString& text);
// The five predefined entities as their characters, in one pass: "&amp;lt;" gives "&lt;".
SPUString UnescapeXML(const SPUString& text);

// A new document (version "1.0", root named as the text's root) holding copies of the
// elements found by "//name" for each name of a comma- or semicolon-separated list (names
// compared in lower case, repeats dropped, names that are not unprefixed XML names ignored),
// then of "//System" and "//OperatingSystem". Empty text when the text is not well-formed XML.
SPUString FilterXMLByXPath(const SPUString& text, const SPUString& names);
