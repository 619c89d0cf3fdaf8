/*
 * Exercises the free helpers of SPUtilities: splitting command lines, delimited text and
 * NUL-separated lists, reading hex and decimal numbers, and writing numbers into bounded buffers.
 * It also covers UTF-16 to UTF-8 conversion and three platform-facing calls: restart, the root
 * check and the terminal width. Tests that reach the system build a FakePlatform over a fresh
 * TempDir, so each test gets its own restart hook and effective uid. The TempDir must be declared
 * before the fake that takes its path.
 */
#include "SPUtilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

// Converts to std::string so EXPECT_EQ can compare against brace lists of literals and print
// readable mismatches.
std::vector<std::string> plain(const std::vector<SPString>& texts) {
    return std::vector<std::string>(texts.begin(), texts.end());
}

// An unclosed quote gets a closing quote added. A "/passthrough=" followed by a quote takes the
// rest of the line as one token, and that token is left open when no closing quote follows.
TEST(SPUtilitiesTest, SplitCommandLineKeepsQuotedTokensAndThePassthroughTail) {
    const struct {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"-q  -r ", {"-q", "-r"}},
        {"a \"b c\" d", {"a", "\"b c\"", "d"}},
        {"-x=\"a b\"c d", {"-x=\"a b\"c", "d"}},
        {"a \"open quote", {"a", "\"open quote\""}},
        {"-q /passthrough=\"x y\" z", {"-q", "/passthrough=\"x y\" z"}},
        {"/passthrough=\"only", {"/passthrough=\"only"}},
        {"/passthrough=x y", {"/passthrough=x", "y"}},  // no quote right after "=": split as usual
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Seeding the output with "stale" shows that SplitCommandLine replaces the vector rather
        // than appending; the empty and all-space lines must come back with no tokens.
        std::vector<SPString> tokens = {SPString("stale")};
        SplitCommandLine(SPString(c.line), tokens);
        EXPECT_EQ(plain(tokens), c.tokens);
    }
}

TEST(SPUtilitiesTest, SplitDropsEmptyPiecesAndSplitListStopsAtTheEmptyEntry) {
    std::vector<SPString> parts = {SPString("stale")};
    // Every character of the delimiter string splits, and empty pieces from leading, doubled or
    // trailing delimiters are dropped.
    Split(",a,,b;c,", ",;", parts);
    EXPECT_EQ(plain(parts), (std::vector<std::string>{"a", "b", "c"}));
    // A null text clears the output, while a null delimiter set returns the whole text as one
    // piece.
    Split(static_cast<const char*>(nullptr), ",", parts);
    EXPECT_TRUE(parts.empty());
    Split("a,b", nullptr, parts);
    EXPECT_EQ(plain(parts), std::vector<std::string>{"a,b"});
    std::vector<SPUString> wide;
    Split(L"x y", L" ", wide);
    EXPECT_EQ(wide, (std::vector<SPUString>{SPUString(L"x"), SPUString(L"y")}));

    // The "s" suffix keeps the embedded NULs; the double NUL ends the list, so "three" is never
    // read.
    SplitList("one\0two\0\0three\0"s, parts);
    EXPECT_EQ(plain(parts), (std::vector<std::string>{"one", "two"}));
    // A last entry without its NUL is still returned.
    SplitList("unterminated"s, parts);
    EXPECT_EQ(plain(parts), std::vector<std::string>{"unterminated"});
    SplitList(L"w\0\0"s, wide);
    EXPECT_EQ(wide, std::vector<SPUString>{SPUString(L"w")});
}

