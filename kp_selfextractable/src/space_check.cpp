/*
 * Compares the unpacked size of the archive appended to the executable with the free space of the
 * root filesystem, both in whole MiB. check_space_compatibility reads both values and picks a
 * SpaceCheck by build type. It then writes both values to the support log, showing 0 for an
 * unknown one. space_check_failure_text turns a failed result into the administrator's message.
 */
#include "space_check.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "file_manager.h"
#include "logger.h"
#include "platform.h"
#include "utility.h"
#include "zip_archive.h"

namespace kp {
namespace {

std::string mib_text(std::optional<uint64_t> value) { return std::to_string(value.value_or(0)); }

std::optional<uint64_t> free_space_mib() {
    struct statvfs fs {};
    if (::statvfs(system_path("/").c_str(), &fs) != 0) return std::nullopt;
    // Blocks free to the superuser: the package runs as root.
    uint64_t bytes = 0;
    // The product saturates instead of wrapping. For example, 1,000,000 free blocks of 4096 bytes
    // give 4,096,000,000 bytes, which the shift turns into 3906 MiB.
    if (__builtin_mul_overflow(static_cast<uint64_t>(fs.f_bfree),
                               static_cast<uint64_t>(fs.f_bsize), &bytes))
        bytes = UINT64_MAX;
    // Whole MiB, rounded down.
    return bytes >> 20;
}

std::optional<uint64_t> archive_size(const FileManager& record) {
    if (!record.exe_file.valid()) {
        log_debug("get_kob_size() - failed to get the executable name");
        return std::nullopt;
    }
    zip::Result<zip::Archive> archive = zip::Archive::open(record.exe_file.get());
    if (!archive) {
        log_debug("get_kob_size() - failed to create new instance of ZipArhcive");
        return std::nullopt;
    }
    std::vector<uint64_t> sizes;
    sizes.reserve(archive->size());
    // The uncompressed sizes count, not the compressed ones.
    for (const zip::Entry& entry : archive->entries()) sizes.push_back(entry.uncompressed_size);
    std::optional<uint64_t> total = checked_sum(sizes);
    if (!total) {
        log_debug("get_kob_size() - the entry sizes add up beyond 64 bits");
        return std::nullopt;
    }
    // The shift truncates, so 3.5 MiB of entries counts as 3 MiB.
    return *total >> 20;
}

}  // namespace

std::optional<uint64_t> checked_sum(const std::vector<uint64_t>& sizes) {
    uint64_t total = 0;
    for (uint64_t size : sizes) {
        // The first addition that wraps ends the sum, so corrupt sizes cannot add up to a small
        // wrapped total.
        if (__builtin_add_overflow(total, size, &total)) return std::nullopt;
    }
    return total;
}

std::optional<uint64_t> get_kob_size() {
    log_debug("get_kob_size() - Begin");
    std::optional<uint64_t> size = with_file_manager(archive_size);
    log_debug("get_kob_size() - KOB size is: " + mib_text(size));
    log_debug("get_kob_size() - End");
    return size;
}

// With the 6 MiB margin, a 100 MiB package needs at least 107 MiB free; 106 fails.
bool space_suffices(std::optional<uint64_t> size_mib, std::optional<uint64_t> free_mib) {
    // size + margin cannot wrap: the size is a 64-bit byte count shifted right by 20.
    return size_mib && free_mib && *free_mib > *size_mib + kSpaceMarginMiB;
}

SpaceCheck check_space_compatibility() {
    log_debug("check_space_compatibility() - Begin");
    const std::optional<uint64_t> size = get_kob_size();
    const std::optional<uint64_t> free = free_space_mib();
    SpaceCheck result = SpaceCheck::NotEnough;
    // Release order: an unknown executable path comes first, then an unreadable package, then the
    // space rule. A known size with unknown free space ends as NotEnough.
    if (is_release_build()) {
        // Without /proc the system cannot name the running executable, however sound the
        // package. Only this road reads the archive it carries.
        if (with_file_manager([](const FileManager& record) { return record.exe_path.empty(); })) {
            result = SpaceCheck::ExecutableUnknown;
            log_debug("check_space_compatibility() - The running executable cannot be located");
        } else if (!size) {
            result = SpaceCheck::PackageUnreadable;
        } else if (space_suffices(size, free)) {
            result = SpaceCheck::Enough;
        }
        if (size && free && result != SpaceCheck::Enough)
            log_debug("check_space_compatibility() - Free space is less than the KOB size");
    } else if (free) {
        result = SpaceCheck::Enough;
        log_debug(
            "check_space_compatibility() - In debug mode. Free disk space is calculated "
            "successfully.");
    } else {
        log_debug("check_space_compatibility() - Failed to get kob size or free disk space");
    }
    log_support("For update need atleast " + mib_text(size) + " MB", true);
    log_support("The present free space on disk is " + mib_text(free) + " MB", true);
    log_debug("check_space_compatibility() - End");
    return result;
}

std::string_view space_check_failure_text(SpaceCheck result) {
    if (result == SpaceCheck::PackageUnreadable)
        return "The update package cannot be read: the archive it carries is missing or damaged.";
    if (result == SpaceCheck::ExecutableUnknown)
        return "The update package cannot locate its own executable: is /proc mounted?";
    // Every other result, Enough and NotEnough alike, maps to the space text.
    return "Not enough space available in Temp folder.";
}

}  // namespace kp
