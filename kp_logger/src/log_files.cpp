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

AppendResult append_file_entry(const std::string& path, int fd, uint64_t length) {
    UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | kOpenFlags));
    if (!log.valid()) return AppendResult::OpenFailed;
    Utf8Checker checker;
    bool written = true;
    (void)read_chunks(fd, [&](std::string_view piece) {
        piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), length)));
        length -= piece.size();
        if (!checker.feed(piece)) return false;
        written = write_all(log.get(), piece);
        return written && length > 0;
    });
    if (!written || !write_all(log.get(), "\n\n")) return AppendResult::WriteFailed;
    return AppendResult::Written;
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
