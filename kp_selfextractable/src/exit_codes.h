// Internal result codes of the update side and the documented exit codes they end as.
#pragma once

#include <cstdint>
#include <string_view>

namespace kp {

// The framework's own internal codes that have a name; the others (0 to 20) are plain numbers,
// and any further value is a plug-in's exit status passed on unchanged.
inline constexpr std::uint8_t EXIT_REBOOT = 6;
inline constexpr std::uint8_t NOT_ROOT_USER = 111;
inline constexpr std::uint8_t VALD_CMD_OPTION = 134;
inline constexpr std::uint8_t INVALID_CMD_OPTION = 142;
inline constexpr std::uint8_t PM_UPDATE_NOT_ALLOWED = 173;
inline constexpr std::uint8_t ALREADY_RUNNING = 176;
inline constexpr std::uint8_t LOCKDOWN_ENABLED = 185;

// The documented exit code for an internal code. Safe to apply more than once: every exit code
// maps to itself again, except 9 and 11, which a further pass turns into 1.
std::uint8_t map_exit_code(std::uint8_t internal_code);

// An exit code with the text that main logs for it.
struct ExitCode {
    std::uint8_t value;
    // "Exit Code = N (...)" for the documented codes, "Unknown return code" for the others.
    std::string_view text() const;
};

}  // namespace kp
