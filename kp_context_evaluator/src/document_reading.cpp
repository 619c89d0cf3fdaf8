#include "document_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "logger.h"

namespace kp {
namespace {

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() { ::close(fd_); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

DocumentFile read_open_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {std::nullopt, errno, true};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, EINVAL, true};
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, errno, true};
        if (n == 0) return {std::move(content), 0, true};
        auto count = static_cast<std::size_t>(n);
        if (count > kMaxDocumentBytes - content.size()) return {std::nullopt, EFBIG, true};
        content.append(buffer.data(), count);
    }
}

}  // namespace

DocumentFile read_document_file(const std::string& path) {
    // O_NONBLOCK only matters for a FIFO or device under that name, which is refused unread.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {std::nullopt, errno, false};
    FileCloser closer(fd);
    return read_open_file(fd);
}

void enter_element(std::string& path, std::string_view name) {
    path += '/';
    path += name;
}

void leave_element(std::string& path, std::string_view name) {
    path.resize(path.size() - std::min(path.size(), name.size() + 1));
}

std::string parse_error_line(const xml::Event& error) {
    return "Error: line " + std::to_string(error.line) + ", column " +
           std::to_string(error.column) + ": " + error.text;
}

void log_unknown_attribute(std::string_view name) {
    log_debug("default() " + std::string(name));
}

}  // namespace kp
