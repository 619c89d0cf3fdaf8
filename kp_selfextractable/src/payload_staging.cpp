/*
 * Brings the files of the work folder's payload folder up into the work folder. stage_payload
 * first records the recursive listing of "payload" in the controller. When staging is asked for
 * and no stop is pending, it strips the "payload/" prefix from each recorded path, then copies the
 * folder when get_is_system_17g is true and otherwise calls move_payload_dir. move_payload_dir
 * reads the whole listing before moving anything, renames folders with RENAME_NOREPLACE and files
 * with plain rename, and removes the payload folder only when the listing was read and every entry
 * moved. Failures are logged through log_debug and reported as true.
 */
#include "payload_staging.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "controller_bindings.h"
#include "folder_copy.h"
#include "logger.h"
#include "stop_latch.h"
#include "text.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

// Its size, 8, is the count erased from the front of a recorded path, so "payload/a/b" becomes
// "a/b".
constexpr std::string_view kPayloadPrefix = "payload/";

// One entry as read_entries saw it. The type comes from symlink_status, so a symbolic link to a
// folder counts as a file and is moved with rename rather than followed.
struct PayloadEntry {
    std::string name;
    bool typed = false;  // its file type could be read
    // Meaningful only when typed is true.
    bool directory = false;
};

// The whole listing first: nothing moves out of the folder while it is being read.
std::optional<std::vector<PayloadEntry>> read_entries(const std::string& folder) {
    std::error_code error;
    // The error_code overloads keep a failing open or increment from throwing. A failed open
    // yields nullopt, while a failed increment ends the loop and returns what was read so far.
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    std::vector<PayloadEntry> list;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code kind;
        const fs::file_status status = entries->symlink_status(kind);
        // filename() keeps only the last component. An entry whose type could not be read is still
        // listed, with typed false, so the caller can log it.
        list.push_back({entries->path().filename().string(), !kind, fs::is_directory(status)});
    }
    return list;
}

std::string error_text(int error) {
    return std::strerror(error);
}

// A folder never lands on anything already there: merging or replacing would mix the payload
// with what the package extracted.
bool move_directory(const std::string& source, const std::string& target) {
    // AT_FDCWD makes both paths resolve as plain rename would. RENAME_NOREPLACE makes the call
    // fail when the target already exists.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    log_debug("move_payload_dir() - Move subdir from " + source + " to " + target +
              " failed. Error code is:" + error_text(errno));
    return false;
}

bool move_file(const std::string& source, const std::string& target) {
    // rename replaces an existing file at the target. It fails when the target is a non-empty
    // folder or lies on another file system.
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    log_debug("move_payload_dir() - Move file from " + source + " to " + target +
              " failed. Error code is:" + error_text(errno));
    return false;
}

}  // namespace

bool move_payload_dir(const std::string& work_folder) {
    log_debug("move_payload_dir() - Begin");
    const std::string source = work_folder + "/payload";
    bool failed = false;
    std::optional<std::vector<PayloadEntry>> entries = read_entries(source);
    if (!entries) {
        log_debug("move_payload_dir() - Failed to read the subdir content");
        failed = true;
    }
    // With no listing, the loop runs over an empty vector, so failed stays true and nothing is
    // moved or removed.
    for (const PayloadEntry& entry : entries ? *entries : std::vector<PayloadEntry>{}) {
        const std::string from = source + "/" + entry.name;
        const std::string to = work_folder + "/" + entry.name;
        // An untyped entry is only logged and does not set failed, so it does not keep the payload
        // folder from being removed.
        if (!entry.typed) {
            log_debug("move_payload_dir() - The path " + from + " is not a file type.");
        } else if (entry.directory) {
            log_debug("move_payload_dir() - Moving " + from);
            // The move is written first in the expression, so every entry is tried even after an
            // earlier failure; failed only ever goes from false to true.
            failed = !move_directory(from, to) || failed;
        } else {
            failed = !move_file(from, to) || failed;
        }
    }
    // What could not be moved is still only in the payload folder: it must stay.
    if (entries && !failed) {
        std::error_code error;
        // remove_all also takes anything still below the folder, such as untyped entries that were
        // skipped.
        fs::remove_all(source, error);
        if (error)
            log_debug("move_payload_dir() - Remove dir " + source +
                      " Failed. Error code is:" + error.message());
    }
    log_debug("move_payload_dir() - End");
    return failed;
}

bool stage_payload(SelfExtractableController& controller, bool do_stage) {
    // A result of -1 clears the list, so no partial record stays. Without do_stage, this listing
    // is all that happens.
    if (list_files_recursive("payload", controller.payload_files) == -1)
        controller.payload_files.clear();
    if (!do_stage) return false;
    // A stopping run stages nothing: its work folder goes with the exit steps.
    if (stop_requested()) return true;
    for (std::string& file : controller.payload_files) {
        // Only a leading prefix is removed: "payload/bin/x" becomes "bin/x", and a path without
        // the prefix stays as it is.
        if (std::string_view(file).starts_with(kPayloadPrefix))
            file.erase(0, kPayloadPrefix.size());
        log_debug("vector::" + file);
    }
    if (get_is_system_17g()) {
        log_debug("System is 17G Copying the contents of the payload directory.");
        // copy_dir reports failure as true here; copying leaves the payload folder in place.
        if (copy_dir(controller.work_folder + "/payload", controller.work_folder)) {
            log_debug("Copy the contents of the payload directory failed.");
            return true;
        }
        return false;
    }
    if (move_payload_dir(controller.work_folder)) {
        log_debug("Moving the contents of the payload directory failed.");
        return true;
    }
    return false;
}

}  // namespace kp
