#include "folder_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "fd_io.h"
#include "logger.h"
#include "text.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kTempAttempts = 16;
// A folder is made private and takes the source's bits once filled, never group or other write
// bits: root runs the update from what is staged, inside a folder other users can reach.
constexpr mode_t kNewFolderMode = 0700;
constexpr mode_t kNoSharedWrite = 0755;

// Makes something under a fresh hidden name beside `target` with `make`, which fails with EEXIST
// when the name is taken; the name it made, or nothing.
std::optional<fs::path> make_beside(const fs::path& target,
                                    const std::function<bool(const fs::path&)>& make) {
    static std::atomic<unsigned> counter{0};
    for (unsigned attempt = 0; attempt < kTempAttempts; ++attempt) {
        fs::path path = target.parent_path() / (".kp-copy-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter.fetch_add(1)));
        if (make(path)) return path;
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// A fresh hidden file beside the target, removed unless it was renamed into place.
class TempBeside {
public:
    explicit TempBeside(const fs::path& target) {
        const std::optional<fs::path> made = make_beside(target, [this](const fs::path& path) {
            fd_.reset(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return fd_.valid();
        });
        if (made) path_ = *made;
    }
    ~TempBeside() {
        if (!renamed_ && (fd_.valid() || closed_)) ::unlink(path_.c_str());
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // A failure reported at the close (a write-back that failed) leaves the target as it was.
    bool close_and_rename(const fs::path& target) {
        closed_ = true;
        if (::close(fd_.release()) != 0) return false;  // removed when this goes away
        renamed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return renamed_;
    }

private:
    fs::path path_;
    UniqueFd fd_;
    bool closed_ = false;
    bool renamed_ = false;
};

// Copies one regular file over `target`; false on failure, the target then as it was.
bool copy_file_replacing(const fs::path& source, const fs::path& target) {
    UniqueFd in = open_for_reading(source.string(), O_NOFOLLOW);
    struct stat st {};
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The descriptor was opened non-blocking against planted FIFOs; a regular file ignores it.
    TempBeside out(target);
    if (!out.valid()) return false;
    bool written = true;
    const int error = read_chunks(in.get(), [&](std::string_view piece) {
        written = write_all(out.fd(), piece);
        return written;
    });
    if (error != 0 || !written) return false;
    if (::fchmod(out.fd(), st.st_mode & 07777) != 0) return false;
    return out.close_and_rename(target);
}

// A symbolic link is copied as the link it is, as moving it would leave it: never followed.
bool copy_link_replacing(const fs::path& source, const fs::path& target) {
    std::error_code error;
    const fs::path points_to = fs::read_symlink(source, error);
    if (error) return false;
    const std::optional<fs::path> made = make_beside(target, [&points_to](const fs::path& path) {
        return ::symlink(points_to.c_str(), path.c_str()) == 0;
    });
    if (!made) return false;
    if (::rename(made->c_str(), target.c_str()) == 0) return true;
    ::unlink(made->c_str());
    return false;
}

bool copy_contents(const fs::path& source, const fs::path& target);

void log_folder_failure(const char* what, const fs::path& target) {
    log_debug(std::string("copy_dir() - ") + what + " folder " + utf8_lossy(target.native()) +
              " failed. Error code is:" + std::strerror(errno));
}

// Copies `source`'s content into the folder `target` just made; true on failure. The folder
// takes the source's bits last, so that a source without write bits does not stop its own
// content.
bool fill_new_folder(const fs::path& source, const fs::path& target, mode_t source_mode) {
    if (copy_contents(source, target)) return true;
    UniqueFd made(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid() || ::fchmod(made.get(), source_mode & kNoSharedWrite) != 0) {
        log_folder_failure("Set the mode of", target);
        return true;
    }
    return false;
}

// A folder of the payload lands on a new folder only: merged into one already there, it would
// mix the payload with what the package extracted.
bool copy_folder(const fs::path& source, const fs::path& target, const fs::file_status& status) {
    if (::mkdir(target.c_str(), kNewFolderMode) != 0) {
        log_folder_failure("Create", target);
        return true;
    }
    return fill_new_folder(source, target, static_cast<mode_t>(status.permissions()));
}

// True on failure, as copy_dir.
bool copy_entry(const fs::directory_entry& entry, const fs::path& target) {
    std::error_code error;
    const fs::file_status status = entry.symlink_status(error);
    if (error) {
        log_debug("copy_dir - file format issue");
        return true;
    }
    const fs::path to = target / entry.path().filename();
    if (fs::is_directory(status)) return copy_folder(entry.path(), to, status);
    const bool copied = fs::is_symlink(status) ? copy_link_replacing(entry.path(), to)
                                               : copy_file_replacing(entry.path(), to);
    if (copied) return false;
    log_debug("copy_dir() - Copy file from " + utf8_lossy(entry.path().native()) + " to " +
              utf8_lossy(to.native()) + " failed.");
    return true;
}

bool copy_contents(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error) return true;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        if (copy_entry(*entries, target)) return true;
    }
    if (error) {
        log_debug("copy_dir - failed");
        return true;
    }
    return false;
}

}  // namespace

int list_files_recursive(std::string dir, std::vector<std::string>& files) {
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    if (error) return -1;
    int result = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return -1;
        std::error_code kind;
        const fs::file_status status = entries->symlink_status(kind);
        if (kind) {
            result = -1;
            continue;
        }
        const std::string path = utf8_lossy(entries->path().native());
        if (fs::is_directory(status)) {
            (void)list_files_recursive(entries->path().string(), files);
        } else {
            files.push_back(path);
        }
    }
    return error ? -1 : result;
}

bool copy_dir(const std::string& source, const std::string& target) {
    std::error_code error;
    const fs::file_status from = fs::symlink_status(source, error);
    if (fs::is_symlink(from)) return true;  // never copied through
    if (!fs::is_directory(from)) return false;
    const fs::file_status existing = fs::symlink_status(target, error);
    if (!fs::exists(existing)) {
        if (::mkdir(target.c_str(), kNewFolderMode) != 0) return true;
        return fill_new_folder(source, target, static_cast<mode_t>(from.permissions()));
    } else if (!fs::is_directory(existing)) {
        // Never copy through a link or onto a file: the files would land somewhere else.
        return true;
    }
    return copy_contents(source, target);
}

}  // namespace kp
