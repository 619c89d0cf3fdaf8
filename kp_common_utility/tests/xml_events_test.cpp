/*
 * Tests parse_xml_events by turning each event into one short line and comparing whole sequences
 * with expected lists, so a case states all its events in order. The cases cover the events of
 * well-formed documents, an Error event that ends the list while earlier events are kept,
 * libxml2's limits and a cap on the number of events, the utf8_only option that refuses other
 * encodings before parsing, external entities and DTDs never being read, and several threads
 * parsing at once.
 */
#include "xml_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "temp_dir.h"

namespace {

using kp::xml::Event;
using kp::xml::EventType;
using kp::xml::parse_xml_events;
using Lines = std::vector<std::string>;

// One short line per event, so that a whole expected sequence reads as a list.
std::string describe(const Event& event) {
    // Attribute values are bracketed so blanks and empty values stay visible; an Error line
    // carries its line and column, so positions are part of any comparison.
    switch (event.type) {
    case EventType::StartDocument: return "start-document";
    case EventType::StartElement: {
        std::string line = "<" + event.name;
        for (const auto& attribute : event.attributes)
            line += " " + attribute.name + "=[" + attribute.value + "]";
        return line;
    }
    case EventType::EndElement: return "</" + event.name;
    case EventType::Characters: return "text[" + event.text + "]";
    case EventType::Whitespace: return "blank[" + event.text + "]";
    case EventType::CData: return "cdata[" + event.text + "]";
    case EventType::ProcessingInstruction: return "pi " + event.name + "[" + event.text + "]";
    case EventType::EndDocument: return "end-document";
    case EventType::Error:
        return "error " + std::to_string(event.line) + ":" + std::to_string(event.column) + " " +
               event.text;
    }
    // Reached only for a type value outside the listed cases.
    return "?";
}

Lines describe(const std::vector<Event>& events) {
    Lines lines;
    for (const Event& event : events) lines.push_back(describe(event));
    return lines;
}

// Wraps an expected body in the start and end events a well-formed document yields, so cases list
// only what lies between them.
Lines document(Lines body) {
    body.insert(body.begin(), "start-document");
    body.push_back("end-document");
    return body;
}

// Everything but utf8_only keeps its default.
kp::xml::ParseOptions utf8_only() {
    kp::xml::ParseOptions options;
    options.utf8_only = true;
    return options;
}

TEST(XmlEvents, WellFormedDocumentsGiveTheirEvents) {
    struct Case {
        const char* what;
        std::string xml;
        Lines body;
    };
    // The bodies show how runs are merged and split: references and comments stay inside one
    // Characters event, a run of blanks alone is Whitespace, CDATA splits a run into three events,
    // and element and attribute names lose their prefix.
    const Case cases[] = {
        {"an empty-element tag gives start and end", "<X/>", {"<X", "</X"}},
        {"ampersands in attribute and text", R"(<a v="Disk &amp; fan" w="&lt;&#38;&gt;">Disk &amp; fan</a>)",
         {"<a v=[Disk & fan] w=[<&>]", "text[Disk & fan]", "</a"}},
        {"a literal &#38; in an attribute survives", R"(<a v="&amp;#38;"/>)", {"<a v=[&#38;]", "</a"}},
        {"character references join the run", "<a>&#65;&#x42;&lt;c</a>", {"<a", "text[AB<c]", "</a"}},
        {"comments are dropped and do not split a run",
         "<!-- head --><a>x<!-- c -->y</a><!-- tail -->", {"<a", "text[xy]", "</a"}},
        {"blank runs are whitespace, ' 1 ' is text", "<a> \t\n<b> 1 </b></a>",
         {"<a", "blank[ \t\n]", "<b", "text[ 1 ]", "</b", "</a"}},
        {"CDATA is an event of its own", "<a>x<![CDATA[<y>&amp;]]>z</a>",
         {"<a", "text[x]", "cdata[<y>&amp;]", "text[z]", "</a"}},
        {"processing instruction; local names only",
         R"(<?pi some data?><p:a xmlns:p="urn:x" p:k="v" k2="w"><p:b/></p:a>)",
         {"pi pi[some data]", "<a k=[v] k2=[w]", "<b", "</b", "</a"}},
        {"a declared encoding is ignored (text decoded from UTF-16 says so)",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>", {"<a", "text[\xC3\xA9]", "</a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(parse_xml_events(c.xml)), document(c.body));
    }
}

TEST(XmlEvents, ErrorIsTheLastEventAndKeepsWhatCameBefore) {
    struct Case {
        const char* what;
        std::string xml;
        Lines before_error;
        int line;
    };
    // before_error is the whole list before the Error, start-document included, because some
    // failures come before a document is started: empty input gives the Error alone.
    const Case cases[] = {
        {"a broken fourth element after three good ones",
         R"(<r><i n="1"/><i n="2"/><i n="3"/><i n="4></r>)",
         {"start-document", "<r", "<i n=[1]", "</i", "<i n=[2]", "</i", "<i n=[3]", "</i"}, 1},
        {"mismatched end tag on line 2", "<a>\n <b></a>",
         {"start-document", "<a", "blank[\n ]", "<b"}, 2},
        {"empty text: no document is started", "", {}, 1},
        {"blanks only", "  ", {"start-document"}, 1},
        {"declaration without a root", "<?xml version=\"1.0\"?>\n", {"start-document"}, 2},
        {"a second root: no end of document", "<a/><b/>", {"start-document", "<a", "</a"}, 1},
        {"undeclared entity: text read so far is kept", "<a>x &bogus; y</a>",
         {"start-document", "<a", "text[x ]"}, 1},
        {"declared internal entity is not expanded either",
         "<!DOCTYPE a [<!ENTITY e \"v\">]>\n<a>&e;</a>", {"start-document", "<a"}, 2},
        {"unbound namespace prefix", "<a>\n<p:b/></a>", {"start-document", "<a", "blank[\n]"}, 2},
        {"bytes that are not UTF-8", "<a>\xFF</a>", {"start-document", "<a"}, 1},
        {"unclosed root", "<a>\n\n", {"start-document", "<a", "blank[\n\n]"}, 3},
        // libxml2 reports this one with another context than the handler's user data.
        {"duplicated token in an attribute list declaration",
         "<!DOCTYPE a [<!ATTLIST a x (b|b) \"b\">]>\n<a/>", {"start-document"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Event> events = parse_xml_events(c.xml);
        ASSERT_FALSE(events.empty());
        const Event error = events.back();
        events.pop_back();
        EXPECT_EQ(describe(events), c.before_error);
        ASSERT_EQ(error.type, EventType::Error) << describe(error);
        EXPECT_EQ(error.line, c.line) << error.text;
        EXPECT_GT(error.column, 0);
        EXPECT_FALSE(error.text.empty());
        EXPECT_NE(error.text.back(), '\n');
    }
}

TEST(XmlEvents, LibxmlDefaultLimitsStayOn) {
    std::string deep;
    // The test expects libxml2's default depth limit to stop these 1000 nested tags; fewer than
    // 1000 events shows the parse ended before the last one.
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    std::vector<Event> events = parse_xml_events(deep);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, EventType::Error);
    EXPECT_LT(events.size(), 1000u);
}

TEST(XmlEvents, AFloodOfTinyElementsEndsTheReadingInsteadOfExhaustingMemory) {
    std::string flood = "<r>";
    // 600,000 empty-element tags would give 1.2 million events, one start and one end each, past
    // the cap; the list ends with the cap's message after at most 1,000,000 events plus the Error.
    for (int i = 0; i < 600'000; ++i) flood += "<a/>";
    flood += "</r>";
    std::vector<Event> events = parse_xml_events(flood);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, EventType::Error);
    EXPECT_EQ(events.back().text, "too many XML events in one document");
    EXPECT_LE(events.size(), 1'000'001u);
    // events[2] follows start-document and <r>, so it is the first <a>.
    EXPECT_EQ(events[2].type, EventType::StartElement);  // what came before is kept
}

TEST(XmlEvents, LongRunsAreOneEventEach) {
    const std::string section(5000, 'c');
    std::string text_xml, text;
    for (int i = 0; i < 500; ++i) {
        text_xml += "Disk &amp; fan ";
        text += "Disk & fan ";
    }
    // 5000 characters of CDATA and 500 repeats of text holding a reference each must come back as
    // one CData and one Characters event, whatever chunks libxml2 delivers them in.
    std::vector<Event> events =
        parse_xml_events("<a><![CDATA[" + section + "]]>" + text_xml + "</a>");
    // Six events: start-document, <a, the CData, the text, </a and end-document.
    ASSERT_EQ(events.size(), 6u) << testing::PrintToString(describe(events));
    EXPECT_EQ(events[2].type, EventType::CData);
    EXPECT_EQ(events[2].text, section);
    EXPECT_EQ(events[3].type, EventType::Characters);
    EXPECT_EQ(events[3].text, text);
}

TEST(XmlEvents, Utf8OnlyRefusesOtherEncodingsBeforeParsing) {
    using kp::test::ByteOrder;
    using kp::test::utf16_bytes;
    const std::string xml = "<?xml version=\"1.0\"?><a k=\"\xC3\xA9\">x</a>";
    const Lines expected = document({"<a k=[\xC3\xA9]", "text[x]", "</a"});
    struct Case {
        const char* what;
        std::string bytes;
        bool parses_otherwise;
    };
    const Case cases[] = {
        {"UTF-16LE with mark", utf16_bytes(xml, ByteOrder::Little), true},
        {"UTF-16BE with mark", utf16_bytes(xml, ByteOrder::Big), true},
        {"UTF-16LE without mark", utf16_bytes(xml, ByteOrder::Little, false), true},
        {"UTF-16BE without mark", utf16_bytes(xml, ByteOrder::Big, false), true},
        {"UTF-32BE mark", std::string("\0\0\xFE\xFF\0\0\0<", 8) + "a/>", false},
        {"UTF-32LE mark", std::string("\xFF\xFE\0\0<\0\0\0", 8), false},
        {"EBCDIC \"<?xm\"", "\x4C\x6F\xA7\x94\x40", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Event> refused = parse_xml_events(c.bytes, utf8_only());
        ASSERT_EQ(refused.size(), 1u) << testing::PrintToString(describe(refused));
        EXPECT_EQ(refused[0].type, EventType::Error);
        EXPECT_EQ(refused[0].line, 1);
        EXPECT_EQ(refused[0].column, 1);
        EXPECT_FALSE(refused[0].text.empty());
        if (c.parses_otherwise) {
            EXPECT_EQ(describe(parse_xml_events(c.bytes)), expected);
        }
    }
    // The same document in UTF-8 passes with the option set.
    EXPECT_EQ(describe(parse_xml_events(xml, utf8_only())), expected);
}

// EF BB BF is valid UTF-8 and libxml2 reads it as such: it is skipped, never part of a text,
// while a U+FEFF further on is an ordinary character.
TEST(XmlEvents, Utf8OnlyReadsAMarkedUtf8DocumentAsTheUnmarkedOne) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string unmarked;
        Lines expected;
    };
    // The third case shows an error keeps its column with the mark in front, so the skipped bytes
    // do not shift reported positions.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a k=\"\xC3\xA9\">x</a>",
         document({"<a k=[\xC3\xA9]", "text[x]", "</a"})},
        {"<a>" + bom + "x</a>", document({"<a", "text[" + bom + "x]", "</a"})},
        {"<a>x</b>", {"start-document", "<a", "text[x]",
                      "error 1:9 Opening and ending tag mismatch: a line 1 and b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unmarked);
        EXPECT_EQ(describe(parse_xml_events(c.unmarked, utf8_only())), c.expected);
        EXPECT_EQ(describe(parse_xml_events(bom + c.unmarked, utf8_only())), c.expected);
    }
    // A second mark is a character where no text may stand.
    std::vector<Event> twice = parse_xml_events(bom + bom + "<a/>", utf8_only());
    ASSERT_FALSE(twice.empty());
    EXPECT_EQ(twice.back().type, EventType::Error);
}

// Each document would show the secret if libxml2 read the file behind an external entity or DTD.
TEST(XmlEvents, ExternalEntitiesAndDtdsAreNeverRead) {
    const std::string secret = "known-secret-4711";
    kp::test::TempDir dir;
    kp::test::write_file(dir / "secret.txt", secret);
    kp::test::write_file(dir / "secret.dtd", "<!ENTITY e \"" + secret + "\">");
    kp::test::ScopedChdir in_dir(dir.path());
    // The documents reach the files both by an absolute file URL and by a name relative to the
    // directory set by ScopedChdir, through general and parameter entities and external DTDs, in
    // text and in attribute values.
    const std::string url = "file://" + (dir / "secret");
    const std::string cases[] = {
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + url + ".txt\">]><x>&e;</x>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"secret.txt\">]><x>&e;</x>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + url + ".txt\">]><x a=\"&e;\"/>",
        "<!DOCTYPE x [<!ENTITY % p SYSTEM \"" + url + ".dtd\"> %p;]><x>&e;</x>",
        "<!DOCTYPE x SYSTEM \"" + url + ".dtd\"><x>&e;</x>",
        "<!DOCTYPE x SYSTEM \"secret.dtd\"><x a=\"&e;\">&e;</x>",
    };
    for (const std::string& xml : cases) {
        SCOPED_TRACE(xml);
        std::vector<Event> events = parse_xml_events(xml);
        for (const Event& event : events) {
            EXPECT_EQ(describe(event).find(secret), std::string::npos) << describe(event);
            for (const auto& attribute : event.attributes)
                EXPECT_EQ(attribute.value.find(secret), std::string::npos);
        }
        ASSERT_FALSE(events.empty());
        // Each case must also end in an Error rather than a finished document without the entity's
        // text.
        EXPECT_EQ(events.back().type, EventType::Error);
    }
}

TEST(XmlEvents, ParallelParsesAreIndependent) {
    const std::string inputs[] = {
        R"(<r a="1 &amp; 2">t &amp; u<![CDATA[c]]><?p d?></r>)",
        "<r>\n<i/>\n<i></r>",
        "<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>",
    };
    std::vector<Lines> expected;
    // Expected lists come from a single-threaded run first, so the threads are compared against
    // plain sequential results.
    for (const std::string& input : inputs) expected.push_back(describe(parse_xml_events(input)));

    // One counter per thread, written only by that thread, so no lock is needed; comparing the
    // whole vector shows which thread saw a difference.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Thread t starts at input t mod 3 and cycles, so all three inputs, including a
                // failing one and one with an internal entity, are parsed in different threads at
                // the same time.
                size_t which = (t + static_cast<size_t>(round)) % std::size(inputs);
                if (describe(parse_xml_events(inputs[which])) != expected[which]) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
