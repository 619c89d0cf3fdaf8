#include "zip_extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "platform.h"
#include "stop_latch.h"
#include "zip_decoders.h"

namespace kp::zip {
namespace {

// Entries extracted at once: the large ones are decoded while the small ones are written beside
// them. More threads win little: the disk and one large entry set the pace.
constexpr unsigned kMaxWorkers = 4;
// Folders kept open for the files that follow into them; past this, a folder is walked anew.
constexpr size_t kMaxHeldFolders = 128;
// Descriptors an entry holds at once: the folder it walks from and the next one, or the folder
// of its file and the file.
constexpr size_t kDescriptorsPerWorker = 2;
// The share of the descriptors left free by the workers that the folders kept open may take:
// the rest stays for the other threads of the process.
constexpr size_t kHeldFoldersShare = 4;
// Descriptors looked at when counting the open ones; above these, the limit leaves room enough.
constexpr int kCountedDescriptors = 1024;
// Entries from this declared size on are written by a thread of their own while they are
// decoded, through this many pieces (kReadBufferSize each) in turn.
constexpr uint64_t kPipedFromSize = 8u << 20;
constexpr size_t kPipeDepth = 4;
constexpr uint64_t kPipeMemory = kPipeDepth * kReadBufferSize;
// Attempts at a temporary name that is not taken yet (by something already in the destination).
constexpr int kTempNameAttempts = 64;
constexpr std::string_view kTempStem = ".kpx";
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;
constexpr mode_t kDosFolderMode = 0775;
constexpr mode_t kDosFileMode = 0664;
constexpr mode_t kDosReadOnlyMask = 0555;
constexpr mode_t kNoSharedWrite = 0755;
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

// The folder `name` below `dir`, made when missing; never a link. 0, or the errno that stopped
// it (kept as a number: where descriptors ran out, the caller tries again).
int enter_folder(int dir, const std::string& name, UniqueFd& folder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            folder.reset(fd);
            return 0;
        }
        if (errno != ENOENT) return errno;
        if (::mkdirat(dir, name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) return errno;
    }
    return ENOENT;
}

// Walks (and makes) the folders of `parts` below `dest`, one descriptor open at a time.
int enter_folders(int dest, const std::vector<std::string_view>& parts, UniqueFd& folder) {
    UniqueFd current(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return errno;
    for (std::string_view part : parts) {
        UniqueFd next;
        if (const int error = enter_folder(current.get(), std::string(part), next)) return error;
        current = std::move(next);
    }
    folder = std::move(current);
    return 0;
}

// Descriptors the process may still open: its limit less those open below it.
size_t free_descriptors() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const uint64_t most = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    const int counted = static_cast<int>(std::min<uint64_t>(most, kCountedDescriptors));
    uint64_t open = 0;
    for (int fd = 0; fd < counted; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++open;
    return static_cast<size_t>(std::min<uint64_t>(most - open, SIZE_MAX));
}

// Folders the cache may hold open beside `workers` entries at once.
size_t held_folders(size_t free_descriptors, size_t workers) {
    const size_t left =
        free_descriptors - std::min(free_descriptors, workers * kDescriptorsPerWorker);
    return std::min(kMaxHeldFolders, left / kHeldFoldersShare);
}

// A folder below the destination, open while its user or the extraction's cache holds it.
class Folder {
public:
    explicit Folder(int fd) : fd_(fd) {}
    explicit Folder(UniqueFd fd)
        : held_(std::make_shared<UniqueFd>(std::move(fd))), fd_(held_->get()) {}
    int fd() const { return fd_; }

private:
    std::shared_ptr<UniqueFd> held_;
    int fd_ = -1;
};

// The parent folders of the files, kept open so that the files of one folder do not walk its
// path again each: as many as the descriptors still free allow. Should descriptors run out all
// the same, the cache lets go of its folders and the walk is made again.
class FolderCache {
public:
    FolderCache(int dest, size_t capacity) : dest_(dest), capacity_(capacity) {}

    Result<Folder> enter(const std::string& path) {
        if (path.empty()) return Folder(dest_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = open_.find(path);
            if (it != open_.end()) return it->second;
        }
        Result<UniqueFd> walked = walk(path);
        if (!walked) return walked.error();
        Folder folder(std::move(walked.value()));
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_.size() < capacity_) open_.emplace(path, folder);
        return folder;
    }

    // Walks (and makes) the folders of `path`, holding none of them.
    Result<UniqueFd> walk(const std::string& path) {
        const std::vector<std::string_view> parts = split_path(path);
        UniqueFd folder;
        int error = enter_folders(dest_, parts, folder);
        if (error == EMFILE) {
            drop();
            error = enter_folders(dest_, parts, folder);
        }
        if (error != 0) return io_error(error);
        return folder;
    }

    // Closes the folders held (those in use stay open until their users are done) and holds
    // none from now on: the descriptors were fewer than they seemed. They are closed before the
    // lock is let go, so that a walk that failed beside this one tries again only after.
    void drop() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.clear();
        capacity_ = 0;
    }

private:
    const int dest_;
    size_t capacity_;  // guarded by mutex_
    std::mutex mutex_;
    std::unordered_map<std::string, Folder> open_;
};

