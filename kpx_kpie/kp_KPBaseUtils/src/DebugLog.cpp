#include "DebugLog.h"

#include "DebugLog_testing.h"
#include "fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace {

// O_NONBLOCK: opening a FIFO write-only would otherwise wait for a reader for ever.
// O_NOCTTY: a terminal planted under the name must not become the controlling terminal.
constexpr int kOwnFileFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                              O_NONBLOCK | O_NOCTTY;

std::string time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[80] = {};
    if (::localtime_r(&now, &local) == nullptr) return std::string();
    return std::string(buf, std::strftime(buf, sizeof buf, "[%Y-%m-%dT%H:%M:%S] ", &local));
}

std::string format_line(std::string_view source_file, int line, std::string_view message) {
    std::ostringstream out;
    out << time_stamp() << ": " << std::setw(25) << GetFileBaseName(source_file) << ':'
        << std::setw(5) << line << ": " << message << '\n';
    return out.str();
}

}  // namespace

int OpenOwnFileForWriting(const std::string& name) {
    int fd = ::open(name.c_str(), kOwnFileFlags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

DebugLog& DebugLog::Instance() {
    // Never destroyed: components may still write from their own static destructors.
    static DebugLog* instance = new DebugLog();
    return *instance;
}

int DebugLog::Open(const std::string& file_name) {
    if (enabled_) return 1;
    file_name_ = file_name;
    fd_ = OpenOwnFileForWriting(file_name_);
    enabled_ = fd_ >= 0;
    write_failed_ = false;
    return 0;
}

bool DebugLog::Close() {
    if (fd_ < 0) return true;
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    enabled_ = false;
    return closed && !write_failed_;
}

void DebugLog::Write(std::string_view source_file, int line, std::string_view message) {
    if (!enabled_) return;
    // Write errors are remembered for Close and otherwise ignored: a diagnostic log must never
    // fail its caller.
    if (!kp::write_all(fd_, format_line(source_file, line, message))) write_failed_ = true;
}

std::string GetFileBaseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool CreateDebugLogMarker() {
    int fd = OpenOwnFileForWriting(kDebugLogMarkerName);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void ResetDebugLogForTesting() {
    DebugLog& log = DebugLog::Instance();
    (void)log.Close();
    log.file_name_ = "debug.log";
    log.write_failed_ = false;
}
