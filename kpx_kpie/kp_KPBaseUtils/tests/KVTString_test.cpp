/*
 * Checks KVTString, a UTF-16 string, through its boundaries. These include decoding narrow and
 * wide text, encoding back to UTF-8, copying into a caller's buffer, searching, trimming,
 * splitting, replacing, and reading and formatting numbers. Most tests are tables of input and
 * expected units or bytes, traced by a hex dump or the text itself so a failing row is identified.
 * Malformed input is decoded from a heap copy of exact size, so any read past the end shows up
 * under AddressSanitizer.
 */
#include "KVTString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Units = std::u16string;

// Decodes from a heap copy that ends right after its NUL, so AddressSanitizer catches any read
// past the text.
KVTString decode(const std::string& bytes, int encoding = KVTString::kUtf8) {
    auto copy = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.c_str(), bytes.size() + 1);
    return KVTString(copy.get(), encoding);
}

// Each byte becomes two uppercase hex digits and a space, e.g. 0xC3 gives "C3 ". Failure traces
// can then show raw bytes that would not print.
std::string hex(const std::string& bytes) {
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        static const char digits[] = "0123456789ABCDEF";
        out += digits[c >> 4];
        out += digits[c & 0xF];
        out += ' ';
    }
    return out;
}

struct RoundTrip {
    std::string utf8;
    Units units;
};

// The rows cover each UTF-8 length at its boundaries. Four-byte sequences become a surrogate pair,
// and each row must survive decoding and encoding back unchanged.
TEST(KVTStringUtf8, WellFormedTextDecodesAndEncodesBack) {
    const RoundTrip cases[] = {
        {"", u""},
        {"Plain ASCII", u"Plain ASCII"},
        {"\xC3\xA9", Units{0x00E9}},
        {"\xDF\xBF", Units{0x07FF}},
        {"\xE0\xA0\x80", Units{0x0800}},
        {"\xEF\xBF\xBD", Units{0xFFFD}},
        {"\xF0\x9F\x98\x80", Units{0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", Units{0xDBFF, 0xDFFF}},
        {"a\xC3\xA9\xF0\x9F\x98\x80z", Units{0x61, 0xE9, 0xD83D, 0xDE00, 0x7A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.utf8));
        KVTString text = decode(c.utf8);
        EXPECT_EQ(Units(text), c.units);
        EXPECT_EQ(text.ToUTF8String(), c.utf8);
    }
}

// Decoding is lenient. A bad sequence still yields units, or U+FFFD for an invalid lead byte or a
// value out of range. A sequence cut off by the end stops decoding, which keeps every read inside
// the text.
TEST(KVTStringUtf8, MalformedBytesDecodeLenientlyAndNeverReadPastTheText) {
    const RoundTrip cases[] = {
        {"\x80\x41", Units{0x0001}},          // stray continuation byte as a two-byte lead
        {"\xC1\xBF", Units{0x007F}},          // overlong lead
        {"\xC3\x41", Units{0x00C1}},          // continuation taken by position
        {"\x41\xE0\x41", Units{0x0041}},      // cut off: decoding ends
        {"\x41\xF0\x9F\x98", Units{0x0041}},  // cut off four-byte sequence
        {"\x41\xC3", Units{0x0041}},          // cut off two-byte sequence
        {"\xF8\x41\xFF", Units{0xFFFD, 0x41, 0xFFFD}},
        {"\xF0\x80\x80\x80", Units{0xFFFD}},  // below U+10000: no wrapped surrogates
        {"\xF4\x90\x80\x80", Units{0xFFFD}},  // above U+10FFFF
        {"\xF7\xBF\xBF\xBF\x62", Units{0xFFFD, 0x62}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.utf8));
        EXPECT_EQ(Units(decode(c.utf8)), c.units);
    }
}

// Encoding only; a unit without a valid pair is encoded on its own as three bytes instead of being
// dropped or replaced.
TEST(KVTStringUtf8, UnitsWithoutAPairEncodeAsThreeBytesAndNulStaysInside) {
    const RoundTrip cases[] = {
        {"\xED\xA0\x80", Units{0xD800}},
        {"\xED\xB0\x80\xED\xA0\x80", Units{0xDC00, 0xD800}},  // low before high: no pair
        {"\xED\xA0\x80"
         "A",
         Units{0xD800, 0x41}},
        {std::string("A\0B", 3), Units{0x41, 0x00, 0x42}},
        {"\xEF\xBF\xBF", Units{0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.utf8));
        EXPECT_EQ(KVTString(c.units).ToUTF8String(), c.utf8);
    }
}

// With sign extension each byte is widened as a signed char, so 0xE9 becomes 0xFFE9 and 0x41 stays
// 0x41. An encoding number outside the known ones, such as 2 or -1, yields an empty string.
TEST(KVTStringConstruct, NullEncodingsAndWideText) {
    EXPECT_TRUE(KVTString(static_cast<const char*>(nullptr), KVTString::kUtf8).empty());
    EXPECT_TRUE(KVTString(static_cast<const wchar_t*>(nullptr)).empty());
    EXPECT_EQ(Units(decode("A\xE9\x80", KVTString::kSignExtend)), (Units{0x41, 0xFFE9, 0xFF80}));
    EXPECT_TRUE(decode("abc", 2).empty());
    EXPECT_TRUE(decode("abc", -1).empty());

    // Wide characters are cut to 16 bits, never split into pairs; widening zero-extends.
    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0xE9), 0};
    KVTString text(wide);
    EXPECT_EQ(Units(text), (Units{0x61, 0xF600, 0xE9}));
    EXPECT_EQ(KVTString(Units{0xD83D, 0xFFFF}).ToWString(),
              (std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xFFFF)}));
}

