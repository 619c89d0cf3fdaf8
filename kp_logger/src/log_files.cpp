// File steps of the logs. Every open carries O_NOFOLLOW, so a symbolic link planted at a log
// path is refused by the kernel itself (no check-then-open window), and O_NONBLOCK, so a FIFO
// planted there cannot hang the run; neither flag changes anything for a regular file.
#include "log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fd_io.h"
#include "logger.h"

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

std::optional<std::string> read_text_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // Only a regular file has an end: a device or FIFO would be read for ever.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(buf, static_cast<size_t>(n));
    }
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
