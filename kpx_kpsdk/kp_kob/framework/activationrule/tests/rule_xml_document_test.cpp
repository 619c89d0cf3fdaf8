/*
 * Checks the XML reader the rule engine uses. Parse builds a libxml2 tree from text, and the root,
 * first-child and sibling links lead through it. The name, attribute, text and XML readers then
 * take their values from it. The tests pin how whitespace, comments, CDATA and references come
 * through, and that null nodes and failed parses give empty strings.
 */
#include "RuleXmlDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The names of the root's children, in order, as the reader gives them.
std::vector<std::string> child_names(const RuleXmlDocument& document, xmlNodePtr node) {
    std::vector<std::string> names;
    // The libxml2 next link reaches every sibling of the first child, text and comment nodes
    // included.
    for (xmlNodePtr child = document.GetFirstChild(node); child != nullptr; child = child->next)
        names.push_back(document.GetNodeName(child));
    return names;
}

TEST(RuleXmlDocumentTest, NamesEveryKindOfChild) {
    RuleXmlDocument document;
    document.Parse("<Rule>\n  <AND/><!-- note --><![CDATA[x]]>text<?pi data?></Rule>");
    const xmlNodePtr root = document.GetRootElement();
    ASSERT_NE(root, nullptr);
    // The newline and indent before AND come back as a text node, the CDATA section has an empty
    // name and the processing instruction is named "pi". That makes six names: five written items
    // plus the whitespace.
    EXPECT_EQ(child_names(document, root),
              (std::vector<std::string>{"text", "AND", "comment", "", "text", "pi"}));
}

TEST(RuleXmlDocumentTest, AttributesAbsentOrEmptyAlikeAndReferencesReplaced) {
    RuleXmlDocument document;
    document.Parse(R"(<R><Rule index=""/><Rule/><Message text="A &amp; B &#x2122;"/></R>)");
    const xmlNodePtr empty = document.GetFirstChild(document.GetRootElement());
    const xmlNodePtr absent = empty->next;
    const xmlNodePtr message = absent->next;
    // An empty attribute and a missing one both read as the empty string, so a caller cannot tell
    // them apart.
    EXPECT_EQ(document.GetAttribute(empty, "index"), "");
    EXPECT_EQ(document.GetAttribute(absent, "index"), "");
    // &amp; becomes & and &#x2122; becomes the three UTF-8 bytes of U+2122.
    EXPECT_EQ(document.GetAttribute(message, "text"), "A & B \xE2\x84\xA2");
    EXPECT_EQ(document.GetAttribute(nullptr, "text"), "");
}

TEST(RuleXmlDocumentTest, SerialisedRuleParsesAloneToTheSameElement) {
    RuleXmlDocument document;
    document.Parse(R"(<?xml version="1.0"?><ActivationRules><Other/>)"
                   R"(<Rule index="7"><AND/></Rule></ActivationRules>)");
    const xmlNodePtr rule = document.GetFirstChild(document.GetRootElement())->next;
    const std::string text = document.GetNodeXml(rule);
    // rfind from position 0 matches only at the start, so the text must begin with the element
    // itself.
    EXPECT_EQ(text.rfind("<Rule", 0), 0u) << text;  // no declaration in front

    RuleXmlDocument alone;
    alone.Parse(text.c_str());
    const xmlNodePtr root = alone.GetRootElement();
    EXPECT_EQ(alone.GetNodeName(root), "Rule");
    EXPECT_EQ(alone.GetAttribute(root, "index"), "7");
    // Formatting may put whitespace around the child; it is the one element.
    std::vector<std::string> names = child_names(alone, root);
    // Whitespace text nodes depend on the serialiser's layout, so they are dropped before
    // comparing.
    std::erase(names, "text");
    EXPECT_EQ(names, std::vector<std::string>{"AND"});
}

TEST(RuleXmlDocumentTest, TextThatIsNotWellFormedLeavesTheReaderEmpty) {
    for (const char* text : {"", "<Rule index=\"1\">", "<A></B>", "just text", "<!-- only -->"}) {
        SCOPED_TRACE(text);
        RuleXmlDocument document;
        document.Parse(text);
        EXPECT_EQ(document.GetRootElement(), nullptr);
        // With no root, both readers get a null node and return empty strings.
        EXPECT_EQ(document.GetNodeName(document.GetRootElement()), "");
        EXPECT_EQ(document.GetNodeXml(document.GetRootElement()), "");
    }
}

TEST(RuleXmlDocumentTest, NodeTextJoinsTheChildren) {
    RuleXmlDocument document;
    document.Parse("<M>a &amp; <b>b</b><![CDATA[<c>]]></M>");
    // Direct text and CDATA children are joined with their references replaced, but the text
    // inside the child element b is left out.
    EXPECT_EQ(document.GetNodeText(document.GetRootElement()), "a & <c>");
}

// The texts reach the parser as UTF-8 whatever they once declared.
TEST(RuleXmlDocumentTest, DeclaredEncodingIsIgnored) {
    RuleXmlDocument document;
    document.Parse("<?xml version=\"1.0\" encoding=\"UTF-16\"?><R v=\"\xC3\xA9\"/>");
    // The UTF-16 declaration has no effect: the two bytes come back unchanged.
    EXPECT_EQ(document.GetAttribute(document.GetRootElement(), "v"), "\xC3\xA9");
}

}  // namespace
