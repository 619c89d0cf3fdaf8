/*
 * Checks the package's text helpers against tables of inputs: strict decimal parsing into 64- and
 * 32-bit unsigned values, UTF-8 checking and lossy replacement both whole and fed in pieces,
 * filtering of text for XML, and escaping for attributes and character data. The XML cases go
 * through parse_xml_events, so each filter or escape is judged by whether the parser reads the
 * result back without error or unchanged, not only by its string form.
 */
#include "text.h"

#include "xml_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// One row per text: the value expected from each width, where 0 means the parse is refused unless
// the text spells zero.
struct DecimalCase {
    std::string text;
    std::uint64_t as_u64;
    std::uint32_t as_u32;
};

TEST(ParseUnsigned, AcceptsOnlyPlusAndDigitsWithoutOverflow) {
    // "4294967296" fits 64 bits but is one past the 32-bit maximum, so only the u32 column refuses
    // it; "18446744073709551616" is one past the 64-bit maximum and is refused by both.
    const DecimalCase cases[] = {
        {"600", 600, 600},
        {"+600", 600, 600},
        {"0600", 600, 600},
        {"0", 0, 0},
        {"-5", 0, 0},
        {"-0", 0, 0},
        {" 600", 0, 0},
        {"600 ", 0, 0},
        {"abc", 0, 0},
        {"6a", 0, 0},
        {"", 0, 0},
        {"+", 0, 0},
        {"++5", 0, 0},
        {"+-5", 0, 0},
        {"0x10", 0, 0},
        {"1e3", 0, 0},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, 0},
        {"18446744073709551615", 18446744073709551615u, 0},
        {"18446744073709551616", 0, 0},
        {"99999999999999999999999", 0, 0},
    };
    for (const auto& c : cases) {
        // 0 in the table stands for "refused" except for the texts that spell zero.
        bool zero = c.text == "0" || c.text == "+0" || c.text == "00";
        EXPECT_EQ(kp::parse_unsigned<std::uint64_t>(c.text).value_or(0), c.as_u64) << "'" << c.text << "'";
        EXPECT_EQ(kp::parse_unsigned<std::uint32_t>(c.text).value_or(0), c.as_u32) << "'" << c.text << "'";
        // value_or(0) cannot tell a refusal from a parsed zero, so refused texts are also checked
        // for nullopt; "-0" has 0 in the table but is not in the zero list, so it must give
        // nullopt.
        if (c.as_u64 == 0 && !zero) {
            EXPECT_EQ(kp::parse_unsigned<std::uint64_t>(c.text), std::nullopt) << "'" << c.text << "'";
        }
    }
}

TEST(Utf8, StrictCheckAndReplacementOfEachIllFormedPart) {
    // R is one replacement; each lossy column shows how many a given ill-formed run yields, e.g.
    // the four bytes above U+10FFFF give four, while a sequence cut short before "A" gives one.
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string bytes;
        std::string lossy;  // equal to bytes when they are valid
    };
    const Case cases[] = {
        {"ascii and multibyte", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
        {"highest code point", "\xf4\x8f\xbf\xbf", ""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"overlong slash", "\xc0\xaf", R + R},
        {"overlong three bytes", "\xe0\x80\xaf", R + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"cut sequence then ascii",
         "\xe2\x82"
         "A",
         R + "A"},
        {"cut four-byte sequence at the end", "x\xf0\x9f\x98", "x" + R},
        {"cut four-byte sequence before a character", "\xf0\x9f\x98\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"lone continuation", "\x80", R},
        {"never a lead byte", "\xff", R},
    };
    for (const Case& c : cases) {
        // An empty lossy column marks a valid case, whose bytes the decoder must then return
        // unchanged.
        bool valid = c.lossy.empty();
        EXPECT_EQ(kp::is_valid_utf8(c.bytes), valid) << c.name;
        EXPECT_EQ(kp::utf8_lossy(c.bytes), valid ? c.bytes : c.lossy) << c.name;
        // Fed in pieces, cut anywhere (also inside a sequence), the check and the replacement
        // agree with those of the whole.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            // Every pair of cut points splits the bytes into three pieces, some possibly empty, so
            // one sequence can straddle two boundaries; the four bytes of the highest code point
            // give 15 pairs.
            for (size_t second = cut; second <= c.bytes.size(); ++second) {
                const std::string_view pieces[] = {std::string_view(c.bytes).substr(0, cut),
                                                   std::string_view(c.bytes).substr(cut, second - cut),
                                                   std::string_view(c.bytes).substr(second)};
                // A fresh checker and decoder for each split, so no state from an earlier split
                // carries over.
                kp::Utf8Checker checker;
                kp::Utf8LossyDecoder decoder;
                std::string decoded;
                for (std::string_view piece : pieces) {
                    checker.feed(piece);
                    decoder.feed(piece, decoded);
                }
                // finish runs after the last piece so that a sequence still open at the end, as in
                // the cut four-byte case at the end, is still replaced.
                decoder.finish(decoded);
                EXPECT_EQ(checker.finish(), valid) << c.name << " cut at " << cut << ", " << second;
                EXPECT_EQ(decoded, valid ? c.bytes : c.lossy)
                    << c.name << " cut at " << cut << ", " << second;
            }
        }
    }
}

