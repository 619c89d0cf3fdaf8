/*
 * Checks how SPModuleFile reads a file into wide text, the SPException codes and texts given for
 * unreadable paths, and where those texts come from: the mc.txt catalogue in the current folder,
 * read through the message cache. It also covers SPXMLObject keeping its text after a failed load,
 * ReadUnicodeFile, SPException itself, the catalogue parser, formatted messages and the cache's
 * keying by file and language. Each fixture test clears that cache before and after, since a
 * catalogue once read (or found missing) would otherwise serve later tests.
 */
#include "SPModuleFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SPException.h"
#include "SPMessageFile.h"
#include "SPMessageFile_testing.h"
#include "SPXMLObject.h"
#include "files.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;
using kp::test::ByteOrder;
using kp::test::utf16_bytes;
using kp::test::write_file;
using kp::test::write_utf16_file;

// Every test starts in a fresh folder (so no "mc.txt" unless it writes one) with an empty
// message cache.
class SPFileTest : public ::testing::Test {
protected:
    void SetUp() override { ResetMessageCacheForTesting(); }
    void TearDown() override { ResetMessageCacheForTesting(); }

    kp::test::TempDir cwd;
    kp::test::ScopedChdir in_cwd{cwd.path()};
};

// A listening Unix socket: stat works, open does not.
void make_socket(const char* name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zeroed address keeps a terminating NUL.
    std::strncpy(address.sun_path, name, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// A catalogue file as the tools write it: UTF-16 with a mark, CR LF line ends.
std::string catalogue(const std::vector<std::string>& lines, ByteOrder order = ByteOrder::Little) {
    std::string text;
    // Each line gets CR LF before the whole text is turned into UTF-16 bytes.
    for (const std::string& line : lines) text += line + "\r\n";
    return utf16_bytes(text, order);
}

// Returns the SPException code, and fills text when asked; nullopt means nothing was thrown. Other
// exception types are not caught.
std::optional<int32_t> thrown_code(const std::function<void()>& action, SPUString* text = nullptr) {
    try {
        action();
    } catch (const SPException& error) {
        if (text != nullptr) *text = error.GetText();
        return error.GetCode();
    }
    return std::nullopt;
}

struct ModuleCase {
    const char* name;
    std::string bytes;
    std::wstring text;
    bool unicode;
};

TEST_F(SPFileTest, ModuleFilesDecodeUtf16InBothOrdersAndUtf8UpToTheNul) {
    // A UTF-16 mark picks the byte order, so "above 0xFF" (FF FE, 41 0A) gives U+0A41, and NUL
    // characters are dropped. Without a mark the bytes are read as UTF-8 up to the first NUL, a
    // byte that is not valid UTF-8 keeps its value (0xE9 gives U+00E9), and a UTF-8 mark stays as
    // U+FEFF. Only a UTF-16 mark makes the file count as Unicode.
    const ModuleCase cases[] = {
        {"le",
         "\xFF\xFE"
         "A\0\r\0\n\0B\0"s,
         L"A\r\nB", true},
        {"be", "\xFE\xFF\0A\0\r\0\n\0B"s, L"A\r\nB", true},
        {"above 0xFF", "\xFF\xFE\x41\x0A"s, L"\u0A41", true},
        {"pair", utf16_bytes("x\xF0\x9F\x98\x80", ByteOrder::Big),
         L"x" + std::wstring(1, wchar_t(0x1F600)), true},
        {"nul characters add nothing",
         "\xFF\xFE"
         "A\0\0\0B\0"s,
         L"AB", true},
        {"mark only", "\xFF\xFE"s, L"", true},
        {"utf8", "A\xC3\xA9\0B"s, L"A\u00E9", false},
        {"latin-1 byte", "caf\xE9"s, L"caf\u00E9", false},
        {"utf8 mark kept", "\xEF\xBB\xBF<a/>"s, L"\uFEFF<a/>", false},
        {"one byte", "\xFF"s, L"\u00FF", false},
        {"empty", ""s, L"", false},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("module.txt", c.bytes);
        const SPModuleFile file(SPString("module.txt"));
        EXPECT_EQ(static_cast<const std::wstring&>(file.GetText()), c.text);
        EXPECT_EQ(file.IsUnicode(), c.unicode);
        EXPECT_EQ(IsUnicodeFile(SPString("module.txt")), c.unicode);
        EXPECT_EQ(file.GetName(), SPString("module.txt"));
    }
}

TEST_F(SPFileTest, MissingPathsFoldersAndUnopenableFilesThrowWithEmptyTexts) {
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    make_socket("socket");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    const struct {
        const char* path;
        std::optional<int32_t> code;
    } cases[] = {
        {"missing", kSPFileMissing},   {"folder", kSPFileMissing}, {"", kSPFileMissing},
        {"socket", kSPFileOpenFailed}, {"fifo", std::nullopt},  // no writer: read as empty, never
                                                                // waited on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SPUString text(L"untouched");
        EXPECT_EQ(thrown_code([&] { SPModuleFile file((SPString(c.path))); }, &text), c.code);
        if (c.code) {
            // With no mc.txt in the folder the thrown text is empty rather than left as it was.
            EXPECT_EQ(text, SPUString(L""));
        }
        EXPECT_FALSE(IsUnicodeFile(SPString(c.path)));
    }
    // The failed catalogue lookup is kept as an empty map under "mc.txt_en", the file name joined
    // to the language.
    const std::optional<SPMessageMap> cached = MessageCacheEntryForTesting("mc.txt_en");
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->empty());
}

TEST_F(SPFileTest, ErrorTextsComeFromTheCatalogueInTheCurrentFolder) {
    // Record 6047 gives the missing-file text: "%1" becomes the path decoded from UTF-8 and "%n" a
    // line feed.
    write_file("mc.txt", catalogue({"MessageId=6047", "Language=English", "Language=en",
                                    "The file %1 is missing.%n", ".", "MessageId=6046",
                                    "Language=en", "Cannot open %1.", "."}));
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    SPUString text;
    EXPECT_EQ(thrown_code([] { SPModuleFile file(SPString("d\xC3\xA9j\xC3\xA0")); }, &text),
              kSPFileMissing);
    EXPECT_EQ(text, SPUString(L"The file d\u00E9j\u00E0 is missing.\n"));
    // A folder gets the same missing-file text as an absent name.
    EXPECT_EQ(thrown_code([] { SPModuleFile file(SPString("folder")); }, &text), kSPFileMissing);
    EXPECT_EQ(text, SPUString(L"The file folder is missing.\n"));
}

TEST_F(SPFileTest, LoadFileKeepsTheTextWhenTheReadFails) {
    write_utf16_file(cwd / "package.xml", "<P><ActivationRules>\xC3\xA9</ActivationRules></P>");
    SPXMLObject xml;
    xml.LoadFile(SPString("package.xml"));
    EXPECT_EQ(xml.GetElement(SPUString(L"ActivationRules")),
              SPUString(L"<ActivationRules>\u00E9</ActivationRules>"));
    // The failed second load throws, yet GetXML still returns the first file's text.
    EXPECT_EQ(thrown_code([&] { xml.LoadFile(SPString("validation.xml")); }), kSPFileMissing);
    EXPECT_EQ(xml.GetXML(), SPUString(L"<P><ActivationRules>\u00E9</ActivationRules></P>"));
}

TEST_F(SPFileTest, ReadUnicodeFileSkipsTheFirstTwoBytesWhateverTheyAre) {
    // The first pair is skipped unchecked; the rest is read little-endian here and big-endian
    // after FE FF, as the two cases show.
    write_file("le.txt", "xxA\0"s);
    EXPECT_EQ(ReadUnicodeFile(SPString("le.txt")), SPUString(L"A"));
    write_file("be.txt", "\xFE\xFF\0B"s);
    EXPECT_EQ(ReadUnicodeFile(SPString("be.txt")), SPUString(L"B"));
    // A missing file gives empty text without throwing.
    EXPECT_TRUE(ReadUnicodeFile(SPString("missing")).empty());
}

TEST(SPExceptionTest, KeepsCodeAndTextInEitherForm) {
    const SPException narrow(5, "caf\xC3\xA9");
    EXPECT_EQ(narrow.GetCode(), 5);
    EXPECT_EQ(narrow.GetText(), SPUString(L"caf\u00E9"));
    EXPECT_EQ(narrow.GetTextNarrow(), SPString("caf\xC3\xA9"));
    EXPECT_STREQ(SPException(6, L"w").GetWideText(), L"w");
    // A null text array is refused with std::logic_error in both forms.
    EXPECT_THROW(SPException(7, static_cast<const char*>(nullptr)), std::logic_error);
    EXPECT_THROW(SPException(7, static_cast<const wchar_t*>(nullptr)), std::logic_error);
}

// Catalogue parsing on decoded text: one row per rule of the format.
struct CatalogueCase {
    const char* name;
    std::vector<std::string> lines;
    const char* language;
    SPMessageMap expected;
};

// Builds the text as the decoder would yield it, each line converted from UTF-8 and ended with CR
// LF.
std::wstring decoded(const std::vector<std::string>& lines) {
    std::wstring text;
    for (const std::string& line : lines) text += SPUString(line) + L"\r\n";
    return text;
}

TEST(SPMessageFileTest, CatalogueRecordsFollowTheFormat) {
    // Lines split at LF, so each stored line keeps its CR. Of the wanted language and "en",
    // whichever record comes later wins; the first record for an id is kept; a '.' line closes a
    // record; an id is the leading number, 0 without digits and INT32_MAX when too large; language
    // names are matched case-sensitively.
    const CatalogueCase cases[] = {
        {"en then wanted",
         {"MessageId=1", "Language=en", "E", "Language=de", "D", "."},
         "de",
         {{1, L"D\r"}}},
        {"wanted then en",
         {"MessageId=1", "Language=de", "D", "Language=en", "E", "."},
         "de",
         {{1, L"E\r"}}},
        {"other language only", {"MessageId=1", "Language=fr", "F", "."}, "de", {}},
        {"first record of an id stays",
         {"MessageId=2", "Language=en", "one", ".", "MessageId=2", "Language=en", "two", "."},
         "en",
         {{2, L"one\r"}}},
        {"no MessageId dropped",
         {"Language=en", "lost", ".", "MessageId=3", "Language=en", "kept", "."},
         "en",
         {{3, L"kept\r"}}},
        {"lines joined, comments and blank lines skipped",
         {"; header comment", ";c", "MessageId=4", "", "Language=en", "a", "b", "."},
         "en",
         {{4, L"a\rb\r"}}},
        {"comment whose last ; is not first is text",
         {"MessageId=5", "Language=en", ";x;", "."},
         "en",
         {{5, L";x;\r"}}},
        {"dot inside a message dropped",
         {"MessageId=6", "Language=en", "a", ".", "b", "c", "."},
         "en",
         {{6, L"a\rb\rc\r"}}},
        {"last line after the final dot not read",
         {"MessageId=7", "Language=en", "a", ".", "MessageId=8"},
         "en",
         {{7, L"a\r"}}},
        {"unterminated record not stored", {"MessageId=9", "Language=en", "a"}, "en", {}},
        {"id is the leading number",
         {"MessageId= 12abc", "Language=en", "x", "."},
         "en",
         {{12, L"x\r"}}},
        {"id without digits is 0", {"MessageId=x", "Language=en", "x", "."}, "en", {{0, L"x\r"}}},
        {"id held to 32 bits",
         {"MessageId=99999999999", "Language=en", "x", "."},
         "en",
         {{INT32_MAX, L"x\r"}}},
        {"language case counts", {"MessageId=1", "Language=EN", "x", "."}, "en", {}},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseMessageCatalogue(decoded(c.lines), SPUString(std::string(c.language))),
                  c.expected);
    }
    EXPECT_TRUE(ParseMessageCatalogue(L"", L"en").empty());
    // The same record with LF line ends and no final line end yields nothing.
    EXPECT_TRUE(
        ParseMessageCatalogue(L"MessageId=1\nLanguage=en\nx\n.", L"en").empty());  // LF only
}