// The copy constructor keeps only "A" while assignment keeps all 3 units. Self-assignment and move
// keep the length too.
TEST(KVTStringConstruct, CopyStopsAtNulWhileAssignmentAndMoveKeepEveryUnit) {
    const KVTString original(Units{0x41, 0x00, 0x42});
    ASSERT_EQ(original.size(), 3u);

    KVTString copied(original);
    EXPECT_EQ(Units(copied), u"A");

    KVTString assigned("something else");
    assigned = original;
    EXPECT_EQ(assigned.size(), 3u);
    EXPECT_EQ(Units(assigned), Units(original));

    KVTString& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.size(), 3u);

    KVTString moved(std::move(assigned));
    EXPECT_EQ(moved.size(), 3u);
}

// Like std::u16string::substr: the count is clipped to the end, a start equal to the length gives
// "", and a start beyond it throws std::out_of_range.
TEST(KVTStringConstruct, SubstringTakesAtMostCountUnits) {
    const KVTString source("abcdef");
    EXPECT_EQ(KVTString(source, 2, 3), "cde");
    EXPECT_EQ(KVTString(source, 4, 100), "ef");
    EXPECT_EQ(KVTString(source, 6, 1), "");
    EXPECT_EQ(KVTString(KVTString(), 5, 1), "");
    EXPECT_THROW(KVTString(source, 7, 1), std::out_of_range);
}

// Narrow text is decoded as UTF-8 and wide text is converted before comparing, so both spellings
// of the same text are equal. The comparison counts units, so a trailing NUL unit makes a
// difference.
TEST(KVTStringCompare, NarrowAndWideTextCompareAfterConversion) {
    const KVTString text("caf\xC3\xA9");
    EXPECT_TRUE(text == "caf\xC3\xA9");
    EXPECT_TRUE("caf\xC3\xA9" == text);
    EXPECT_TRUE(text == L"caf\u00E9");
    EXPECT_TRUE(L"caf\u00E9" == text);
    EXPECT_FALSE(text == "cafe");
    EXPECT_FALSE(text == "caf\xC3\xA9 ");
    EXPECT_TRUE(text != "caf");
    EXPECT_FALSE(KVTString(Units{0x41, 0x00}) == "A");  // lengths differ
}

TEST(KVTStringCompare, ConcatenationKeepsTheWrittenOrder) {
    const KVTString middle("\xC3\xA9");
    EXPECT_EQ(Units("<" + middle + ">"), u"<\u00E9>");
    EXPECT_EQ(Units(L"[" + middle + L"]"), u"[\u00E9]");
    KVTString text("a");
    text += "\xE2\x82\xAC";
    text += KVTString("b");
    EXPECT_EQ(Units(text), u"a\u20ACb");
}

