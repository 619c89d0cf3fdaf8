// File steps of the logs. Every open carries O_NOFOLLOW, so a symbolic link planted at a log
// path is refused by the kernel itself (no check-then-open window), and O_NONBLOCK, so a FIFO
// planted there cannot hang the run; neither flag changes anything for a regular file.
#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "fd_io.h"
#include "logger.h"
#include "text.h"

namespace kp {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool opens(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | kOpenFlags, 0666));
    return fd.valid();
}

// One entry appended through one append-mode open, its pieces gathered into writes of up to
// kReadChunkBytes; after a failed write nothing more is written.
class EntryWriter {
public:
    explicit EntryWriter(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | kOpenFlags)) {}

    bool opened() const { return fd_.valid(); }

    bool write(std::string_view piece) {
        if (buffer_.size() + piece.size() > kReadChunkBytes && !flush()) return false;
        if (piece.size() >= kReadChunkBytes) return written_ = written_ && write_all(fd_.get(), piece);
        buffer_.append(piece);
        return written_;
    }

    // The entry's end; false when some of it could not be written.
    AppendResult finish() {
        return write("\n\n") && flush() ? AppendResult::Written : AppendResult::WriteFailed;
    }

private:
    bool flush() {
        if (written_ && !buffer_.empty()) written_ = write_all(fd_.get(), buffer_);
        buffer_.clear();
        return written_;
    }

    UniqueFd fd_;
    std::string buffer_;
    bool written_ = true;
};

}  // namespace

AppendResult append_text(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | kOpenFlags));
    if (!fd.valid()) return AppendResult::OpenFailed;
    return write_all(fd.get(), text) ? AppendResult::Written : AppendResult::WriteFailed;
}

bool prepare_log_file(const std::string& path) {
    return can_append_log(path) ? open_log_for_append(path) : recreate_log_file(path);
}

std::optional<uint64_t> utf8_text_length(int fd) {
    struct stat st {};
    // Only a regular file has an end: a device or FIFO would be read for ever.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Utf8Checker checker;
    uint64_t length = 0;
    int error = read_chunks(fd, [&](std::string_view piece) {
        length += piece.size();
        return checker.feed(piece);
    });
    if (error != 0 || !checker.finish()) return std::nullopt;
    return length;
}

AppendResult append_entry_pieces(const std::string& path, std::string_view prefix,
                                 const std::function<void(const PieceConsumer&)>& message) {
    EntryWriter entry(path);
    if (!entry.opened()) return AppendResult::OpenFailed;
    if (entry.write(prefix)) message([&](std::string_view piece) { return entry.write(piece); });
    return entry.finish();
}

AppendResult append_file_entry(const std::string& path, int fd, uint64_t length) {
    EntryWriter entry(path);
    if (!entry.opened()) return AppendResult::OpenFailed;
    Utf8Checker checker;
    (void)read_chunks(fd, [&](std::string_view piece) {
        piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), length)));
        length -= piece.size();
        if (!checker.feed(piece)) return false;
        return entry.write(piece) && length > 0;
    });
    return entry.finish();
}

bool can_append_log(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
    return st.st_size <= kLogAppendLimit;
}

bool open_log_for_append(const std::string& path) {
    return opens(path, O_WRONLY | O_APPEND);
}

bool recreate_log_file(const std::string& path) {
    return opens(path, O_WRONLY | O_CREAT | O_TRUNC);
}

void append_log_entry(const std::string& path, std::string_view text) {
    (void)append_text(path, text);
}

std::string current_timestamp() {
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return std::string();
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

}  // namespace kp