TEST(SPUtilitiesTest, NumberReadersAndWriters) {
    // ParseHex takes mixed case, leading spaces and a 0x prefix. Empty text, non-hex text and nine
    // digits (more than 32 bits) all give 0xFFFFFFFF.
    EXPECT_EQ(ParseHex(SPUString(L"1aF")), 0x1AFu);
    EXPECT_EQ(ParseHex(SPUString(L" 0x10")), 0x10u);
    EXPECT_EQ(ParseHex(SPUString(L"")), 0xFFFFFFFFu);
    EXPECT_EQ(ParseHex(SPUString(L"zz")), 0xFFFFFFFFu);
    EXPECT_EQ(ParseHex(SPUString(L"123456789")), 0xFFFFFFFFu);
    // WideToInt stops at the first non-digit; a minus sign or a null pointer gives all ones.
    EXPECT_EQ(WideToInt(L"42x"), 42u);
    EXPECT_EQ(WideToInt(L"-1"), 0xFFFFFFFFu);
    EXPECT_EQ(WideToInt(nullptr), 0xFFFFFFFFu);

    // Five bytes hold four characters and the NUL, so -123456 is cut to "-123", 2.25 to "2.2" and
    // "ab-77" to "ab-7". FormatToBuffer still returns 0 when it cuts. A null buffer must simply be
    // ignored.
    char buffer[5] = "????";
    IntToText(-123456, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "-123");
    FloatToText(2.25f, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "2.2");
    IntToText(1, nullptr, 5);
    EXPECT_EQ(FormatToBuffer(buffer, sizeof buffer, "%s-%d", "ab", 77), 0);
    EXPECT_STREQ(buffer, "ab-7");
    EXPECT_EQ(GetDefaultLanguage(), SPString("en"));
}

TEST(SPUtilitiesTest, Utf16ToUtf8NeedsTheMarkAndRoomForEverything) {
    const std::u16string text =
        u"\xFEFF"
        u"A\u00E9\u20AC\U0001F600" +
        std::u16string(1, u'\xDC00');
    char buffer[32];
    const std::string expected = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xB0\x80";
    // The result counts the bytes written without the NUL, and the leading 0xFEFF mark is not
    // copied. The unpaired low surrogate comes out as three bytes rather than ending the
    // conversion.
    EXPECT_EQ(UTF16ToUTF8(text.data(), text.size(), buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(UTF16ToUTF8(text.data(), text.size(), buffer, expected.size()),
              0u);  // no room for NUL
    // Without the leading mark the input is refused and 0 is returned.
    EXPECT_EQ(UTF16ToUTF8(u"AB", 2, buffer, sizeof buffer), 0u);
    EXPECT_EQ(UTF16ToUTF8(nullptr, 3, buffer, sizeof buffer), 0u);
    EXPECT_EQ(UTF16ToUTF8(text.data(), text.size(), nullptr, 64), 0u);
}

TEST(SPUtilitiesTest, RestartGoesThroughTheRestartSeam) {
    kp::test::TempDir root;
    kp::test::FakePlatform platform(root.str());
    platform.on_restart([] { return -1; });
    // The hook's -1 is passed back unchanged, and restarts() shows exactly one call reached the
    // seam.
    EXPECT_EQ(RestartSystem(), -1);
    EXPECT_EQ(platform.restarts(), 1);
}

TEST(SPUtilitiesTest, RootIsTheEffectiveUserZero) {
    kp::test::TempDir root;
    kp::test::FakePlatform platform(root.str());
    // The cast of -1 checks that only exactly 0 counts as root, not a large uid.
    for (uid_t uid : {uid_t{1000}, uid_t{0}, static_cast<uid_t>(-1)}) {
        SCOPED_TRACE(uid);
        platform.set_effective_uid(uid);
        EXPECT_EQ(IsRootUser(), uid == 0);
    }
}

TEST(SPUtilitiesTest, TerminalWidthIs80WithoutATerminal) {
    // Stdin is pointed at /dev/null so no terminal is attached. The saved descriptor is restored
    // before any EXPECT, so a failure cannot leave stdin redirected.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ::dup2(null, STDIN_FILENO);
    const int width = GetTerminalWidth();
    ::dup2(saved, STDIN_FILENO);
    ::close(null);
    ::close(saved);
    EXPECT_EQ(width, 80);
}

}  // namespace
