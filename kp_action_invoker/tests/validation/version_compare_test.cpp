// Version comparison: installed text first, packaged or required text second.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dependency_check.h"
#include "test_logger.h"

namespace {

struct CompareRow {
    std::string current;
    std::string next;
    int expected;
};

const CompareRow kRows[] = {
    {"1.2.3", "1.2.3", 0},
    {"1.2.3", "1.2.4", 1},
    {"1.10", "1.9", -1},   // numbers, not text
    {"1.0", "1.0.0", -1},  // equal part by part, different texts
    {"1.00", "1.0", -1},
    {"A00", "A01", 1},
    {"A00", "a00", 1},  // byte values
    {"X10", "X9", 1},   // text parts byte by byte
    {"2", "10", 1},
    {"1", "a", 1},  // mixed parts compare as text
    {"22.00.6-0013", "22.00.6_0014", 1},
    {"", "1", 1},
    {"", "", 0},
    {"", "0", -1},
    {"1.2.", "1.2", -1},               // a trailing empty part is dropped
    {"1..2", "1.0.2", -1},             // an empty part counts as 0
    {"99999999999999999999", "1", 1},  // out of range counts as 0
    {"\xD9\xA3", "4", 1},              // an Arabic-Indic three is numeric but parses to 0
    {"\xC2\xBD", "a", -1},             // one half is numeric, "a" is not: bytes C2 > 61
    {"9223372036854775807", "9223372036854775806", -1},
    {"1.0.0", "1.0.0-1", 1},
    {"2.0", "10.0", 1},
    {"\xFF", "a", -1},  // unsigned bytes
};

TEST(VersionCompare, TableOfPartsNumbersAndTexts) {
    for (const CompareRow& row : kRows) {
        EXPECT_EQ(kp::version_compare(row.current, row.next), row.expected)
            << "(" << row.current << ", " << row.next << ")";
        // Apart from identical texts, a newer one is older the other way round.
        if (row.expected == 1) {
            EXPECT_EQ(kp::version_compare(row.next, row.current), -1) << row.current;
        }
    }
}

TEST(VersionCompare, OnlyIdenticalTextsAreLogged) {
    kp::test::ScopedTestLogger logger;
    EXPECT_EQ(kp::version_compare("1.2.3", "1.2.3"), 0);
    EXPECT_EQ(kp::version_compare("1.2.3", "1.2.4"), 1);
    EXPECT_EQ(logger.debug_entries(),
              (std::vector<std::string>{
                  "version_compare() - Same Version. currrent version:1.2.3, new version:1.2.3",
                  "version_compare() - End"}));
}

struct SplitRow {
    std::string text;
    std::vector<std::string_view> parts;
};

TEST(VersionCompare, SplitKeepsInnerEmptyPartsOnly) {
    const SplitRow rows[] = {
        {"1..2", {"1", "", "2"}},
        {".5", {"", "5"}},
        {"1.2.", {"1", "2"}},
        {"", {}},
        {"A00", {"A00"}},
        {"a-b_c.d", {"a", "b", "c", "d"}},
        {"-", {""}},
    };
    for (const SplitRow& row : rows) EXPECT_EQ(kp::split_version(row.text), row.parts) << row.text;
    std::vector<std::string_view> parts;
    kp::pad_version(parts);
    EXPECT_EQ(parts, std::vector<std::string_view>{"0"});
}

}  // namespace
