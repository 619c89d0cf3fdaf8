/*
 * The last steps of a run once the exit code is known. delete_temp_dir may copy the work folder's
 * log files into the log before removing the folder. write_log_footer writes the closing lines of
 * the three logs, and merge_debug_log appends the debug log to the support log and deletes it.
 */
#include "exit_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dirs.h"
#include "extract.h"
#include "fd_io.h"
#include "logger.h"
#include "utility.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

// Compared with the whole file name, case-sensitively, and only for ".txt" files.
constexpr std::array<std::string_view, 3> kNotCopied{"HashOfHashFileList.txt", "PIEInfo.txt",
                                                     "Version.txt"};

// Codes 1, 5 and 12 always keep the logs; other codes keep them only when a logger exists and is
// not set to discard them.
bool copy_wanted(uint8_t internal_code) {
    if (internal_code == 1 || internal_code == 5 || internal_code == 12) return true;
    Logger* logger = LOGGER.get();
    return logger != nullptr && !logger->discard_temp_logs();
}

// The extension check is case-sensitive: "run.LOG" is not copied.
bool is_copied_log(const fs::path& name) {
    const std::string extension = name.extension().string();
    if (extension == ".log") return true;
    if (extension != ".txt") return false;
    for (std::string_view excluded : kNotCopied)
        if (name.native() == excluded) return false;
    return true;
}

// One level, in directory order. Only regular files are copied: a link the plug-in left could
// name any file of the machine, and the support log leaves the machine with the administrator.
void copy_folder_logs(const std::string& dir) {
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    // An error opening or advancing the listing ends the copy quietly, keeping what was copied so
    // far.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path name = entries->path().filename();
        if (path_to_string(name).empty() || !is_copied_log(name)) continue;
        std::error_code kind;
        if (!fs::is_regular_file(entries->symlink_status(kind)) || kind) continue;
        log_file_content(entries->path().string());
    }
}

void change_to_start_folder() {
    const std::string start = get_current_dir();
    // A failed chdir is ignored; the process leaves the work folder before delete_tmp_folder
    // removes it.
    if (!start.empty()) (void)::chdir(start.c_str());
}

}  // namespace

void delete_temp_dir(uint8_t internal_code) {
    log_debug("delete_temp_dir -begin");
    const bool copy = copy_wanted(internal_code);
    // Outside a release build the folder is never removed; the logs come from the folder
    // get_current_dir reports.
    if (!is_release_build()) {
        if (!copy) return;
        const std::string dir = get_current_dir();
        if (!path_exists(dir)) return;
        copy_folder_logs(dir);
        change_to_start_folder();
        return;
    }
    const std::string dir = get_temp_dir();
    // No temp folder means no copy either, even for a failing code.
    if (dir.empty() || path_missing(dir)) {
        log_debug("Temp dir does not exist");
        return;
    }
    log_debug("Temp dir exist");
    if (copy) copy_folder_logs(dir);
    change_to_start_folder();
    delete_tmp_folder(dir);
}

void write_log_footer(uint8_t exit_code) {
    // One timestamp for every footer line keeps the stamps in all three logs equal.
    const std::string ts = current_timestamp();
    const std::string name = get_package_name();
    const std::string stamp = "<< PACKAGE LOG (" + ts + ") >>";
    log_support(stamp, false);
    log_debug(stamp);
    log_main("<<" + ts + ">>");
    const std::string package = "<< PACKAGE LOG (" + name + ") >>";
    log_support(package, false);
    log_debug(package);
    log_main(package);
    log_main("Update Package finished.  Exit code = " + std::to_string(exit_code));
    log_main("<<" + ts + ">>");
}

void merge_debug_log() {
    Logger* logger = LOGGER.get();
    if (logger == nullptr) return;
    const std::string& debug = logger->debug_log_path();
    if (debug.empty()) return;
    {
        UniqueFd source = open_for_reading(debug, O_NOFOLLOW);
        UniqueFd target(::open(logger->support_log_path().c_str(),
                               O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (source.valid() && target.valid() && ::fstat(source.get(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            (void)read_chunks(source.get(), [&](std::string_view piece) {
                return write_all(target.get(), piece);
            });
        }
    }
    (void)::unlink(debug.c_str());
}

}  // namespace kp
