/*
 * Picks a base folder for the run's work folder, creates a uniquely named folder beneath it, and
 * removes that folder again at the end. get_temporary_folder_path reads the mount table and the
 * mode bits of /tmp, both through system_path, and falls back to /opt/vesk when /tmp is mounted
 * noexec or has no execute bit. compuate_space_and_extract appends a random UUID to that base and
 * passes the path to create_temporary_folder. The two splitting helpers return views into the line
 * they are given, so that line must outlive the fields.
 */
#include "extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "dirs.h"
#include "fd_io.h"
#include "file_tree.h"
#include "logger.h"
#include "platform.h"
#include "text.h"

namespace kp {
namespace {

constexpr std::string_view kTmp = "/tmp";
constexpr std::string_view kOptVesk = "/opt/vesk";

// Fields are maximal runs of characters not in `separators`, so leading, trailing and repeated
// separators produce no empty fields. For example, "  a\t b " split on " \t" gives "a" and "b".
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while ((at = text.find_first_not_of(separators, at)) != std::string_view::npos) {
        size_t end = text.find_first_of(separators, at);
        fields.push_back(text.substr(at, end - at));
        // After the last field `end` is npos. Moving to size() makes the next search start past
        // the end, where it returns npos and stops the loop.
        at = end == std::string_view::npos ? text.size() : end;
    }
    return fields;
}

// Unlike split_any, this keeps empty fields: "rw,,noexec" gives "rw", "", "noexec", and an empty
// text gives one empty option. When no comma follows, substr with a count of npos takes the rest
// of the text.
std::vector<std::string_view> split_options(std::string_view text) {
    std::vector<std::string_view> options;
    for (size_t at = 0;;) {
        size_t comma = text.find(',', at);
        options.push_back(text.substr(at, comma - at));
        if (comma == std::string_view::npos) return options;
        at = comma + 1;
    }
}

// True when the mount table's /tmp line carries "noexec". Only the first line whose mount point
// is exactly /tmp counts; a table that cannot be read has no such line.
bool tmp_mounted_noexec() {
    std::ifstream table(system_path("/proc/mounts"));
    std::string line;
    while (std::getline(table, line)) {
        // The substring test is only a cheap filter; the exact mount-point comparison below
        // decides. Lines that are not valid UTF-8 are skipped.
        if (!is_valid_utf8(line) || line.find(kTmp) == std::string::npos) continue;
        std::vector<std::string_view> fields = split_any(line, " \t\r\n\v\f");
        // /proc/mounts lists device, mount point, type and options in that order, so a line with
        // fewer than four fields cannot be judged.
        if (fields.size() < 4 || fields[1] != kTmp) continue;
        std::vector<std::string_view> options = split_options(fields[3]);
        bool noexec = false;
        std::string listed;
        for (std::string_view option : options) {
            noexec = noexec || option == "noexec";
            // Builds a quoted list such as "rw", "noexec", which is used only for the debug line.
            listed += (listed.empty() ? "\"" : ", \"") + std::string(option) + "\"";
        }
        if (noexec)
            log_debug("get_temporary_folder_path() - /tmp folder is a mount point: [" + listed +
                      "]");
        return noexec;
    }
    return false;
}

bool tmp_can_run_programs() {
    struct stat st {};
    // True only when stat succeeds and at least one of the owner, group or other execute bits is
    // set. A failing stat counts as "cannot run programs".
    return ::stat(system_path(kTmp).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string get_temporary_folder_path() {
    log_debug("get_temporary_folder_path() - Begin");
    const bool noexec = tmp_mounted_noexec();
    // Because the && short-circuits, /tmp is stat'ed only when its mount allows execution. For
    // example, a noexec /tmp yields /opt/vesk whatever its mode bits are.
    const std::string_view base = !noexec && tmp_can_run_programs() ? kTmp : kOptVesk;
    log_debug("get_temporary_folder_path() - Tempory folder for extraction is: " +
              std::string(base));
    log_debug("get_temporary_folder_path() - End");
    // The base is returned without the system root; compuate_space_and_extract applies system_path
    // itself.
    return std::string(base);
}

uint8_t create_temporary_folder(const std::string& path) {
    log_debug("create_temporary_folder() - Begin");
    // The last level must be new: a folder that is already there may be someone else's.
    const bool created = create_dir_exclusive(path, DirMode::Temp);
    log_debug(created ? "create_temporary_folder() - Directory successfully created"
                      : "create_temporary_folder() - Directory creation failed");
    log_debug("create_temporary_folder() - End");
    return created ? 0 : kWorkFolderNotCreated;
}

std::string random_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // Holds the 36 characters of UUID text plus the terminating null that uuid_unparse_lower
    // writes.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

WorkFolder compuate_space_and_extract(std::string& slot) {
    log_debug("compuate_space_and_extract() - Begin");
    const std::string base = get_temporary_folder_path();
    // `slot` is assigned before the folder is created, so the caller gets the attempted path even
    // when creation fails.
    slot = system_path(base) + "/" + random_uuid();
    WorkFolder result{create_temporary_folder(slot), slot};
    if (result.code == 0)
        log_support("Unique Temporary Folder Path << " + slot + " >> is Created", true);
    log_debug("compuate_space_and_extract() - End");
    return result;
}

void delete_tmp_folder(const std::string& path) {
    log_debug("delete_tmp_folder() - Begin");
    // A failed removal is only logged; the function returns nothing either way.
    std::error_code error = remove_tree(path);
    if (!error)
        log_debug("delete_tmp_folder() - Deleting the temp path is successful");
    else
        log_debug("delete_tmp_folder() - Failed to delete temp folder. Error type is: " +
                  error.message());
    log_debug("delete_tmp_folder() - End");
}

}  // namespace kp
