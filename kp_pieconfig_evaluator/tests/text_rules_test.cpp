#include "text_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kp::pieconfig {
namespace {

TEST(Utf8WithoutFeff, RemovesEveryFeffAndKeepsOtherText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF<a/>", "<a/>"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a>x\xEF\xBB\xBFy</a>", "<a>xy</a>"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBB\xBE\xEF\xBF\xBD", "\xEF\xBB\xBE\xEF\xBF\xBD"},  // neighbours of U+FEFF stay
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) {
        auto text = utf8_without_feff(in);
        ASSERT_TRUE(text.has_value()) << in;
        EXPECT_EQ(*text, out);
    }
}

TEST(Utf8WithoutFeff, RefusesInvalidUtf8) {
    const std::string cases[] = {
        "\xFF\xFE<",             // UTF-16 little-endian byte-order mark
        "\xC3",                  // truncated two-byte sequence
        "\xE2\x82",              // truncated three-byte sequence
        "\xC3(",                 // bad continuation byte
        "\x80",                  // lone continuation byte
        "\xC0\xAF",              // overlong '/'
        "\xE0\x80\xAF",          // overlong '/'
        "\xED\xA0\x80",          // surrogate U+D800
        "\xF4\x90\x80\x80",      // past U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "ok\xEF\xBB",            // truncated U+FEFF
    };
    for (const auto& in : cases) EXPECT_EQ(utf8_without_feff(in), std::nullopt) << in;
}

}  // namespace
}  // namespace kp::pieconfig
