/*
 * Checks decode_utf16 against a table of byte inputs. The first two bytes are always taken as a
 * byte-order mark: the mark chooses the order, and any other two bytes mean little-endian and are
 * still dropped. The result is UTF-8 text, or nullopt when fewer than two bytes are given or a
 * surrogate is left unpaired.
 */
#include "utf16.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files.h"

namespace {

using kp::decode_utf16;
using kp::test::ByteOrder;
using kp::test::utf16_bytes;

// text is nullopt where decoding must fail.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
};

TEST(DecodeUtf16, MarkChoosesOrderAndSurrogatesMustPair) {
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 1 to 4 UTF-8 bytes
    // A trailing odd byte is ignored, but a high surrogate followed by only a half unit still
    // fails, because the pair needs a whole second unit.
    const DecodeCase cases[] = {
        {"little-endian", utf16_bytes(mixed, ByteOrder::Little), mixed},
        {"big-endian", utf16_bytes(mixed, ByteOrder::Big), mixed},
        {"any other two bytes mean little-endian",
         "xx" + utf16_bytes(mixed, ByteOrder::Little, false), mixed},
        {"without a mark the first unit is taken as one",
         utf16_bytes("<a/>", ByteOrder::Little, false), "a/>"},
        {"a second mark is text", "\xFF\xFE\xFF\xFE", "\xEF\xBB\xBF"},
        {"the mark alone", "\xFE\xFF", ""},
        {"a NUL unit is text", std::string("\xFF\xFE\0\0", 4), std::string(1, '\0')},
        {"a trailing odd byte is no unit",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "a"},
        {"empty", "", std::nullopt},
        {"one byte", "\xFF", std::nullopt},
        {"lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), std::nullopt},
        {"high surrogate at the end", std::string("\xFF\xFE\x3D\xD8", 4), std::nullopt},
        {"high surrogate before a half unit", std::string("\xFF\xFE\x3D\xD8\x00", 5), std::nullopt},
        {"high surrogate then a letter", std::string("\xFF\xFE\x3D\xD8\x61\x00", 6), std::nullopt},
        {"two high surrogates", std::string("\xFE\xFF\xD8\x3D\xD8\x3D\xDE\x00", 8), std::nullopt},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(decode_utf16(c.bytes), c.text) << c.name;
    }
}

}  // namespace