// A file this extraction creates below `parent`. Unless kept, it is removed again when it goes
// away, and only while its name still holds the very file created.
class NewFile {
public:
    explicit NewFile(int parent) : parent_(parent) {}
    ~NewFile() {
        close();
        if (name_.empty()) return;
        struct stat there {};
        if (::fstatat(parent_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == created_.st_dev && there.st_ino == created_.st_ino)
            ::unlinkat(parent_, name_.c_str(), 0);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates `name` exclusively, never through a link; false with errno set.
    bool create(std::string name, mode_t mode) {
        const int fd = ::openat(parent_, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return false;
        fd_ = fd;
        name_ = std::move(name);
        if (::fstat(fd_, &created_) == 0) return true;
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        ::unlinkat(parent_, name_.c_str(), 0);  // just made, and not handed to anyone yet
        name_.clear();
        errno = error;
        return false;
    }
    bool created() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    mode_t mode() const { return created_.st_mode & 07777; }
    bool close() {
        if (fd_ < 0) return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }
    // The file stays (under this name, or renamed away from it).
    void keep() { name_.clear(); }

private:
    const int parent_;
    int fd_ = -1;
    std::string name_;
    struct stat created_ {};
};

// What one entry holds of the budget: nothing until it is admitted, then its need, more when its
// decoder says so; all given back when it goes away.
class Reservation final : public MemoryMeter {
public:
    Reservation(MemoryBudget& budget, size_t order) : budget_(budget), order_(order) {}
    ~Reservation() {
        if (admitted_) budget_.release(held_);
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    // Waits until the entry may start: `decoding` for its decoder, `writing` for its writer.
    void admit(uint64_t decoding, uint64_t writing) {
        writing_ = writing;
        held_ = saturating_sum(decoding, writing);
        budget_.acquire(held_);
        admitted_ = true;
    }
    void need(uint64_t decoding) override {
        const uint64_t total = saturating_sum(decoding, writing_);
        if (!admitted_ || total <= held_) return;
        budget_.grow(order_, total - held_);
        held_ = total;
    }

private:
    static uint64_t saturating_sum(uint64_t a, uint64_t b) {
        uint64_t sum = 0;
        return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
    }

    MemoryBudget& budget_;
    const size_t order_;
    uint64_t writing_ = 0;
    uint64_t held_ = 0;
    bool admitted_ = false;
};

// Once the run is asked to stop, the extraction goes no further: no entry starts and no more
// piece is written, and the unfinished file goes with its NewFile.
std::optional<Error> stopped() {
    if (!stop_requested()) return std::nullopt;
    return io_error(EINTR);
}

// Between two pieces of a file.
std::optional<Error> after_piece() {
    piece_extracted();
    return stopped();
}

// Fills `out` with the next kReadBufferSize bytes of the entry, fewer only at its end: the
// count, 0 once the entry is complete and checked.
Result<size_t> read_piece(EntryReader& reader, char* out) {
    size_t have = 0;
    while (have < kReadBufferSize) {
        Result<size_t> n = reader.read(out + have, kReadBufferSize - have);
        if (!n) return n.error();
        if (*n == 0) break;
        have += *n;
    }
    return have;
}

// Writes one file's pieces, in order, on a thread of its own, so that decoding the next piece
// and copying the last one into the file take turns on two processors instead of one.
class PipedWriter {
public:
    explicit PipedWriter(int fd) : fd_(fd) {
        for (auto& piece : pieces_) {
            piece.reset(new (std::nothrow) char[kReadBufferSize]);
            if (!piece) return;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~PipedWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    PipedWriter(const PipedWriter&) = delete;
    PipedWriter& operator=(const PipedWriter&) = delete;

    bool started() const { return thread_.joinable(); }

    // The next piece to fill, once the writer has written what it held; null when a write failed.
    char* free_piece() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queued_ < kPipeDepth || error_ != 0; });
        return error_ != 0 ? nullptr : pieces_[(first_ + queued_) % kPipeDepth].get();
    }
    // Hands over the piece free_piece gave, holding `n` bytes.
    void submit(size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sizes_[(first_ + queued_) % kPipeDepth] = n;
            ++queued_;
        }
        changed_.notify_all();
    }
    // Waits until every piece handed over is written: 0, or the errno of the failed write.
    int finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queued_ == 0 || error_ != 0; });
        return error_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return queued_ > 0 || stop_; });
            // Stopped early: the file is going away, what is queued need not reach it.
            if (stop_) return;
            const std::string_view piece(pieces_[first_].get(), sizes_[first_]);
            lock.unlock();
            const bool written = write_all(fd_, piece);
            const int error = errno;
            lock.lock();
            if (!written) error_ = error != 0 ? error : EIO;
            first_ = (first_ + 1) % kPipeDepth;
            --queued_;
            changed_.notify_all();
        }
    }

    const int fd_;
    std::array<std::unique_ptr<char[]>, kPipeDepth> pieces_;
    std::array<size_t, kPipeDepth> sizes_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t first_ = 0;   // the oldest piece handed over
    size_t queued_ = 0;  // pieces handed over and not written yet
    int error_ = 0;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above is ready
};