TEST(XmlCharacters, DropsControlsAndReplacesWhatIsNotUtf8) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
        std::string out_keeping_blanks;
    } cases[] = {
        {"plain", "Debian GNU/Linux \xC3\xA9", "Debian GNU/Linux \xC3\xA9",
         "Debian GNU/Linux \xC3\xA9"},
        {"controls", std::string("a\0b\x01" "c\x1B[m\x7F", 9), "abc[m", "abc[m"},
        {"blanks", "a\tb\nc\rd", "abcd", "a\tb\nc\rd"},
        {"a Latin-1 byte", "caf\xE9!", "caf\xEF\xBF\xBD!", "caf\xEF\xBF\xBD!"},
        {"a cut sequence", "x\xE2\x82", "x\xEF\xBF\xBD", "x\xEF\xBF\xBD"},
        {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF.", "\xEF\xBF\xBD\xEF\xBF\xBD.",
         "\xEF\xBF\xBD\xEF\xBF\xBD."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag decides only whether tab, newline and carriage return stay; other controls are
        // dropped and ill-formed bytes replaced either way.
        EXPECT_EQ(kp::xml_characters(c.in, false), c.out);
        EXPECT_EQ(kp::xml_characters(c.in, true), c.out_keeping_blanks);
        // Escaped, whatever it was, the result reads back from a document.
        const std::string doc = "<a v=\"" + kp::escape_xml_attribute(kp::xml_characters(c.in, true)) +
                                "\">" + kp::escape_xml_text(kp::xml_characters(c.in, true)) + "</a>";
        // Only the absence of an Error event is checked here; exact read-back is tested for each
        // escape below.
        const auto events = kp::xml::parse_xml_events(doc);
        ASSERT_GE(events.size(), 2u);
        for (const auto& event : events) EXPECT_NE(event.type, kp::xml::EventType::Error) << doc;
    }
}

TEST(EscapeXmlAttribute, ReadsBackUnchangedInEitherQuotes) {
    const std::string text = "a<b>&c'd\"e\nf\rg\th \xC3\xA9";
    const std::string escaped = kp::escape_xml_attribute(text);
    // Newline, carriage return and tab become character references because an XML parser
    // normalizes literal ones in attribute values; both quote kinds are escaped so one result fits
    // either quoting.
    EXPECT_EQ(escaped, "a&lt;b&gt;&amp;c&apos;d&quot;e&#xA;f&#xD;g&#x9;h \xC3\xA9");
    for (const char quote : {'"', '\''}) {
        const std::string doc = std::string("<a v=") + quote + escaped + quote + "/>";
        const auto events = kp::xml::parse_xml_events(doc);
        ASSERT_GE(events.size(), 2u) << doc;
        // events[0] is the document start, so the element is the second event.
        ASSERT_EQ(events[1].type, kp::xml::EventType::StartElement) << doc;
        ASSERT_EQ(events[1].attributes.size(), 1u);
        EXPECT_EQ(events[1].attributes[0].value, text);
    }
}

TEST(EscapeXmlText, ReadsBackUnchangedAsCharacterData) {
    const std::string text = "a<b>&c'd\"e\nf ]]> \xC3\xA9\tg\rh\r\ni";
    const std::string escaped = kp::escape_xml_text(text);
    // Only the carriage return is escaped, since a literal one before a newline would be folded
    // into it when read; the '>' of "]]>" is escaped because that sequence may not stand in
    // character data.
    EXPECT_EQ(escaped, "a&lt;b&gt;&amp;c'd\"e\nf ]]&gt; \xC3\xA9\tg&#xD;h&#xD;\ni");
    const auto events = kp::xml::parse_xml_events("<a>" + escaped + "</a>");
    ASSERT_GE(events.size(), 3u);
    ASSERT_EQ(events[2].type, kp::xml::EventType::Characters);
    EXPECT_EQ(events[2].text, text);
}

}  // namespace
