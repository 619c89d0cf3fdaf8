/*
 * Checks the text helpers used on BMC answers: JSON member reading, quote and white-space
 * stripping, hex formatting, header parsing and redaction, path and token checks, and the bounded
 * JSON reader and log truncation. Most cases are tables of input and expected output; the last two
 * open a debug log and read back the lines it wrote.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "RedfishJson.h"
#include "RedfishUtils.h"
#include "redfish_fixture.h"

namespace {

using redfish_test::RedfishTest;

class RedfishText : public RedfishTest {};

// A member reads as its printed text with one surrounding pair of quotes removed, so escapes stay
// escaped; JSON null, a missing member, a node without members and a null node all give an empty
// string.
TEST_F(RedfishText, JsonMembersReadAsTheirPrintedTextWithoutOnePairOfQuotes) {
    const char* doc = R"({"Attributes": {"IDModule.1.AllowUpdate": "Enabled"}, "n": 5,
        "t": true, "z": null, "s": "null", "q": "say \"hi\"", "e": "", "list": [1]})";
    cJSON* root = cJSON_Parse(doc);
    ASSERT_NE(root, nullptr);
    const cJSON* attributes = cJSON_GetObjectItem(root, "Attributes");
    struct Case {
        const cJSON* node;
        const char* name;
        const char* expected;
    } cases[] = {
        {attributes, "IDModule.1.AllowUpdate", "Enabled"},
        {attributes, "idmodule.1.allowupdate", "Enabled"},  // names match in any case
        {root, "n", "5"},
        {root, "t", "true"},
        {root, "z", ""},
        {root, "missing", ""},
        {root, "s", "null"},  // the quoted word is a text, not null
        {root, "q", R"(say \"hi\")"},
        {root, "e", ""},
        {cJSON_GetObjectItem(root, "list"), "0", ""},  // a node without members
        {nullptr, "n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetJsonItemAsString(c.node, c.name), c.expected) << c.name;
    }
    // A nested object is returned as its printed text, so the result starts with '{'.
    EXPECT_EQ(GetJsonItemAsString(root, "attributes").front(), '{');
    // cJSON_Parse allocates the tree, so it is freed by hand.
    cJSON_Delete(root);
}

// StripQuotes removes a pair only when both ends are quotes and they are two separate characters;
// RemoveWhitespace drops spaces, CR and LF but keeps tabs.
TEST_F(RedfishText, QuotesWhiteSpaceAndHexDigits) {
    // FormatHex4 reads a decimal number after leading spaces and stops at a non-digit: "42" gives
    // 002a and "  7x" gives 0007, "70000" widens to 11170, and text without digits gives 0000.
    struct Case {
        std::string (*fn)(const std::string&);
        const char* in;
        const char* out;
    } cases[] = {
        {StripQuotes, "\"", "\""},
        {StripQuotes, "\"\"", ""},
        {StripQuotes, "\"abc", "\"abc"},
        {StripQuotes, "abc\"", "abc\""},
        {StripQuotes, "\"a\"b\"", "a\"b"},
        {RemoveWhitespace, " a\tb\r\n c ", "a\tbc"},
        {FormatHex4, "42", "002a"},
        {FormatHex4, "abc", "0000"},
        {FormatHex4, "", "0000"},
        {FormatHex4, "  7x", "0007"},
        {FormatHex4, "70000", "11170"},
        {FormatHex4, "2234", "08ba"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << '[' << c.in << ']';
}

// Parsing starts by clearing the map and skips the status line, lines without a colon and blank
// lines without stopping.
TEST_F(RedfishText, HeaderLinesKeepTheFirstOfAKeyAndLoseEveryBlank) {
    RedfishHeaderMap headers{{"Stale", "x"}};
    ParseHeaderLines(
        "HTTP/1.1 202 Accepted\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Location: https://[::1]:443/redfish/v1/TaskService/Tasks/1\r\n"
        "location: /second\r\n"
        "Location: /ignored\r\n"
        "\r\n"
        "no colon here\n"
        "ETag: W/\"5\"\n"
        "X-Tabs:\t \t/redfish/v1/TaskService/Tasks/2\t \r\n"
        "X-Inner-Tab: /a\tb\n"
        "X-Only-Tabs:\t\t\r\n",
        headers);
    // Keys are case-sensitive, so "location" is a second entry while a repeated "Location" keeps
    // its first value; spaces inside a value are removed, but inner tabs stay.
    EXPECT_EQ(headers, (RedfishHeaderMap{
                           {"Content-Type", "application/json;charset=utf-8"},
                           {"Location", "https://[::1]:443/redfish/v1/TaskService/Tasks/1"},
                           {"location", "/second"},
                           {"ETag", "W/\"5\""},
                           // HTTP's optional white space around a value may be tabs too; a tab
                           // inside the value is part of it.
                           {"X-Tabs", "/redfish/v1/TaskService/Tasks/2"},
                           {"X-Inner-Tab", "/a\tb"},
                           {"X-Only-Tabs", ""},
                       }));
    // Empty input still clears the map.
    ParseHeaderLines("", headers);
    EXPECT_TRUE(headers.empty());
}

// Only a plain absolute path is accepted: one leading slash, with no "//" start, '@', backslash,
// blank, control character or DEL; query characters such as '$', ',' and '=' are allowed.
TEST_F(RedfishText, PathsFromTheBmcMustBePlainAbsolutePaths) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"/redfish/v1/UpdateService", true},
        {"/redfish/v1/Managers/X?$select=Attributes/A,Attributes/B", true},
        {"/", true},
        {"@h/x", false},
        {"//h/x", false},
        {"/a b", false},
        {"/a\\b", false},
        {"x", false},
        {"", false},
        {"/a@evil/x", false},
        {"/a\r\nX-Injected: 1", false},
        {"/a\tb", false},
        {"/a\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeBmcPath(c.path), c.safe) << c.path;
}

// A token must be non-empty printable ASCII with no blank; CR, LF, NUL and non-ASCII bytes are
// refused.
TEST_F(RedfishText, TokensMustBePrintableAsciiWithoutBlanks) {
    struct Case {
        std::string token;
        bool usable;
    } cases[] = {
        {"eyJhbGciOi.J9-_~+/=", true},
        {"", false},
        {"T\r\nX: y", false},
        {"with blank", false},
        {std::string("nul\0x", 5), false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsableToken(c.token), c.usable) << c.token;
}

// Set-Cookie and X-Auth-Token values are replaced whatever the name's case, while
// X-Auth-Token-Expiry is kept.
TEST_F(RedfishText, SessionSecretsAreRedactedFromLoggedHeaders) {
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: session=SECRET1; Path=/\r\n"
        "x-auth-token:SECRET2\r\n"
        "X-Auth-Token-Expiry: 60\r\n"
        "X-Auth-\rToken : SECRET3\r\n"
        "Location: /redfish/v1/SessionService/Sessions/1\r\n";
    // Each redacted value is written as one space and the marker even when the original had no
    // space; the name broken by a CR and followed by a space is still redacted.
    EXPECT_EQ(RedactHeaderText(head),
              "HTTP/1.1 200 OK\r\n"
              "Set-Cookie: <redacted>\r\n"
              "x-auth-token: <redacted>\r\n"
              "X-Auth-Token-Expiry: 60\r\n"
              "X-Auth-\rToken : <redacted>\r\n"
              "Location: /redfish/v1/SessionService/Sessions/1\r\n");
}

// A text is read into a tree only within the bounds of values and nesting; brackets and commas
// inside strings, and anything after a NUL (where the reader stops), do not count.
TEST_F(RedfishText, AnswersAreReadIntoATreeOnlyWithinTheirBounds) {
    // A log must be open so that refusal lines can be counted.
    ASSERT_EQ(DebugLog::Instance().Open("debug_status.log"), 0);
    // Builds an array of count zeros: count + 1 JSON values with the array itself.
    auto zeros = [](size_t count) {
        std::string text = "[0";
        for (size_t i = 1; i < count; ++i) text += ",0";
        return text + "]";
    };
    // Builds empty arrays nested to the given depth.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    using redfish_json::kDepthLimit;
    using redfish_json::kValueLimit;
    struct Case {
        const char* name;
        std::string text;
        bool read;
        bool refused = false;  // a line says the bounds refused it
    };
    // "Values to the bound" holds kValueLimit - 1 zeros plus the array, exactly kValueLimit
    // values; one more zero goes past the limit.
    const std::vector<Case> cases = {
        {"nested to the bound", nested(kDepthLimit), true},
        {"nested past it", nested(kDepthLimit + 1), false, true},
        {"values to the bound", zeros(kValueLimit - 1), true},  // the array and its zeros
        {"one value more", zeros(kValueLimit), false, true},
        {"64 MiB of zeros", kp::test::json_array_of_zeros(64u << 20), false, true},
        {"brackets in a string", R"({"a": ")" + std::string(1000, '[') + R"("})", true},
        {"commas after an escaped quote", R"({"a": "\")" + std::string(kValueLimit, ',') + R"("})",
         true},
        {"after a NUL", std::string("[0]\0", 4) + std::string(kValueLimit, ','), true},
        {"no JSON", "{\"a\": ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = LogMessages().size();
        EXPECT_EQ(redfish_json::Parse(c.text) != nullptr, c.read);
        const auto lines = LogMessages();
        // A refused text adds exactly one log line; text that is merely malformed, like the last
        // case, fails without any line.
        ASSERT_EQ(lines.size(), before + (c.refused ? 1 : 0));
        if (c.refused) {
            EXPECT_TRUE(lines.back().starts_with("The BMC's answer is not read: "));
        }
    }
    // Only the case with one value too many produces this exact wording, with kValueLimit + 1
    // values at depth 1.
    EXPECT_EQ(
        CountLog("The BMC's answer is not read: it holds up to " + std::to_string(kValueLimit + 1) +
                 " JSON values nested 1 deep, more than the " + std::to_string(kValueLimit) +
                 " values or " + std::to_string(kDepthLimit) + " levels an answer may have"),
        1u);
}

// Messages are cut to 4095 bytes, and the log line holds the file's base name and a line number
// padded to four places.
TEST_F(RedfishText, DebugMessagesAreCutAt4095Bytes) {
    ASSERT_EQ(DebugLog::Instance().Open("debug_status.log"), 0);
    std::string long_text(5000, 'x');
    // The path's directory part is passed here; the check below finds only the base name.
    DebugLogPrintf("dir/KPXCurlCommon.cpp", 42, "%s", long_text.c_str());
    auto messages = LogMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], std::string(4095, 'x'));
    EXPECT_NE(LogText().find("KPXCurlCommon.cpp:   42: "), std::string::npos);
}

}  // namespace
