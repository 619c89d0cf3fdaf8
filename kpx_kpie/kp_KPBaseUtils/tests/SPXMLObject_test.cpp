/*
 * Tests SPXMLObject and the XML text helpers beside it. GetElement and GetElements find elements
 * by scanning text, so they also match inside comments and processing instructions.
 * FindParsedElement reads the text as a real parser does. Other tests cover attribute readers,
 * value and CDATA extraction, child elements, insertion, element building, escaping, and
 * FilterXMLByXPath, which cuts a document down to named elements. Objects come from xml(), and two
 * tests hand the resulting text to libxml2 to show that it still parses.
 */
#include "SPXMLObject.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SPTextCodec.h"
#include "files.h"
#include "temp_dir.h"

namespace {

// Builds through assignment from wide text, so every test here goes through operator= rather than
// a constructor.
SPXMLObject xml(const wchar_t* text) {
    SPXMLObject object;
    object = SPUString(text);
    return object;
}

std::vector<std::wstring> plain(const std::vector<SPUString>& texts) {
    return std::vector<std::wstring>(texts.begin(), texts.end());
}

// One scanning case: the document, the searched name, and every element text GetElements is
// expected to return, in order.
struct ElementCase {
    const wchar_t* text;
    const wchar_t* name;
    std::vector<std::wstring> elements;  // GetElements; GetElement is the first or empty
};

TEST(SPXMLObjectTest, ElementsAreScannedNotParsed) {
    // A name only matches when a space, '>' or '/' follows it, so ActivationRulesX and the newline
    // case give nothing. Nested same-name elements end at the first close tag. Matching is
    // case-sensitive, and an element left open stops the scan, so later elements are not returned.
    const ElementCase cases[] = {
        {L"<P><ActivationRules a=\"1\"><R/></ActivationRules></P>",
         L"ActivationRules",
         {L"<ActivationRules a=\"1\"><R/></ActivationRules>"}},
        {L"<ActivationRulesX/><ActivationRulesX>x</ActivationRulesX>", L"ActivationRules", {}},
        {L"<X><ActivationRulesX/><ActivationRules/></X>",
         L"ActivationRules",
         {L"<ActivationRules/>"}},
        {L"<A><A>x</A></A>", L"A", {L"<A><A>x</A>"}},
        {L"<A>1</A> <A b=\"2\">2</A><A/>", L"A", {L"<A>1</A>", L"<A b=\"2\">2</A>", L"<A/>"}},
        {L"<A>1</A><A>open<B/>", L"A", {L"<A>1</A>"}},  // no close tag: the scan ends
        {L"<Ab", L"Ab", {}},
        {L"<A", L"A", {}},
        {L"<A>no close", L"A", {}},
        {L"<!-- <A>c</A> --><?A x?><A>d</A>", L"A", {L"<A>c</A>", L"<A>d</A>"}},
        {L"</A><A>x</A>", L"A", {L"<A>x</A>"}},  // a stray close tag never repeats an element
        {L"<A\n>x</A>", L"A", {}},               // only a space ends a name
        {L"<A x=\"</A>\">y</A>",
         L"A",
         {L"<A x=\"</A>\">y</A>"}},  // close tags count after the start tag
        {L"<a>x</a>", L"A", {}},
        {L"<A>x</A>", L"", {}},
        {L"", L"A", {}},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        const SPXMLObject object = xml(c.text);
        EXPECT_EQ(plain(object.GetElements(SPUString(c.name))), c.elements);
        // The cast compares through the std::wstring view of SPUString, so gtest prints both sides
        // as wide strings.
        EXPECT_EQ(static_cast<const std::wstring&>(object.GetElement(SPUString(c.name))),
                  c.elements.empty() ? std::wstring() : c.elements.front());
    }
}

// The same kind of texts, read as a parser reads them.
TEST(SPXMLObjectTest, ParsedElementIsTheOneAParserReads) {
    // The parser folds the whitespace inside tags and skips comments, CDATA and processing
    // instructions. It returns the outermost match, with its entities still escaped. A prefixed
    // name is not a match: the result is an empty string, not nullopt. Text that is not
    // well-formed, including empty text, gives nullopt.
    const struct {
        const wchar_t* text;
        std::optional<std::wstring> element;  // nullopt: not well-formed
    } cases[] = {
        {L"<P><ActivationRules a=\"1\"><R/></ActivationRules></P>",
         L"<ActivationRules a=\"1\"><R/></ActivationRules>"},
        {L"<P><ActivationRules\n\ta=\"1\"\n><R/></ActivationRules\t></P>",
         L"<ActivationRules a=\"1\"><R/></ActivationRules>"},
        {L"<P><!-- <ActivationRules>c</ActivationRules> --><![CDATA[<ActivationRules/>]]>"
         L"<?ActivationRules x?><ActivationRules>d</ActivationRules></P>",
         L"<ActivationRules>d</ActivationRules>"},
        {L"<ActivationRules><ActivationRules>x</ActivationRules></ActivationRules>",
         L"<ActivationRules><ActivationRules>x</ActivationRules></ActivationRules>"},
        {L"<P><Q><ActivationRules x=\"a&gt;b\"/></Q><ActivationRules/></P>",
         L"<ActivationRules x=\"a&gt;b\"/>"},
        {L"<P xmlns:p=\"urn:x\"><p:ActivationRules/><ActivationRulesX/></P>", L""},
        {L"<P><ActivationRules>open</P>", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        const std::optional<SPUString> found = xml(c.text).FindParsedElement(SPUString(L"ActivationRules"));
        // ASSERT rather than EXPECT, so a missing value is never dereferenced below.
        ASSERT_EQ(found.has_value(), c.element.has_value());
        if (found) {
            EXPECT_EQ(static_cast<const std::wstring&>(*found), *c.element);
        }
    }
}

TEST(SPXMLObjectTest, ElementValuesAndCopies) {
    const SPXMLObject object =
        xml(L"<R><A/><B> v <![CDATA[  <raw> ]]> </B><C>  <![CDATA[ open </C></R>");
    // A self-closing element has an empty value. GetElementValue returns the inner text as
    // written, with its spaces and CDATA markup.
    EXPECT_TRUE(object.GetElementValue(SPUString(L"A")).empty());
    EXPECT_EQ(object.GetElementValue(SPUString(L"B")), SPUString(L" v <![CDATA[  <raw> ]]> "));
    // GetCDATAValue trims the CDATA contents. When "]]>" is missing, it gives back the whole inner
    // text unchanged.
    EXPECT_EQ(object.GetCDATAValue(SPUString(L"B")), SPUString(L"<raw>"));
    EXPECT_EQ(object.GetCDATAValue(SPUString(L"C")), SPUString(L"  <![CDATA[ open "));
    const SPXMLObject copy(object);
    EXPECT_EQ(copy.GetXML(), object.GetXML());
    SPXMLObject narrow;
    // Narrow text is decoded as UTF-8, so the two bytes become the single wide character U+00E9.
    narrow = std::string("<A>\xC3\xA9</A>");
    EXPECT_EQ(narrow.GetElementValue(SPUString(L"A")), SPUString(L"\u00E9"));
}

TEST(SPXMLObjectTest, AttributesAreReadFromTheStartTagOnly) {
    const SPXMLObject object =
        xml(L"<R><D xid=\"c1\" id = \"7\" f=\"2.5\"><X id=\"child\"/></D>"
            L"<D name=\"No\"><X id=\"inner\"/></D>"
            L"<D id=\"-12\" name=\"YES\" v=\"a/b\"/><D id=\"9\" name=\"yes\" v=\"open/></R>");
    // Values come from D start tags only, never from the X children. Spaces around '=' are
    // allowed, "xid" is not read as "id", and a D without id adds nothing.
    EXPECT_EQ(plain(object.GetAttributeValues(SPUString(L"D"), SPUString(L"id"))),
              (std::vector<std::wstring>{L"7", L"-12", L"9"}));
    EXPECT_EQ(object.GetAttributeValue(SPUString(L"D"), SPUString(L"xid")), SPUString(L"c1"));
    EXPECT_EQ(object.GetAttributeValue(SPString("D"), SPString("f")), SPString("2.5"));
    EXPECT_TRUE(object.GetAttributeValue(SPUString(L"D"), SPUString(L"missing")).empty());
    // GetAttributeInt reads the first D, which has id 7; a missing attribute gives 0.
    EXPECT_EQ(object.GetAttributeInt(SPUString(L"D"), SPUString(L"id")), 7);
    EXPECT_EQ(object.GetAttributeInt(SPString("D"), SPString("missing")), 0);
    EXPECT_FLOAT_EQ(object.GetAttributeFloat(SPString("D"), SPString("f")), 2.5f);
    // The match value is compared case-insensitively: "yes" first meets name="YES" and returns its
    // v. "no" matches the D named "No", which has no v, so the result is empty.
    EXPECT_EQ(object.GetAttributeValueWhere(SPUString(L"D"), SPUString(L"name"), SPUString(L"yes"),
                                            SPUString(L"v")),
              SPUString(L"a/b"));
    EXPECT_EQ(object.GetAttributeValueWhere(SPString("D"), SPString("name"), SPString("no"),
                                            SPString("v")),
              SPString(""));
    // Both "YES" and "yes" match. The last start tag never closes its quote, yet its v still reads
    // as "open".
    EXPECT_EQ(plain(object.GetAttributeValuesWhere(SPUString(L"D"), SPUString(L"name"),
                                                   SPUString(L"YES"), SPUString(L"v"))),
              (std::vector<std::wstring>{L"a/b", L"open"}));
}

TEST(SPXMLObjectTest, TagNamesAndDirectChildren) {
    // The XML declaration and spaces after '<' are skipped. A name ends at '/', and a tag with no
    // '>' gives an empty name.
    EXPECT_EQ(SPXMLObject::GetTagName(SPUString(L"<?xml version=\"1.0\"?>\n<  Root a=\"1\">")),
              SPUString(L"Root"));
    EXPECT_EQ(SPXMLObject::GetTagName(SPUString(L"<Empty/>")), SPUString(L"Empty"));
    EXPECT_TRUE(SPXMLObject::GetTagName(SPUString(L"<?only?> <unclosed")).empty());

    const SPUString element(
        L"<P><C>1<C>nested</C></C><!-- <C>no</C> --><D><C>deep</C></D><C/><C "
        L"a=\"2\">x</C></P><C>after</C>");
    // Only direct children of the outer P are returned. The nested C stays inside the first one,
    // while the C under D, the commented-out one and the C after P's close tag are left out.
    EXPECT_EQ(plain(SPXMLObject::GetChildElements(element, SPUString(L"C"))),
              (std::vector<std::wstring>{L"<C>1<C>nested</C></C>", L"<C/>", L"<C a=\"2\">x</C>"}));
    // A child or comment that never closes makes the whole result empty.
    EXPECT_TRUE(
        SPXMLObject::GetChildElements(SPUString(L"<P><C>never closed"), SPUString(L"C")).empty());
    EXPECT_TRUE(SPXMLObject::GetChildElements(SPUString(L"<P><!-- <C/>"), SPUString(L"C")).empty());
    EXPECT_TRUE(SPXMLObject::GetChildElements(SPUString(L"no tags"), SPUString(L"C")).empty());
}

TEST(SPXMLObjectTest, InsertAndBuildElements) {
    const SPXMLObject object = xml(L"<R><A>x</A><A/></R>");
    // The insert goes before each A's close tag, and the self-closing A is expanded to an open and
    // close pair. The texts are joined in document order.
    EXPECT_EQ(object.InsertIntoElements(SPUString(L"A"), SPUString(L"<B/>")),
              SPUString(L"<A>x<B/></A><A><B/></A>"));

    std::vector<SPNameValue> attributes = {
        SPNameValue(SPString("n"), SPString("a&amp;b<")), SPNameValue(SPString("empty")),
        SPNameValue(SPString("h"), 26), SPNameValue(SPString("d"), 26, SPIntFormat::Decimal)};
    // Values passed with entities are stored unescaped.
    EXPECT_EQ(attributes[0].GetValue(), SPUString(L"a&b<"));
    // BuildElement escapes values again. The valueless attribute is left out. The plain integer 26
    // is written as four hex digits, and the Decimal format as four zero-padded decimal digits.
    // Each attribute text has a space on both sides, which gives the doubled spaces.
    EXPECT_EQ(SPXMLObject::BuildElement(SPUString(L"E"), attributes, SPUString(L"c")),
              SPUString(L"<E n=\"a&amp;b&lt;\"  h=\"001A\"  d=\"0026\" >c</E>"));
    attributes[1].SetValue(SPUString(L"&quot;q&quot;"));
    EXPECT_EQ(attributes[1].GetAttributeText(), SPUString(L" empty=\"&quot;q&quot;\" "));
}

TEST(SPXMLObjectTest, EscapingKeepsEntitiesAndUnescapingTakesOnePass) {
    const struct {
        const wchar_t* text;
        const wchar_t* escaped;
    } escapes[] = {
        {L"a<b>&\"'", L"a&lt;b&gt;&amp;&quot;&apos;"},
        {L"&amp; &lt; &gt; &quot; &apos; &x; &", L"&amp; &lt; &gt; &quot; &apos; &amp;x; &amp;"},
    };
    // Already-escaped text keeps its five known entities; only a '&' that starts none of them is
    // escaped.
    for (const auto& c : escapes) EXPECT_EQ(EscapeXML(SPUString(c.text)), SPUString(c.escaped));

    const struct {
        const wchar_t* text;
        const wchar_t* unescaped;
    } unescapes[] = {
        {L"&lt;a&gt; &quot;&apos;&amp;", L"<a> \"'&"},
        {L"&amp;lt;", L"&lt;"},
        {L"&unknown; &", L"&unknown; &"},
    };
    // One pass only: "&amp;lt;" becomes "&lt;", not '<', and unknown entities and a bare '&' stay
    // as they are.
    for (const auto& c : unescapes)
        EXPECT_EQ(UnescapeXML(SPUString(c.text)), SPUString(c.unescaped));
}

// What the activation rules do with the texts: narrow them and hand them to libxml2.
TEST(SPXMLObjectTest, NarrowedElementsParseWithTheirNonAsciiText) {
    // Writes the package as big-endian UTF-16 with a UTF-16 declaration. LoadFile must decode it,
    // and the extracted element, turned into UTF-8, must parse in libxml2 with its non-ASCII
    // attribute intact.
    kp::test::TempDir dir;
    kp::test::write_utf16_file(
        dir / "package.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><P><ActivationRules>"
        "<Rule index=\"1\" name=\"R\xC3\xA9gle \xE2\x82\xAC\"/></ActivationRules></P>",
        kp::test::ByteOrder::Big);
    SPXMLObject object;
    object.LoadFile(SPString(dir / "package.xml"));
    const std::string rules = WideToUTF8(object.GetElement(SPUString(L"ActivationRules")));
    // The unique_ptr frees the document even when an ASSERT below returns early; XML_PARSE_NONET
    // keeps the parser off the network.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(rules.data(), static_cast<int>(rules.size()), nullptr, nullptr,
                      XML_PARSE_NONET),
        &xmlFreeDoc);
    ASSERT_NE(doc, nullptr);
    // No whitespace separates the tags, so the root's first child is the Rule element itself, not
    // a text node.
    xmlNode* rule = xmlDocGetRootElement(doc.get())->children;
    ASSERT_NE(rule, nullptr);
    // xmlGetProp returns an allocated copy, released through xmlFree.
    std::unique_ptr<xmlChar, xmlFreeFunc> name(
        xmlGetProp(rule, reinterpret_cast<const xmlChar*>("name")), xmlFree);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.get()), "R\xC3\xA9gle \xE2\x82\xAC");
}