TEST_F(SPFileTest, FormattedMessagesReplaceTheFirstInsertOnlyAndNeverFormat) {
    // Big-endian this time, to show the byte order mark is honoured by SPMessageFile too.
    write_file("cat.txt", catalogue({"MessageId=10", "Language=en", "%1 and %1, %2%n%%s %n", ".",
                                     "MessageId=11", "Language=en", "plain", "."},
                                    ByteOrder::Big));
    const SPMessageFile messages(SPString("cat.txt"), SPString("en"));
    // Each insert replaces only the first "%N" for its number, in order, on the text already
    // changed: in the second call "%1" becomes "%2", which the second insert then fills with "B".
    // "%n" becomes a line feed, other % sequences stay, and the stored trailing CR is removed.
    EXPECT_EQ(messages.GetFormattedMessage(10, {SPUString(L"A")}),
              SPUString(L"A and %1, %2\n%%s \n"));
    EXPECT_EQ(messages.GetFormattedMessage(10, {SPUString(L"%2"), SPUString(L"B")}),
              SPUString(L"B and %1, %2\n%%s \n"));
    EXPECT_EQ(messages.GetFormattedMessage(11, {}), SPUString(L"plain"));
    // An id the catalogue lacks gives empty text.
    EXPECT_TRUE(messages.GetFormattedMessage(12, {SPUString(L"A")}).empty());
}