// The text is 3 bytes, so it needs 4 with the NUL. Success returns 0 and sets size to the 3 bytes
// written. A short capacity or a null buffer returns 1, sets size to the 4 needed, and leaves the
// buffer untouched. A null size pointer returns 1.
TEST(KVTStringBuffer, CopiesOnlyWhenTextAndNulFit) {
    const KVTString text("x\xC3\xA9");  // three bytes of UTF-8
    struct Case {
        size_t capacity;
        bool null_buffer;
        int result;
        size_t size_after;
    };
    const Case cases[] = {
        {4, false, 0, 3}, {64, false, 0, 3}, {3, false, 1, 4}, {0, false, 1, 4}, {64, true, 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string buffer(64, '#');
        size_t size = c.capacity;
        EXPECT_EQ(text.CopyToUTF8Buffer(c.null_buffer ? nullptr : buffer.data(), &size), c.result);
        EXPECT_EQ(size, c.size_after);
        if (c.result == 0) {
            EXPECT_EQ(buffer.substr(0, 5), std::string("x\xC3\xA9\0#", 5));
        } else {
            EXPECT_EQ(buffer, std::string(64, '#'));
        }
    }
    EXPECT_EQ(text.CopyToUTF8Buffer(nullptr, nullptr), 1);
}

// The search starts at the given position: from 3 in "ab:cd" the ':' at 2 is missed, and 5 is past
// every unit. An empty set matches nothing.
TEST(KVTStringSearch, ContainsAnyOfFromAPosition) {
    const KVTString text("ab:cd");
    EXPECT_TRUE(text.ContainsAnyOf(KVTString(":"), 0));
    EXPECT_TRUE(text.ContainsAnyOf(KVTString("xd"), 4));
    EXPECT_FALSE(text.ContainsAnyOf(KVTString(":"), 3));
    EXPECT_FALSE(text.ContainsAnyOf(KVTString(""), 0));
    EXPECT_FALSE(text.ContainsAnyOf(KVTString("a"), 5));
    EXPECT_FALSE(KVTString().ContainsAnyOf(KVTString("a"), 0));
}

TEST(KVTStringSearch, SpecialCharactersAreExactlyTheThirtyTwo) {
    const std::string special = "~`!@#$%^&*()_+{}:\"<>?/.,';[]=-|\\";
    ASSERT_EQ(special.size(), 32u);
    for (char c : special) {
        EXPECT_TRUE(KVTString((std::string("ab") + c).c_str()).HasSpecialCharacters()) << c;
    }
    EXPECT_FALSE(KVTString("Plain text 123 \xC3\xA9").HasSpecialCharacters());
}

// The ten characters include '%', which the special-character set above also holds. An empty name
// is invalid.
TEST(KVTStringSearch, ValidFileNameRejectsTheTenCharacters) {
    for (char c : std::string("\\/:?%*<\">|")) {
        EXPECT_FALSE(KVTString((std::string("name") + c + "x").c_str()).IsValidFileName()) << c;
    }
    EXPECT_FALSE(KVTString().IsValidFileName());
    EXPECT_TRUE(KVTString("report.final.txt").IsValidFileName());
    EXPECT_TRUE(KVTString("with space_(1)").IsValidFileName());
}

TEST(KVTStringEdit, TrimWorksOnUtf8Bytes) {
    struct Case {
        const char* text;
        const char* set;
        Units expected;
    };
    const Case cases[] = {
        {"  two words  ", " ", u"two words"},
        {"     ", " ", u""},
        {"", " ", u""},
        {"-+x+-", "+-", u"x"},
        {"\xC3\xA9"
         "a\xC3\xA9",
         "\xC3\xA9", u"a"},
        {"\xC3\xA9"
         "a",
         "\xA9", u"\u00E9a"},  // bytes of the set are matched one by one
        {"abc", "", u"abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KVTString text(c.text);
        EXPECT_EQ(Units(text.Trim(KVTString(c.set))), c.expected);
        EXPECT_EQ(text, c.text);  // unchanged
    }
    // The kept bytes are decoded as a narrow text is: up to the first NUL byte.
    const KVTString with_nul(std::u16string(u" a\0b ", 5));
    EXPECT_EQ(Units(with_nul.Trim(KVTString(" "))), u"a");
}

// Leading, trailing and repeated separators produce no empty pieces, and any character of the set
// separates. Results are appended after the sentinel. An empty separator set returns false and
// appends nothing.
TEST(KVTStringEdit, SplitDropsEmptyPiecesAndAppends) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<Units> pieces;
    };
    const Case cases[] = {
        {",a,,b,", ",", {u"a", u"b"}},
        {"a; b;c", "; ", {u"a", u"b", u"c"}},
        {"no separator", ",", {u"no separator"}},
        {",,,", ",", {}},
        {"", ",", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<KVTString> pieces{KVTString("kept")};
        EXPECT_TRUE(KVTString(c.text).Split(KVTString(c.separators), pieces));
        ASSERT_EQ(pieces.size(), c.pieces.size() + 1);
        EXPECT_EQ(pieces[0], "kept");
        for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(Units(pieces[i + 1]), c.pieces[i]);
    }
    std::vector<KVTString> untouched{KVTString("x")};
    EXPECT_FALSE(KVTString("a,b").Split(KVTString(), untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

// Each pass searches again from the start, until no occurrence is left or a guard stops it. For
// "aab", "ab" to "bba": "aab" becomes "abba", then "bbaba", then "bbbbaa". An empty `from` changes
// nothing.
TEST(KVTStringEdit, ReplaceAllRepeatsAndAlwaysEnds) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"abb", "ab", "a", "a"},  // a replacement joins into a new occurrence
        {"aaab", "ab", "b", "b"},
        {"a", "a", "aa", "aa"},  // `to` holds `from`: no endless loop
        {"xax", "a", "aa", "xaax"},
        {"aab", "ab", "bba", "bbbbaa"},  // searched again from the start each time
        {"ababab", "ab", "ba", "bbbaaa"},
        // Feeds itself without holding `from`: ends after 3 * (4 + 1) replacements.
        {"abb", "ab", "bbaa", "bbbbbbbbbbbbbbbbaabaaaaaaaaaaaaaa"},
        {"one two one", "one", "1", "1 two 1"},
        {"x-y-z", "-", "", "xyz"},
        {"abc", "", "z", "abc"},
        {"abc", "q", "z", "abc"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", "e", "ete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.from + " -> " + c.to);
        KVTString text(c.text);
        KVTString& result = text.ReplaceAll(KVTString(c.from), KVTString(c.to));
        EXPECT_EQ(&result, &text);
        EXPECT_EQ(text.ToUTF8String(), c.expected);
    }
}

// Leading spaces are skipped and reading stops at the first character that does not fit. Text with
// no number gives 0. "4294967295" is kept whole as an unsigned 32-bit value.
TEST(KVTStringNumbers, ToIntAndToDoubleReadTheWideForm) {
    EXPECT_EQ(KVTString("ff").ToInt(std::hex), 255u);
    EXPECT_EQ(KVTString("  42 rest").ToInt(std::dec), 42u);
    EXPECT_EQ(KVTString("4294967295").ToInt(std::dec), 4294967295u);
    EXPECT_EQ(KVTString("zz").ToInt(std::dec), 0u);
    EXPECT_EQ(KVTString("").ToInt(std::hex), 0u);
    EXPECT_DOUBLE_EQ(KVTString("2.5").ToDouble(), 2.5);
    EXPECT_DOUBLE_EQ(KVTString("-1e3").ToDouble(), -1000.0);
    EXPECT_DOUBLE_EQ(KVTString("x1").ToDouble(), 0.0);
}

// Only a single "%d" or "%u" is accepted. Any other format returns 1 and appends nothing. Wider
// values use their low 32 bits: 0x100000007 gives 7, and -0x100000002 gives 0xFFFFFFFE, which "%d"
// prints as -2. 3000000000 printed with "%d" becomes 3000000000 - 4294967296 = -1294967296, and
// the three appends make "7-2-1294967296".
TEST(KVTStringNumbers, FormatAppendsTheLow32BitsForDAndUOnly) {
    struct Case {
        const char* format;
        int result;
        const char* expected;
    };
    const Case cases[] = {{"%d", 0, "n=-1"}, {"%u", 0, "n=4294967295"}, {"%s", 1, "n="},
                          {"%n", 1, "n="},   {"%d%d", 1, "n="},         {"", 1, "n="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        KVTString text("n=");
        EXPECT_EQ(text.Format(int32_t{-1}, KVTString(c.format)), c.result);
        EXPECT_EQ(text, c.expected);
    }
    KVTString wide_value;
    EXPECT_EQ(wide_value.Format(uint64_t{0x100000007}, KVTString("%u")), 0);
    EXPECT_EQ(wide_value.Format(int64_t{-0x100000000 - 2}, KVTString("%d")), 0);
    EXPECT_EQ(wide_value.Format(uint32_t{3000000000u}, KVTString("%d")), 0);
    EXPECT_EQ(wide_value, "7-2-1294967296");
}

}  // namespace
