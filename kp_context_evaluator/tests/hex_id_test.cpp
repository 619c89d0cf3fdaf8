/*
 * Table-driven check of kp::normalize_hex_id, comparing each input's result and what it prints to
 * standard output. Accepted text gives "0x" followed by upper-case digits without leading zeros,
 * and never fewer than two digits. Rejected text gives "0x0000" and prints one line naming the
 * cause.
 */
#include "hex_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HexCase {
    std::string input;
    std::string expected;
    std::string printed;  // standard output
};

TEST(NormalizeHexId, NormalFormOrZeroWithALine) {
    const std::string failed = "Failed with error : ";
    // A lower-case 0x prefix is accepted even twice, but an upper-case 0X is an invalid digit.
    // Seventeen hex digits overflow 64 bits.
    const HexCase cases[] = {
        {"8086", "0x8086", ""},
        {"0x8086", "0x8086", ""},
        {"0x1af4", "0x1AF4", ""},
        {"1f", "0x1F", ""},
        {"0", "0x00", ""},
        {"0x00ab", "0xAB", ""},
        {"0x0x10", "0x10", ""},
        {"+ff", "0xFF", ""},
        {"ffffffffffffffff", "0xFFFFFFFFFFFFFFFF", ""},
        {"0X10", "0x0000", failed + "invalid digit\n"},
        {"", "0x0000", failed + "empty text\n"},
        {"0x", "0x0000", failed + "empty text\n"},
        {"10000000000000000", "0x0000", failed + "number too large\n"},
        {"-1", "0x0000", failed + "invalid digit\n"},
        {" 10", "0x0000", failed + "invalid digit\n"},
        {"10 ", "0x0000", failed + "invalid digit\n"},
        {"++1", "0x0000", failed + "invalid digit\n"},
    };
    for (const HexCase& c : cases) {
        // Capturing per case ties each printed line to the input that caused it.
        testing::internal::CaptureStdout();
        std::string result = kp::normalize_hex_id(c.input);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << '"' << c.input << '"';
        EXPECT_EQ(result, c.expected) << '"' << c.input << '"';
    }
}

}  // namespace
