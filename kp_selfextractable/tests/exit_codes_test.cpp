/*
 * Checks kp::map_exit_code and kp::ExitCode::text against tables kept in this test, for every one
 * of the 256 byte values. The mapping table lists only the keys it fixes, and any other code is
 * expected back unchanged. Further cases cover mapping twice, as main does, and the named
 * constants. The text tests cover both raw codes and codes that are mapped first.
 */
#include "exit_codes.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The documented map; every code not listed passes through unchanged.
const std::map<int, int> kDocumentedMap = {
    {0, 0},   {1, 1},   {2, 2},   {3, 3},    {4, 4},    {5, 5},   {6, 6},   {7, 1},
    {8, 9},   {9, 1},   {11, 1},  {12, 12},  {13, 3},   {14, 14}, {15, 15}, {16, 16},
    {88, 18}, {89, 19}, {90, 20}, {106, 11}, {111, 11}, {114, 1}, {115, 1}, {116, 1},
    {118, 1}, {119, 1}, {142, 1}, {173, 5},  {176, 1},  {185, 5},
};

// Runs 0 to 255 inclusive so every uint8_t input is covered, for example 88 expects 18, while 200
// is absent from the table and expects 200.
TEST(MapExitCode, EveryInternalCode) {
    for (int code = 0; code <= 255; ++code) {
        const auto listed = kDocumentedMap.find(code);
        const int expected = listed == kDocumentedMap.end() ? code : listed->second;
        EXPECT_EQ(kp::map_exit_code(static_cast<std::uint8_t>(code)), expected) << code;
    }
}

// Comparing the two booleans fails both when 0 stops mapping to 0 and when any nonzero code is
// turned into success.
TEST(MapExitCode, OnlySuccessBecomesZero) {
    for (int code = 0; code <= 255; ++code) {
        EXPECT_EQ(kp::map_exit_code(static_cast<std::uint8_t>(code)) == 0, code == 0) << code;
    }
}

// main maps once more what an action or a driver already mapped.
TEST(MapExitCode, SecondPassChangesOnlyNineAndEleven) {
    for (int code = 0; code <= 255; ++code) {
        const std::uint8_t once = kp::map_exit_code(static_cast<std::uint8_t>(code));
        // Among first-pass outputs, only 9 and 11 are keys whose value differs from the key, since
        // both map to 1; every other output is a fixed point.
        const std::uint8_t expected = once == 9 || once == 11 ? 1 : once;
        EXPECT_EQ(kp::map_exit_code(once), expected) << code;
    }
    // The two chains written out: 106 gives 11 and then 1, and 8 gives 9 and then 1.
    EXPECT_EQ(kp::map_exit_code(kp::map_exit_code(106)), 1);
    EXPECT_EQ(kp::map_exit_code(kp::map_exit_code(8)), 1);
}

TEST(MapExitCode, NamedCodes) {
    const std::pair<std::uint8_t, int> named[] = {
        {kp::EXIT_REBOOT, 6},           {kp::NOT_ROOT_USER, 111},
        {kp::VALD_CMD_OPTION, 134},     {kp::INVALID_CMD_OPTION, 142},
        {kp::PM_UPDATE_NOT_ALLOWED, 173}, {kp::ALREADY_RUNNING, 176},
        {kp::LOCKDOWN_ENABLED, 185},
    };
    // Pins each constant to its number, so a changed constant cannot silently shift the table
    // keys.
    for (const auto& [constant, value] : named) EXPECT_EQ(constant, value);
    // 134 is absent from the table, so it passes through, while 142 is listed and becomes 1.
    EXPECT_EQ(kp::map_exit_code(kp::VALD_CMD_OPTION), 134);
    EXPECT_EQ(kp::map_exit_code(kp::INVALID_CMD_OPTION), 1);
}

TEST(ExitCodeText, EveryCode) {
    const std::string unknown = "Unknown return code";
    const std::map<int, std::string> texts = {
        {0, "Exit Code = 0 (Success)"},
        {1, "Exit Code = 1 (Failure)"},
        {2, "Exit Code = 2 (Reboot required)"},
        {3, "Exit Code = 3 (Soft dependency error)"},
        {4, "Exit Code = 4 (Hard dependency error)"},
        {5, "Exit Code = 5 (Qualification error)"},
        {6, "Exit Code = 6 (Rebooting System)"},
        {7, unknown},
        {8, unknown},
        {9, "Exit Code = 9 (Update not supported)"},
        {10, unknown},
        {11, "Exit Code = 11 (You do not have administrator privileges. This package can only run "
             "by the administrator or equivalent users)"},
        {12, "Exit Code = 12"},
        {13, unknown},
        {14, "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not "
             "met)"},
        {15, "Exit Code = 15 (Update is successful. Container power cycle is required for update "
             "to be applied.)"},
        {16, "Exit Code = 16 (Update is successful. Container power cycle is required for update "
             "to be applied.Soft Dependencies are not met)"},
        {17, unknown},
        {18, "Exit Code = 18 (Update is successful. Virtual ac requested)"},
        {19, "Exit Code = 19 (Update is successful. Virtual ac required)"},
        {20, "Exit Code = 20 (Update is successful. PostInstall failed)"},
    };
    for (int code = 0; code <= 255; ++code) {
        const auto listed = texts.find(code);
        // Unlisted codes, such as 7, 10, 13 and everything above 20, expect the unknown text; 12
        // has a text but no parenthesis.
        const std::string& expected = listed == texts.end() ? unknown : listed->second;
        EXPECT_EQ(kp::ExitCode{static_cast<std::uint8_t>(code)}.text(), expected) << code;
    }
}

// An internal code is mapped before its text is looked up: 13 is "unknown" only as an exit code.
TEST(ExitCodeText, OfMappedCode) {
    // 13 becomes 3, which has a text, but 134 passes through unchanged and has none.
    EXPECT_EQ(kp::ExitCode{kp::map_exit_code(13)}.text(), "Exit Code = 3 (Soft dependency error)");
    EXPECT_EQ(kp::ExitCode{kp::map_exit_code(kp::VALD_CMD_OPTION)}.text(), "Unknown return code");
}

}  // namespace