TEST(SPXMLObjectTest, FilterKeepsTheNamedElementsWithSystemAndOperatingSystem) {
    const SPUString document(
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        L"<SVMInventory lang=\"en\"><Device id=\"1\"><Application v=\"\u00E9\"/></Device>"
        L"<Other/><Device id=\"2\"/><System id=\"s\"/><OperatingSystem "
        L"osName=\"L\"/></SVMInventory>");
    // The list splits on spaces, ';', ',' and '|'. Other is left out even though several path-like
    // entries mention it, and the doubled Device entry still gives each Device once. The result is
    // UTF-8 with a new declaration and two-space indentation. The root loses its attributes, and
    // kept elements keep their descendants, such as Application.
    const std::string filtered = WideToUTF8(
        FilterXMLByXPath(document, SPUString(L" Device;DEVICE,Application|//Other, a[1];.;..;"
                                             L"attribute::lang,self::Other;1")));
    EXPECT_EQ(filtered,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<SVMInventory>\n"
              "  <Device id=\"1\">\n"
              "    <Application v=\"\xC3\xA9\"/>\n"
              "  </Device>\n"
              "  <Device id=\"2\"/>\n"
              "  <System id=\"s\"/>\n"
              "  <OperatingSystem osName=\"L\"/>\n"
              "</SVMInventory>\n");
    // Malformed or empty documents give an empty result.
    EXPECT_TRUE(FilterXMLByXPath(SPUString(L"<A><B></A>"), SPUString(L"B")).empty());
    EXPECT_TRUE(FilterXMLByXPath(SPUString(L""), SPUString(L"B")).empty());
}