TEST_F(SPFileTest, TheCacheReadsACatalogueOncePerFileAndLanguage) {
    write_file("cat.txt", catalogue({"MessageId=1", "Language=en", "first", "."}));
    const SPMessageFile empty_language(SPString("cat.txt"), SPString(""));
    // An empty language is keyed as "en".
    EXPECT_EQ(empty_language.GetKey(), SPString("cat.txt_en"));
    write_file("cat.txt", catalogue({"MessageId=1", "Language=en", "second", "."}));
    const SPMessageFile english(SPString("cat.txt"), SPString("en"));
    // The second write is not seen: "cat.txt_en" was read once. German has no record and falls
    // back to English from the new file, showing the cache key includes the language.
    EXPECT_EQ(english.GetFormattedMessage(1, {}), SPUString(L"first"));
    const SPMessageFile german(SPString("cat.txt"), SPString("de"));
    EXPECT_EQ(german.GetFormattedMessage(1, {}), SPUString(L"second"));

    // Built before the file exists, so the missing catalogue is cached as empty and the later
    // write is never read.
    const SPMessageFile missing(SPString("none.txt"), SPString("en"));
    write_file("none.txt", catalogue({"MessageId=1", "Language=en", "late", "."}));
    EXPECT_TRUE(
        SPMessageFile(SPString("none.txt"), SPString("en")).GetFormattedMessage(1, {}).empty());
}

}  // namespace
