/*
 * Checks SPString and SPUString, narrow and wide strings that each carry a case mode used by their
 * comparisons, together with the SPTextCodec conversions between UTF-8, UTF-16 and wide text. The
 * tests pin down which operand's mode counts, which operations keep or drop the mode, how null
 * arrays and embedded NULs are treated, hex and decimal number formatting, and substring, trim,
 * concatenation, wrapping, replacement and buffer copy. The codec cases show that bytes which are
 * not valid UTF-8 keep their values rather than being lost.
 */
#include "SPString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "SPTextCodec.h"

namespace {

using namespace std::string_literals;

SPString with_mode(const char* text, int32_t mode) {
    SPString s(text);
    s.SetCaseMode(mode);
    return s;
}

// Only the left object's mode counts, and a plain array on the left has none, so it always
// compares with case. Compare takes the mode as an argument: "a" (0x61) against "B" (0x42) gives 1
// with case and -1 folded.
TEST(SPStringTest, ComparisonModeDecidesCaseAndAnArrayOnTheLeftAlwaysRespectsIt) {
    const SPString upper("aBC");
    EXPECT_TRUE(with_mode("Abc", kSPIgnoreCase) == upper);
    EXPECT_FALSE(with_mode("Abc", kSPIgnoreCase) != upper);
    EXPECT_FALSE(with_mode("Abc", kSPRespectCase) == upper);
    EXPECT_FALSE(with_mode("Abc", 7) == upper);  // anything but 2 respects case
    // The left object's mode counts.
    EXPECT_FALSE(upper == with_mode("Abc", kSPIgnoreCase));

    const SPString ignoring = with_mode("Abc", kSPIgnoreCase);
    EXPECT_TRUE(ignoring == "aBC");
    EXPECT_FALSE("aBC" == ignoring);
    EXPECT_TRUE("aBC" != ignoring);
    EXPECT_FALSE(ignoring == static_cast<const char*>(nullptr));

    SPUString wide(L"Abc");
    wide.SetCaseMode(kSPIgnoreCase);
    EXPECT_TRUE(wide == SPUString(L"aBC"));
    EXPECT_FALSE(L"aBC" == wide);
    EXPECT_EQ(Compare(SPString("a"), SPString("B"), kSPIgnoreCase), -1);
    EXPECT_EQ(Compare(SPString("a"), SPString("B"), kSPRespectCase), 1);
}

TEST(SPStringTest, ComparisonsStopAtTheFirstNulAndFoldOnlyAsciiLetters) {
    // Comparison stops at the first NUL even though the std::string keeps the bytes after it.
    EXPECT_TRUE(SPString("ab\0x"s) == SPString("ab\0y"s));
    EXPECT_TRUE(SPUString(L"ab\0x"s) == SPUString(L"ab\0y"s));
    EXPECT_TRUE(SPString("ab\0x"s) < SPString("abc"));
    // Bytes above 0x7F compare unsigned and are never case-folded.
    EXPECT_TRUE(SPString("a") < SPString("\xC3\xA9"));
    SPUString e_acute(L"\u00E9");
    e_acute.SetCaseMode(kSPIgnoreCase);
    EXPECT_FALSE(e_acute == SPUString(L"\u00C9"));
    // '[' and '{' differ by 0x20, as letter cases do, but only ASCII letters are folded.
    EXPECT_TRUE(with_mode("[", kSPIgnoreCase) != SPString("{"));
    EXPECT_TRUE(SPString("b") > SPString("a") && SPString("b") >= SPString("b") &&
                SPString("a") <= SPString("a"));
}

// Copying or assigning an SPString carries its mode; assigning foreign text (std::string, an array
// or a number) keeps the target's mode. Building from std::string, and the result of +, start out
// respecting case.
TEST(SPStringTest, ModeTravelsWithCopiesButNotWithForeignText) {
    const SPString ignoring = with_mode("x", kSPIgnoreCase);
    SPString copy(ignoring);
    EXPECT_EQ(copy.GetCaseMode(), kSPIgnoreCase);

    SPString target;
    target = ignoring;
    EXPECT_EQ(target.GetCaseMode(), kSPIgnoreCase);
    SPString kept = with_mode("y", kSPIgnoreCase);
    kept = std::string("z");
    EXPECT_EQ(kept.GetCaseMode(), kSPIgnoreCase);
    kept = "w";
    EXPECT_EQ(kept, SPString("w"));
    EXPECT_EQ(kept.GetCaseMode(), kSPIgnoreCase);
    kept = 255;
    EXPECT_EQ(kept, SPString("00FF"));
    EXPECT_EQ(kept.GetCaseMode(), kSPIgnoreCase);

    EXPECT_EQ(SPString(std::string("s")).GetCaseMode(), kSPRespectCase);
    EXPECT_EQ(SPUString(std::string("s")).GetCaseMode(), kSPRespectCase);
    EXPECT_EQ((ignoring + "a").GetCaseMode(), kSPRespectCase);

    SPUString wide(L"w");
    wide.SetCaseMode(kSPIgnoreCase);
    wide = std::string("narrow");
    EXPECT_EQ(wide, SPUString(L"narrow"));
    EXPECT_EQ(wide.GetCaseMode(), kSPIgnoreCase);
    // A null narrow array assigned to the wide string leaves it empty instead of throwing.
    wide = static_cast<const char*>(nullptr);
    EXPECT_TRUE(wide.empty());
}

TEST(SPStringTest, NullArraysThrowTheStandardLibrarysText) {
    auto expect_logic_error = [](auto make) {
        try {
            make();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            // The text is that of libstdc++'s std::string when built from a null pointer.
            EXPECT_STREQ(error.what(), "basic_string::_M_construct null not valid");
        }
    };
    expect_logic_error([] { SPString s(static_cast<const char*>(nullptr)); });
    expect_logic_error([] { SPUString s(static_cast<const wchar_t*>(nullptr)); });
    expect_logic_error([] { SPUString s(static_cast<const char*>(nullptr)); });
    expect_logic_error([] {
        SPString s;
        s = static_cast<const char*>(nullptr);
    });
    // The wide-to-narrow constructor takes a null array as empty text.
    EXPECT_TRUE(SPString(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(SPStringTest, NarrowAndWideConvertAsUtf8WithoutLosingBytes) {
    // Narrow text is read as UTF-8, so "A" followed by C3 A9 becomes two wide characters, and
    // converting back restores the same bytes.
    const SPUString wide(std::string("A\xC3\xA9"));
    EXPECT_EQ(wide, SPUString(L"A\u00E9"));
    EXPECT_EQ(SPString(wide.c_str()), SPString("A\xC3\xA9"));
    // Narrow to wide stops at the first NUL, as the C conversion does.
    EXPECT_EQ(SPUString("ab\0cd"s).size(), 2u);
    EXPECT_TRUE(SPUString(std::string()).empty());
    EXPECT_TRUE(SPString(L"").empty());
    // ASCII converts one to one.
    const SPUString ascii("Hello, 123");
    EXPECT_EQ(static_cast<const std::wstring&>(ascii), L"Hello, 123");
}

TEST(SPStringTest, NumbersAreFormattedWithoutALengthLimit) {
    // Integers format as uppercase hex with at least 4 digits; -1 gives its 32-bit form, and wider
    // unsigned values get all their digits.
    EXPECT_EQ(SPString(255), SPString("00FF"));
    EXPECT_EQ(SPString(-1), SPString("FFFFFFFF"));
    EXPECT_EQ(SPString(0x12345u), SPString("12345"));
    // Floating values take 6 decimals with no cap on length, so 1e300 gives 308 characters.
    EXPECT_EQ(SPString(1.5), SPString("1.500000"));
    EXPECT_EQ(SPString(0.25f), SPString("0.250000"));
    EXPECT_EQ(SPString(1e300).size(), 308u);  // 301 digits, ".", 6 decimals
    // The decimal form also pads to 4 digits, with the sign before the zeros.
    EXPECT_EQ(SPUString(7, SPIntFormat::Decimal), SPUString(L"0007"));
    EXPECT_EQ(SPUString(-7, SPIntFormat::Decimal), SPUString(L"-0007"));
    EXPECT_EQ(SPUString(26), SPUString(L"001A"));
    EXPECT_EQ(SPUString(0xABCDEF0123ul), SPUString(L"ABCDEF0123"));
    EXPECT_EQ(SPUString(2.0), SPUString(L"2.000000"));
}

TEST(SPStringTest, SubStringTrimAndPlus) {
    const SPString text = with_mode("hello", kSPIgnoreCase);
    // SubString keeps the mode. A start equal to the size gives empty text, and npos does too,
    // while any other start past the end throws std::out_of_range.
    EXPECT_EQ(text.SubString(1, 3), SPString("ell"));
    EXPECT_EQ(text.SubString(1, 3).GetCaseMode(), kSPIgnoreCase);
    EXPECT_EQ(text.SubString(5, 3), SPString(""));
    EXPECT_TRUE(text.SubString(std::string::npos, 1).empty());
    try {
        (void)text.SubString(6, 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "basic_string::substr");
    }

    const struct {
        const char* text;
        const char* trimmed;
    } trims[] = {{"   ", ""}, {" a b ", "a b"}, {"\ta ", "\ta"}, {"x", "x"}};
    for (const auto& c : trims) {
        SCOPED_TRACE(c.text);
        // Only spaces are trimmed, so a tab stays; the result respects case unless the input was
        // empty.
        const SPString trimmed = with_mode(c.text, kSPIgnoreCase).Trim();
        EXPECT_EQ(static_cast<const std::string&>(trimmed), c.trimmed);
        EXPECT_EQ(trimmed.GetCaseMode(), kSPRespectCase);
    }
    EXPECT_EQ(with_mode("", kSPIgnoreCase).Trim().GetCaseMode(), kSPIgnoreCase);

    // The left text ends at its first NUL; the right one is taken whole.
    const SPString joined = SPString("ab\0c"s) + SPString("d\0e"s);
    EXPECT_EQ(static_cast<const std::string&>(joined), "abd\0e"s);
    EXPECT_EQ(static_cast<const std::string&>("x" + SPString("y")), "xy");
    SPString appended("a\0"s);
    appended += SPString("b\0"s);
    EXPECT_EQ(static_cast<const std::string&>(appended), "a\0b\0"s);
}

TEST(SPStringTest, WrapBreaksAtTheLastSpaceWithinTheWidth) {
    // "aaa bbb ccc" at width 7 breaks at the space after "bbb". Text with no space is left
    // unchanged, and width 0 breaks at every space.
    const struct {
        const char* text;
        size_t width;
        const char* wrapped;
    } cases[] = {
        {"aaa bbb ccc", 7, "aaa bbb\nccc"},
        {"aaa bbb ccc", 3, "aaa\nbbb\nccc"},
        {"aaaaaaaa bb", 4, "aaaaaaaa\nbb"},  // no space in reach: the line is passed over
        {"abcdefgh", 3, "abcdefgh"},
        {"short one", 20, "short one"},
        {"a b", 0, "a\nb"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<const std::string&>(SPString(c.text).Wrap(c.width)), c.wrapped);
    }
}

TEST(SPStringTest, ReplaceAllGoesOnAfterTheInsertedText) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"abb", "ab", "a", "ab"}, {"a", "a", "aa", "aa"},  {"xax", "a", "aa", "xaax"},
        {"aaa", "a", "", ""},     {"abc", "", "x", "abc"}, {"a.b.c", ".", "::", "a::b::c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SPString text(c.text);
        EXPECT_EQ(
            static_cast<const std::string&>(text.ReplaceAll(SPString(c.from), SPString(c.to))),
            c.result);
    }
}

TEST(SPStringTest, ToWideChecksTheBufferAndStreamsWriteUtf8UpToTheNul) {
    // Four slots hold three characters and the terminator; "abcd" needs five, so the call gives
    // null, as does a null buffer. Two UTF-8 bytes fill one wide slot.
    wchar_t buffer[4] = {L'?', L'?', L'?', L'?'};
    EXPECT_EQ(SPString("abc").ToWide(buffer, 4), buffer);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    EXPECT_EQ(SPString("abcd").ToWide(buffer, 4), nullptr);
    EXPECT_EQ(SPString("a").ToWide(nullptr, 4), nullptr);
    EXPECT_EQ(SPString("\xC3\xA9").ToWide(buffer, 4), buffer);
    EXPECT_EQ(std::wstring(buffer), L"\u00E9");

    std::ostringstream out;
    // Both streams stop at the first NUL; wide text is written as UTF-8.
    out << SPString("ab\0c"s) << "|" << SPUString(L"\u00E9\0x"s);
    EXPECT_EQ(out.str(), "ab|\xC3\xA9");
}

struct Utf8Case {
    std::string bytes;
    std::wstring wide;
    std::string back;  // WideToUTF8 of `wide`
};

TEST(SPTextCodecTest, Utf8DecodesValidSequencesAndKeepsOtherBytesAsTheirValues) {
    // Only complete, shortest, in-range sequences decode. A cut-off sequence, an overlong form, a
    // surrogate or a value above U+10FFFF is taken byte by byte, each byte becoming the character
    // of that value, so "A", E0, "A" gives "A", U+00E0, "A". Converting back writes those values
    // as two-byte UTF-8.
    const Utf8Case cases[] = {
        {"A\xC3\xA9", L"A\u00E9", "A\xC3\xA9"},
        {"\xDF\xBF\xE0\xA0\x80", L"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {"\xE9t\xE9", L"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},  // Latin-1 bytes survive
        {"A\xE0\x41", L"A\u00E0A",
         "A\xC3\xA0"
         "A"},                                                                // cut-off sequence
        {"\xC0\xAF", L"\u00C0\u00AF", "\xC3\x80\xC2\xAF"},                    // overlong form
        {"\xED\xA0\x80", L"\u00ED\u00A0\u0080", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
        {"\xF4\x90\x80\x80", L"\u00F4\u0090\u0080\u0080", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"\xFF", L"\u00FF", "\xC3\xBF"},
        {"\xF0\x9F\x98", L"\u00F0\u009F\u0098", "\xC3\xB0\xC2\x9F\xC2\x98"},  // ends early
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(UTF8ToWide(c.bytes), c.wide);
        EXPECT_EQ(WideToUTF8(c.wide), c.back);
    }
}

TEST(SPTextCodecTest, WideValuesOutsideUnicodeBecomeTheReplacementCharacter) {
    const std::wstring odd = {wchar_t(0xD800), wchar_t(0x110000), wchar_t(-1), L'\0', L'x'};
    // A lone surrogate value is still encoded, as ED A0 80; 0x110000 and -1 become U+FFFD (EF BF
    // BD); the NUL is kept and encoding goes on past it.
    EXPECT_EQ(WideToUTF8(odd), "\xED\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBD"s + '\0' + "x");
}

TEST(SPTextCodecTest, Utf16DecodesBothOrdersAndPairs) {
    const struct {
        std::string bytes;
        SPByteOrder order;
        std::wstring wide;
    } cases[] = {
        {"A\0\x41\x0A"s, SPByteOrder::Little, L"A\u0A41"},
        {"\0A\x0A\x41"s, SPByteOrder::Big, L"A\u0A41"},
        {"\x3D\xD8\x00\xDE"s, SPByteOrder::Little, std::wstring(1, wchar_t(0x1F600))},
        {"\xD8\x3D\xDE\x00"s, SPByteOrder::Big, std::wstring(1, wchar_t(0x1F600))},
        {"\x00\xDC\x3D\xD8"s, SPByteOrder::Little, {wchar_t(0xDC00), wchar_t(0xD83D)}},  // lone
        {"A\0B"s, SPByteOrder::Little, L"A\uFFFD"},  // odd last byte
        {""s, SPByteOrder::Big, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(DecodeUTF16(c.bytes, c.order), c.wide);
    }
    SPByteOrder order{};
    EXPECT_TRUE(UTF16ByteOrderMark("\xFE\xFFx", &order));
    EXPECT_EQ(order, SPByteOrder::Big);
    EXPECT_TRUE(UTF16ByteOrderMark("\xFF\xFE", &order));
    EXPECT_EQ(order, SPByteOrder::Little);
    // A mark needs both bytes, and the UTF-8 mark is not taken as one.
    EXPECT_FALSE(UTF16ByteOrderMark("\xFF", &order));
    EXPECT_FALSE(UTF16ByteOrderMark("\xEF\xBB\xBF", &order));
}

}  // namespace