TEST(SPXMLObjectTest, FilterKeepsSystemAndOperatingSystemWhateverCaseTheListUses) {
    const SPUString document(L"<R><System id=\"s\"/><system id=\"l\"/>"
                             L"<OperatingSystem id=\"o\"/><Device/></R>");
    struct Case {
        const wchar_t* names;
        std::vector<std::string> kept;
    };
    // System and OperatingSystem are always kept, and the listed names are matched
    // case-sensitively. Listed elements come first, then System and OperatingSystem, which is why
    // lowercase system leads even though it follows System in the document. Listing System again
    // does not repeat it.
    const Case cases[] = {
        {L"system", {"<system id=\"l\"/>", "<System id=\"s\"/>", "<OperatingSystem id=\"o\"/>"}},
        {L"System;SYSTEM", {"<System id=\"s\"/>", "<OperatingSystem id=\"o\"/>"}},
        {L"OPERATINGSYSTEM,OperatingSystem",
         {"<System id=\"s\"/>", "<OperatingSystem id=\"o\"/>"}},
        {L"", {"<System id=\"s\"/>", "<OperatingSystem id=\"o\"/>"}},
    };
    for (const Case& c : cases) {
        const std::string filtered = WideToUTF8(FilterXMLByXPath(document, SPUString(c.names)));
        std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R>\n";
        for (const std::string& node : c.kept) expected += "  " + node + "\n";
        EXPECT_EQ(filtered, expected + "</R>\n") << WideToUTF8(SPUString(c.names));
    }
}

TEST(SPXMLObjectTest, FilterNeverLoadsExternalEntities) {
    kp::test::TempDir dir;
    kp::test::write_file(dir / "secret.txt", "SECRET");
    // The DOCTYPE declares an entity that points at a file in the temp folder. The System element
    // must survive, but the file's text must never appear in the output.
    const std::wstring document = L"<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                  SPUString(dir.str()) +
                                  L"/secret.txt\">]><r><System>&x;</System></r>";
    const std::string filtered = WideToUTF8(FilterXMLByXPath(SPUString(document), SPUString(L"")));
    EXPECT_NE(filtered.find("<System>"), std::string::npos) << filtered;
    EXPECT_EQ(filtered.find("SECRET"), std::string::npos) << filtered;
}

}  // namespace
