#include "zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fd_io.h"

namespace kp::zip {
namespace {

// Entries extracted at once: the large ones are decoded while the small ones are written beside
// them. More threads win little: the disk and one large entry set the pace.
constexpr unsigned kMaxWorkers = 4;
// Attempts at a temporary name that is not taken yet (the archive may hold such names itself).
constexpr int kTempNameAttempts = 64;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;
constexpr mode_t kDosFolderMode = 0775;
constexpr mode_t kDosFileMode = 0664;
constexpr mode_t kDosReadOnlyMask = 0555;
constexpr uint32_t kDosReadOnly = 0x01;

struct Job {
    size_t index = 0;
    std::string path;  // entry_path of the name, not empty for a file
};

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

// The folder `name` below `dir`, made when missing; never a link.
Result<UniqueFd> enter_folder(int dir, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != ENOENT) return io_error(errno);
        if (::mkdirat(dir, name.c_str(), kNewFolderMode) != 0 && errno != EEXIST)
            return io_error(errno);
    }
    return io_error(ENOENT);
}

// Walks (and makes) the folders of `parts` below `dest`.
Result<UniqueFd> enter_folders(int dest, const std::vector<std::string_view>& parts) {
    UniqueFd current(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return io_error(errno);
    for (std::string_view part : parts) {
        Result<UniqueFd> next = enter_folder(current.get(), std::string(part));
        if (!next) return next.error();
        current = std::move(next.value());
    }
    return current;
}

std::string temp_name(size_t index, int attempt) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".kpx";
    for (int shift = 60; shift >= 0; shift -= 4) {
        if ((index >> shift) != 0 || shift == 0) name += kHex[(index >> shift) & 0xF];
    }
    return name + "." + std::to_string(attempt);
}

// A file being written under its temporary name; removed unless it was renamed into place.
struct TempFile {
    explicit TempFile(int parent_fd) : parent(parent_fd) {}
    ~TempFile() {
        close();
        if (!name.empty()) ::unlinkat(parent, name.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool create(std::string candidate) {
        fd = ::openat(parent, candidate.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) name = std::move(candidate);
        return fd >= 0;
    }
    bool close() {
        if (fd < 0) return true;
        return ::close(std::exchange(fd, -1)) == 0;
    }

    int parent;
    std::string name;  // empty once renamed into place
    int fd = -1;
};

class Extraction {
public:
    Extraction(const Archive& archive, int dest) : archive_(archive), dest_(dest) {}

    std::optional<Error> run() {
        plan();
        unsigned workers = std::min<unsigned>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
        workers = static_cast<unsigned>(std::min<size_t>(workers, jobs_.size()));
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < workers; ++i) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers; this thread still does the work
            }
        }
        work();
        for (std::thread& t : threads) t.join();
        apply_folder_modes();
        if (path_failure_) fail(path_failure_->first, std::move(path_failure_->second));
        return std::move(failure_);
    }

