/*
 * Maps internal result codes to documented exit codes by a linear search of a pair table. It also
 * gives each documented code the text main logs, found by indexing directly with the code's value.
 */
#include "exit_codes.h"

#include <array>
#include <utility>

namespace kp {
namespace {

// Examples: 88 ends as 18, 142 as 1, 13 as 3; 8 becomes 9 and 9 becomes 1, so mapping 8 twice ends
// at 1.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 30> kExitCodeMap{{
    {0, 0},     {1, 1},     {2, 2},     {3, 3},     {4, 4},     {5, 5},    {6, 6},
    {7, 1},     {8, 9},     {9, 1},     {11, 1},    {12, 12},   {13, 3},   {14, 14},
    {15, 15},   {16, 16},   {88, 18},   {89, 19},   {90, 20},   {106, 11}, {111, 11},
    {114, 1},   {115, 1},   {116, 1},   {118, 1},   {119, 1},   {142, 1},  {173, 5},
    {176, 1},   {185, 5},
}};

constexpr std::string_view kUnknown = "Unknown return code";

// The index is the exit code, 0 to 20; the gaps hold kUnknown.
constexpr std::array<std::string_view, 21> kExitCodeTexts{{
    "Exit Code = 0 (Success)",
    "Exit Code = 1 (Failure)",
    "Exit Code = 2 (Reboot required)",
    "Exit Code = 3 (Soft dependency error)",
    "Exit Code = 4 (Hard dependency error)",
    "Exit Code = 5 (Qualification error)",
    "Exit Code = 6 (Rebooting System)",
    kUnknown,
    kUnknown,
    "Exit Code = 9 (Update not supported)",
    kUnknown,
    "Exit Code = 11 (You do not have administrator privileges. This package can only run by the "
    "administrator or equivalent users)",
    "Exit Code = 12",
    kUnknown,
    "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not met)",
    "Exit Code = 15 (Update is successful. Container power cycle is required for update to be "
    "applied.)",
    "Exit Code = 16 (Update is successful. Container power cycle is required for update to be "
    "applied.Soft Dependencies are not met)",
    kUnknown,
    "Exit Code = 18 (Update is successful. Virtual ac requested)",
    "Exit Code = 19 (Update is successful. Virtual ac required)",
    "Exit Code = 20 (Update is successful. PostInstall failed)",
}};

}  // namespace

std::uint8_t map_exit_code(std::uint8_t internal_code) {
    for (const auto& [internal, exit] : kExitCodeMap) {
        if (internal != internal_code) continue;
        // A failure must never leave the process looking like a success.
        if (exit == 0 && internal_code != 0) return 1;
        return exit;
    }
    // With no entry, a plug-in status such as 50 stays 50.
    return internal_code;
}

std::string_view ExitCode::text() const {
    // 17 and any value above 20 give kUnknown; 12 has no description.
    return value < kExitCodeTexts.size() ? kExitCodeTexts[value] : kUnknown;
}

}  // namespace kp
