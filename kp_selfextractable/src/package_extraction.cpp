/*
 * Extracts the zip archive held in the running executable into a folder and tidies the result.
 * extract_package_to_dir holds the file manager lock for the whole extraction and requires the
 * destination to be a folder. It extracts through a directory descriptor under umask 077, so every
 * file and folder created is owner-only. correct_dir_structure then lifts a subfolder's contents
 * up one level, merging folders file by file. add_execute_permission runs chmod -R +x on the
 * folder.
 */
#include "package_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "file_manager.h"
#include "logger.h"
#include "platform.h"
#include "zip_archive.h"
#include "zip_extract.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

// Files and folders made while it lives carry no group or other bits.
class PrivateUmask {
public:
    // umask returns the previous mask, and the destructor restores it, so the narrowing lasts only
    // for this object's scope.
    PrivateUmask() : previous_(::umask(077)) {}
    ~PrivateUmask() { ::umask(previous_); }
    PrivateUmask(const PrivateUmask&) = delete;
    PrivateUmask& operator=(const PrivateUmask&) = delete;

private:
    mode_t previous_;
};

// stat follows links, so a link to a folder is accepted as the destination.
bool is_directory_followed(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ExtractStatus extract_locked(const FileManager& record, const std::string& destination) {
    // The archive is opened before the destination is checked, so a bad archive is reported even
    // when the destination is also bad.
    zip::Result<zip::Archive> archive = zip::Archive::open(record.exe_file.get());
    if (!archive) {
        log_debug("Failed to open " + record.exe_path + " : err " + archive.error().text());
        return ExtractStatus::FailToOpenArchive;
    }
    if (!is_directory_followed(destination)) {
        log_debug(" error : It is not a directory : " + destination + "\n");
        return ExtractStatus::NotADirectory;
    }
    std::optional<zip::Error> error;
    {
        // The scope ends right after extraction, so the mask is restored and the descriptor closed
        // before logging.
        PrivateUmask mask;
        // Entries are written relative to this descriptor; O_DIRECTORY makes the open fail on
        // anything that is not a folder.
        UniqueFd dest(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A failed open becomes an I/O error built from errno and is reported as FailToExtract.
        if (!dest.valid()) error = zip::io_error(errno);
        else error = zip::extract_all(*archive, dest.get());
    }
    if (error) {
        log_debug("Failed " + error->text());
        return ExtractStatus::FailToExtract;
    }
    log_debug("file extracted successfully at " + destination);
    return ExtractStatus::Success;
}

// Moves `from` to `to`; a folder onto a folder merges, file by file.
std::error_code move_merging(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder is renamed as a link and never
    // merged into.
    const fs::file_status source = fs::symlink_status(from, error);
    if (error) return error;
    // A missing target leaves `error` set and its status not a folder. The error is cleared before
    // the rename below, so a missing target just means a plain move.
    const fs::file_status target = fs::symlink_status(to, error);
    if (fs::is_directory(source) && fs::is_directory(target)) {
        std::error_code first;
        // Every child is tried even after one fails. The first failure is returned, and the
        // emptied source folder is removed only when all children moved.
        for (const fs::directory_entry& child : fs::directory_iterator(from, error)) {
            std::error_code moved = move_merging(child.path(), to / child.path().filename());
            if (moved && !first) first = moved;
        }
        if (error) return error;
        if (first) return first;
        fs::remove(from, error);
        return error;
    }
    error.clear();
    // rename replaces an existing file at the target; moving a non-folder onto a folder, or a
    // folder onto a non-folder, returns the rename error.
    fs::rename(from, to, error);
    return error;
}

}  // namespace

// A value outside the enumeration gives an empty name.
std::string_view extract_status_name(ExtractStatus status) {
    switch (status) {
        case ExtractStatus::Success:
            return "Success";
        case ExtractStatus::EexcPathFailed:
            return "EexcPathFailed";
        case ExtractStatus::FailToOpenFile:
            return "FailToOpenFile";
        case ExtractStatus::FailToOpenArchive:
            return "FailToOpenArchive";
        case ExtractStatus::NotADirectory:
            return "NotADirectory";
        case ExtractStatus::FailToExtract:
            return "FailToExtract";
        case ExtractStatus::FileNotFOund:
            return "FileNotFOund";
    }
    return "";
}

ExtractStatus extract_package_to_dir(std::string destination) {
    // The lock stays held through the whole extraction, so no other user of the file manager
    // record runs meanwhile.
    FileManagerLock record = FILE_MANAGER.lock();
    if (!record->exe_file.valid()) {
        log_debug("Failed to get current exe path");
        return ExtractStatus::EexcPathFailed;
    }
    const ExtractStatus status = extract_locked(*record, destination);
    log_debug("extracted! " + std::string(extract_status_name(status)));
    return status;
}

// Returns true when extraction failed.
bool extract(std::string destination) {
    log_debug("extract() - Begin");
    const bool failed = extract_package_to_dir(std::move(destination)) != ExtractStatus::Success;
    if (failed) {
        log_debug("extract() - Failed to extract the KOB");
        // Beside its success line in the main log: a silent run prints nothing else about it.
        log_to("Failed to extract the KOB", LogTarget::MainSupportMarked);
    } else {
        log_debug("extract() - KOB Extracted Successfully");
        log_support("Extraction success.", true);
    }
    log_debug("extract() - End");
    return failed;
}

// Moves subdir's entries up into folder. A subdir that is missing or cannot be read leaves
// everything in place, and subdir itself stays behind.
void correct_dir_structure(std::string folder, std::string subdir) {
    log_debug("correct_dir_structure() - Begin");
    const std::string sub = folder + "/" + subdir;
    log_debug("correct_dir_structure() - Inside the subdir: " + sub);
    std::error_code error;
    fs::directory_iterator entries(sub, error);
    if (error) {
        log_debug("correct_dir_structure() - Failed to read the subdir content");
        log_debug("correct_dir_structure() - End");
        return;
    }
    log_debug("correct_dir_structure() - Extraction Path is: " + folder);
    // Read whole before anything moves out of it.
    std::vector<std::pair<std::string, bool>> names;  // name, file type readable
    // Incrementing with an error code stops the loop on a read error instead of throwing; the
    // entries read so far are still moved.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code kind;
        entries->symlink_status(kind);
        names.emplace_back(entries->path().filename().string(), !kind);
    }
    for (const auto& [name, typed] : names) {
        const std::string source = sub + "/" + name;
        const std::string target = folder + "/" + name;
        // An entry whose type cannot be read is skipped and stays in subdir.
        if (!typed) {
            log_debug("correct_dir_structure() - The path " + source + " is not a file type.");
            continue;
        }
        if (std::error_code moved = move_merging(source, target))
            log_debug("correct_dir_structure() - copying of file from " + source + " to " + target +
                      " failed. Error code is:" + moved.message());
        else
            log_debug("correct_dir_structure() - Copying of file from " + source + " to " + target +
                      " success");
    }
    log_debug("correct_dir_structure() - End");
}

bool add_execute_permission(std::string folder) {
    log_debug("add_execute_permission() - Begin");
    // Returns true on failure, and only a -1 from run_program counts as failure.
    const bool failed = run_program({"chmod", "-R", "+x", std::move(folder)}) == -1;
    if (!failed)
        log_debug(
            "add_execute_permission() - Successfully changed the permission of the extraction "
            "folder");
    log_debug("add_execute_permission() - End");
    return failed;
}

}  // namespace kp