private:
    // The entries to write: archive order up to the first name that leaves the destination, the
    // last of each place only, the largest first so that it overlaps with the many small ones.
    void plan() {
        std::unordered_map<std::string, size_t> last;
        std::vector<Job> jobs;
        for (size_t i = 0; i < archive_.size(); ++i) {
            const Entry& e = archive_.entry(i);
            std::optional<std::string> path = entry_path(e.name);
            if (!path || (path->empty() && !e.is_directory())) {
                // Reported after the entries before it are written.
                path_failure_ = {i, invalid(kInvalidPath)};
                break;
            }
            if (path->empty()) continue;
            last[*path] = jobs.size();
            jobs.push_back({i, std::move(*path)});
        }
        for (size_t j = 0; j < jobs.size(); ++j)
            if (last[jobs[j].path] == j) jobs_.push_back(std::move(jobs[j]));
        std::stable_sort(jobs_.begin(), jobs_.end(), [this](const Job& a, const Job& b) {
            return archive_.entry(a.index).compressed_size > archive_.entry(b.index).compressed_size;
        });
    }

    void work() {
        for (;;) {
            size_t j = next_.fetch_add(1);
            if (j >= jobs_.size()) return;
            // Entries before a failed one are still written, as a loop in archive order would.
            if (jobs_[j].index > stop_at_.load()) continue;
            std::optional<Error> error;
            try {
                error = extract(jobs_[j]);
            } catch (const std::bad_alloc&) {
                error = io_error(ENOMEM);
            }
            if (error) fail(jobs_[j].index, std::move(*error));
        }
    }

    void fail(size_t index, Error error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_ || index < failed_index_) {
            failure_ = std::move(error);
            failed_index_ = index;
            stop_at_ = index;
        }
    }

    std::optional<Error> extract(const Job& job) {
        const Entry& entry = archive_.entry(job.index);
        std::vector<std::string_view> parts = split_path(job.path);
        if (entry.is_directory()) {
            Result<UniqueFd> folder = enter_folders(dest_, parts);
            if (!folder) return folder.error();
            if (std::optional<mode_t> mode = recorded_mode(entry)) {
                std::lock_guard<std::mutex> lock(mutex_);
                folder_modes_.emplace_back(job.path, *mode);
            }
            return std::nullopt;
        }
        std::string leaf(parts.back());
        parts.pop_back();
        Result<UniqueFd> parent = enter_folders(dest_, parts);
        if (!parent) return parent.error();
        return write_file(job.index, parent->get(), leaf, recorded_mode(entry));
    }

    std::optional<Error> write_file(size_t index, int parent, const std::string& leaf,
                                    std::optional<mode_t> mode) {
        Result<EntryReader> reader = archive_.open_entry(index);
        if (!reader) return reader.error();
        TempFile temp(parent);
        for (int attempt = 0; attempt < kTempNameAttempts && temp.fd < 0; ++attempt) {
            if (!temp.create(temp_name(index, attempt)) && errno != EEXIST) return io_error(errno);
        }
        if (temp.fd < 0) return io_error(EEXIST);
        if (std::optional<Error> error = copy(*reader, temp.fd)) return error;
        if (mode && ::fchmod(temp.fd, *mode) != 0) return io_error(errno);
        if (!temp.close()) return io_error(errno);
        if (::renameat(parent, temp.name.c_str(), parent, leaf.c_str()) != 0) return io_error(errno);
        temp.name.clear();
        return std::nullopt;
    }

    static std::optional<Error> copy(EntryReader& reader, int out) {
        char buffer[kReadBufferSize];
        for (;;) {
            Result<size_t> n = reader.read(buffer, sizeof buffer);
            if (!n) return n.error();
            if (*n == 0) return std::nullopt;
            if (!write_all(out, std::string_view(buffer, *n))) return io_error(errno);
        }
    }

    // Folder bits are set last, deepest first: a folder without write or search bits must not
    // stop the entries below it.
    void apply_folder_modes() {
        std::sort(folder_modes_.begin(), folder_modes_.end(),
                  [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& [path, mode] : folder_modes_) {
            Result<UniqueFd> folder = enter_folders(dest_, split_path(path));
            std::optional<Error> error;
            if (!folder) {
                error = folder.error();
            } else {
                // A path-only descriptor cannot change modes: open the folder itself.
                UniqueFd real(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!real.valid() || ::fchmod(real.get(), mode) != 0) error = io_error(errno);
            }
            if (error) fail(archive_.size(), std::move(*error));
        }
    }

    const Archive& archive_;
    const int dest_;
    std::vector<Job> jobs_;
    std::optional<std::pair<size_t, Error>> path_failure_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> stop_at_{SIZE_MAX};  // no entry after this index is started
    std::mutex mutex_;  // guards the fields below
    std::optional<Error> failure_;
    size_t failed_index_ = 0;
    std::vector<std::pair<std::string, mode_t>> folder_modes_;
};

}  // namespace

std::optional<std::string> entry_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> kept;
    for (std::string_view part : split_path(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string path;
    for (std::string_view part : kept) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

std::optional<mode_t> recorded_mode(const Entry& entry) {
    if (entry.made_by_system == kMadeByUnix) {
        const mode_t mode = static_cast<mode_t>(entry.external_attributes >> 16);
        if (mode == 0 || S_ISLNK(mode)) return std::nullopt;
        return mode & 0777;
    }
    if (entry.made_by_system == kMadeByDos && entry.external_attributes != 0) {
        mode_t mode = entry.is_directory() ? kDosFolderMode : kDosFileMode;
        if ((entry.external_attributes & kDosReadOnly) != 0) mode &= kDosReadOnlyMask;
        return mode;
    }
    return std::nullopt;
}

std::optional<Error> extract_all(const Archive& archive, int dest_fd) {
    return Extraction(archive, dest_fd).run();
}

}  // namespace kp::zip