class Extraction {
public:
    Extraction(const Archive& archive, int dest, MemoryBudget& budget, size_t workers,
               size_t free_descriptors)
        : archive_(archive),
          budget_(budget),
          workers_(workers),
          folders_(dest, held_folders(free_descriptors, workers)) {}

    std::optional<Error> run() {
        plan();
        const unsigned workers = static_cast<unsigned>(std::min(workers_, jobs_.size()));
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
        folders_.drop();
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
        std::vector<std::string> paths;
        paths.reserve(jobs_.size());
        for (const Job& job : jobs_) paths.push_back(job.path);
        temp_stem_ = temporary_stem(paths);
        std::stable_sort(jobs_.begin(), jobs_.end(), [this](const Job& a, const Job& b) {
            return archive_.entry(a.index).compressed_size > archive_.entry(b.index).compressed_size;
        });
    }

    void work() {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadBufferSize]);
        for (;;) {
            size_t j = next_.fetch_add(1);
            if (j >= jobs_.size()) return;
            // Entries before a failed one are still written, as a loop in archive order would.
            if (jobs_[j].index > stop_at_.load()) continue;
            if (std::optional<Error> error = stopped()) {
                fail(jobs_[j].index, std::move(*error));
                return;
            }
            std::optional<Error> error;
            // Outlives the entry's reader, whose memory it accounts for.
            Reservation reservation(budget_, j);
            try {
                error = buffer ? extract(jobs_[j], buffer.get(), reservation) : io_error(ENOMEM);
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

    std::optional<Error> extract(const Job& job, char* buffer, Reservation& reservation) {
        const Entry& entry = archive_.entry(job.index);
        if (entry.is_directory()) {
            Result<UniqueFd> folder = folders_.walk(job.path);
            if (!folder) return folder.error();
            if (std::optional<mode_t> mode = recorded_mode(entry)) {
                std::lock_guard<std::mutex> lock(mutex_);
                folder_modes_.emplace_back(job.path, *mode);
            }
            return std::nullopt;
        }
        const size_t slash = job.path.rfind('/');
        const std::string parent_path = slash == std::string::npos ? "" : job.path.substr(0, slash);
        const std::string leaf = job.path.substr(slash + 1);
        Result<Folder> parent = folders_.enter(parent_path);
        if (!parent) return parent.error();
        return write_file(job.index, parent->fd(), leaf, recorded_mode(entry), buffer, reservation);
    }

    std::optional<Error> write_file(size_t index, int parent, const std::string& leaf,
                                    std::optional<mode_t> mode, char* buffer,
                                    Reservation& reservation) {
        Result<EntryReader> reader = archive_.open_entry(index);
        if (!reader) return reader.error();
        const bool piped = reader->entry().uncompressed_size >= kPipedFromSize;
        reservation.admit(reader->memory_need(), piped ? kPipeMemory : 0);
        reader->set_memory_meter(&reservation);
        // An entry before it failed while it waited: it is not started, as it would not have
        // been a moment earlier.
        if (index > stop_at_.load()) return std::nullopt;
        if (std::optional<Error> error = stopped()) return error;
        const mode_t create_mode = mode.value_or(kNewFileMode);
        NewFile file(parent);
        const bool in_place = create(file, leaf, create_mode);
        if (!in_place) {
            if (errno != EEXIST) return io_error(errno);
            for (int attempt = 0; attempt < kTempNameAttempts && !file.created(); ++attempt) {
                if (!create(file, temp_name(index, attempt), create_mode) && errno != EEXIST)
                    return io_error(errno);
            }
            if (!file.created()) return io_error(EEXIST);
        }
        std::optional<Error> copied =
            piped ? copy_piped(*reader, file.fd(), buffer) : copy(*reader, file.fd(), buffer);
        if (copied) return copied;
        // Bits the file-creation mask took are set once the file is written.
        if (mode && file.mode() != *mode && ::fchmod(file.fd(), *mode) != 0) return io_error(errno);
        if (!file.close()) return io_error(errno);
        if (!in_place && ::renameat(parent, file.name().c_str(), parent, leaf.c_str()) != 0)
            return io_error(errno);
        file.keep();
        return std::nullopt;
    }

    // Creates the file as NewFile::create does; where no descriptor is left, once more after the
    // folder cache let go of its own.
    bool create(NewFile& file, const std::string& name, mode_t mode) {
        if (file.create(name, mode) || errno != EMFILE) return file.created();
        folders_.drop();
        return file.create(name, mode);
    }

    std::string temp_name(size_t index, int attempt) const {
        return temp_stem_ + std::to_string(index) + "." + std::to_string(attempt);
    }

    // Whole pieces go to the file, each in one write.
    static std::optional<Error> copy(EntryReader& reader, int out, char* buffer) {
        for (;;) {
            Result<size_t> n = read_piece(reader, buffer);
            if (!n) return n.error();
            if (*n == 0) return std::nullopt;
            if (!write_all(out, std::string_view(buffer, *n))) return io_error(errno);
            if (std::optional<Error> error = after_piece()) return error;
        }
    }

    static std::optional<Error> copy_piped(EntryReader& reader, int out, char* buffer) {
        PipedWriter writer(out);
        if (!writer.started()) return copy(reader, out, buffer);
        while (char* piece = writer.free_piece()) {
            Result<size_t> n = read_piece(reader, piece);
            if (!n) return n.error();
            if (*n == 0) break;
            writer.submit(*n);
            if (std::optional<Error> error = after_piece()) return error;
        }
        if (int error = writer.finish()) return io_error(error);
        return std::nullopt;
    }

    // Folder bits are set last, deepest first: a folder without write or search bits must not
    // stop the entries below it.
    void apply_folder_modes() {
        std::sort(folder_modes_.begin(), folder_modes_.end(),
                  [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& [path, mode] : folder_modes_) {
            Result<UniqueFd> folder = folders_.walk(path);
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
    MemoryBudget& budget_;
    const size_t workers_;
    FolderCache folders_;
    std::vector<Job> jobs_;
    std::string temp_stem_;
    std::optional<std::pair<size_t, Error>> path_failure_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> stop_at_{SIZE_MAX};  // no entry after this index is started
    std::mutex mutex_;  // guards the fields below
    std::optional<Error> failure_;
    size_t failed_index_ = 0;
    std::vector<std::pair<std::string, mode_t>> folder_modes_;
};

// The n of a component named ".kpx<n>.…" (n in canonical decimal), else nullopt.
std::optional<uint64_t> stem_number(std::string_view part) {
    if (!part.starts_with(kTempStem)) return std::nullopt;
    part.remove_prefix(kTempStem.size());
    const size_t digits = part.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || part[digits] != '.' || digits > 18 ||
        (digits > 1 && part[0] == '0'))
        return std::nullopt;
    uint64_t n = 0;
    for (char c : part.substr(0, digits)) n = n * 10 + static_cast<uint64_t>(c - '0');
    return n;
}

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
        return mode & kNoSharedWrite;
    }
    if (entry.made_by_system == kMadeByDos && entry.external_attributes != 0) {
        mode_t mode = entry.is_directory() ? kDosFolderMode : kDosFileMode;
        if ((entry.external_attributes & kDosReadOnly) != 0) mode &= kDosReadOnlyMask;
        return mode & kNoSharedWrite;
    }
    return std::nullopt;
}

std::string temporary_stem(const std::vector<std::string>& paths) {
    std::unordered_set<uint64_t> taken;
    for (const std::string& path : paths)
        for (std::string_view part : split_path(path))
            if (std::optional<uint64_t> n = stem_number(part)) taken.insert(*n);
    uint64_t n = 0;
    while (taken.contains(n)) ++n;
    return std::string(kTempStem) + std::to_string(n) + ".";
}

void MemoryBudget::acquire(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An entry that waits to grow goes before new ones, so that it is not kept waiting by them.
    changed_.wait(lock, [&] {
        return holders_ == 0 || (growing_.empty() && held_ <= limit_ && bytes <= limit_ - held_);
    });
    ++holders_;
    held_more(bytes);
}

void MemoryBudget::grow(size_t order, uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    growing_.insert(order);
    // Every holder may be waiting now.
    changed_.notify_all();
    changed_.wait(lock, [&] {
        return (held_ <= limit_ && bytes <= limit_ - held_) ||
               (growing_.size() == holders_ && *growing_.begin() == order);
    });
    growing_.erase(order);
    held_more(bytes);
}

void MemoryBudget::release(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= std::min(bytes, held_);
        if (holders_ > 0) --holders_;
    }
    changed_.notify_all();
}

void MemoryBudget::held_more(uint64_t bytes) {
    if (__builtin_add_overflow(held_, bytes, &held_)) held_ = UINT64_MAX;
    peak_ = std::max(peak_, held_);
    peak_holders_ = std::max(peak_holders_, holders_);
}

uint64_t MemoryBudget::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

size_t MemoryBudget::peak_holders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_holders_;
}

std::optional<Error> extract_all(const Archive& archive, int dest_fd, MemoryBudget& budget) {
    // Where descriptors are few, fewer entries at once, each with room to spare for its own.
    const size_t free = free_descriptors();
    const size_t workers = std::clamp<size_t>(
        free / (2 * kDescriptorsPerWorker), 1,
        std::min(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency())));
    return Extraction(archive, dest_fd, budget, workers, free).run();
}

std::optional<Error> extract_all(const Archive& archive, int dest_fd) {
    MemoryBudget budget;
    return extract_all(archive, dest_fd, budget);
}

}  // namespace kp::zip
