// The free-space check before a run: the archive's unpacked size against the free space of "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kp {

// Margin above the unpacked size, in MiB.
inline constexpr uint64_t kSpaceMarginMiB = 6;

// The unpacked size of the archive appended to the executable, in MiB; nullopt when there is no
// executable, no archive, or the sizes add up beyond 64 bits (a corrupt directory).
std::optional<uint64_t> get_kob_size();

// Sum of the sizes; nullopt when it does not fit 64 bits.
std::optional<uint64_t> checked_sum(const std::vector<uint64_t>& sizes);

// The release rule: both known and free strictly above size + the margin.
bool space_suffices(std::optional<uint64_t> size_mib, std::optional<uint64_t> free_mib);

enum class SpaceCheck {
    Enough,
    NotEnough,          // also when the free space cannot be read
    PackageUnreadable,  // release behaviour: the executable unreadable, no archive, no size
    ExecutableUnknown,  // the system cannot name the running executable (no /proc)
};

// The whole check with its log lines; a debug build only needs the free space to be known.
SpaceCheck check_space_compatibility();

// What the administrator is told when the check fails: a package that cannot be read is not
// reported as a lack of space, nor a system that cannot name the executable as a damaged
// package.
std::string_view space_check_failure_text(SpaceCheck result);

}  // namespace kp
