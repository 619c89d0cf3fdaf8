/*
 * Keeps one process-wide logger: an internal log that gets every line, and a user log that gets
 * only the levels echoed() lets through. Initialize opens both streams under the shared log mutex
 * and stores the configuration. KVTLogWrite formats a line with name, level, date, time, function,
 * file and line number while holding the same mutex. Nothing is written until both streams are
 * open, so Initialize must run first with a nonzero user level. CloseLogFiles and the testing
 * reset close the streams.
 */
#include "KVTLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "DebugLog.h"
#include "KVTLog_testing.h"

namespace {

// Indexed by level number, so NONE is 0 and DEBUG is 6. A level outside 0..6 is printed as its
// number.
constexpr const char* kLevelNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
constexpr int kLevelCount = static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0]);

struct LoggerState {
    KVTLogConfig config;
    FILE* internal_log = nullptr;
    FILE* user_log = nullptr;  // may be stderr
};

// Never destroyed: static destructors elsewhere may still write.
LoggerState& state() {
    static LoggerState* s = new LoggerState();
    return *s;
}

class LogLock {
public:
    LogLock() { KVTMutexLock(GetLogMutex()); }
    ~LogLock() { KVTMutexUnlock(GetLogMutex()); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

// The logs land in the current folder and the process runs as root: never through a link,
// never blocking on a FIFO, regular files only, close-on-exec.
FILE* open_for_append(const std::string& path) {
    int fd =
        ::open(path.c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (FILE* f = ::fdopen(fd, "a+")) return f;
    }
    if (fd >= 0) ::close(fd);
    return nullptr;
}

FILE* open_for_writing(const std::string& path) {
    int fd = OpenOwnFileForWriting(path);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) ::close(fd);
    return f;
}

// Opens `file` into `stream` unless it is open already; false (with a line on standard error)
// when the open fails.
bool open_log(const KVTFile& file, FILE*& stream) {
    // A stream left open by an earlier Initialize is kept, so calling again with another file name
    // does not switch files.
    if (stream != nullptr) return true;
    const std::string path = file.GetPath().ToUTF8String();
    // An empty path, or one holding a NUL, leaves stream null and reaches the error line below.
    if (!path.empty() && path.find('\0') == std::string::npos) {
        stream = file.Exists() ? open_for_append(path) : open_for_writing(path);
    }
    if (stream != nullptr) return true;
    std::fprintf(stderr, "Error in %s opening user log file: %s\n", "Initialize", path.c_str());
    return false;
}

void close_stream(FILE*& stream) {
    // stderr is never closed, only forgotten.
    if (stream != nullptr && stream != stderr) std::fclose(stream);
    stream = nullptr;
}

bool valid_level(int level) {
    return level >= 0 && level < kLevelCount;
}

// U selects what is echoed: levels up to U, but TRACE (5) only when U is 5, and with U = 5 only
// TRACE.
bool echoed(int level, int user_level) {
    // With U = 3, levels 0 to 3 pass. With U = 6, levels 0 to 4 and 6 pass but not 5. U = 0 echoes
    // nothing.
    return valid_level(level) && user_level != 0 && level <= user_level &&
           (user_level == KVT_LOG_TRACE) == (level == KVT_LOG_TRACE);
}

struct Entry {
    std::string name, level, date, time, function, file;
    int line = 0;
    std::string message;
    bool add_line_feed = true;
};

__attribute__((format(printf, 1, 0))) std::string format_message(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    // vsnprintf with a null buffer returns the length needed. The list is copied because a va_list
    // can be consumed only once. A negative result or an empty text yields an empty message.
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0) return std::string();
    // One extra byte holds the terminator that vsnprintf writes; the resize then drops it.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

Entry make_entry(const KVTString& function, const KVTString& file, int line, int level) {
    Entry e;
    e.name = state().config.GetName().ToUTF8String();
    e.level = valid_level(level) ? kLevelNames[level] : std::to_string(level);
    KVTTime now(KVTTime::Now());
    KVTString date, time;
    now.FormatDate(date, true);
    now.FormatTime(time);
    e.date = date.ToUTF8String();
    e.time = time.ToUTF8String();
    e.function = function.ToUTF8String();
    e.file = file.ToUTF8String();
    e.line = line;
    return e;
}

void finish_line(FILE* stream, const Entry& e) {
    std::fwrite(e.message.data(), 1, e.message.size(), stream);
    if (e.add_line_feed) std::fputc('\n', stream);
    std::fflush(stream);
}

void write_internal(FILE* stream, const Entry& e) {
    // The fixed widths (level 5, function 40, file 30) keep short values in columns; longer values
    // push the rest right.
    std::fprintf(stream, "%s %-5s : %s %s %-40s() %-30s:%3d ", e.name.c_str(), e.level.c_str(),
                 e.date.c_str(), e.time.c_str(), e.function.c_str(), e.file.c_str(), e.line);
    finish_line(stream, e);
}

void write_user(FILE* stream, const Entry& e) {
    // Same layout as the internal line, except that the line number is not padded to width 3.
    std::fprintf(stream, "%s %-5s : %s %s %-40s() %-30s:%d ", e.name.c_str(), e.level.c_str(),
                 e.date.c_str(), e.time.c_str(), e.function.c_str(), e.file.c_str(), e.line);
    finish_line(stream, e);
}

}  // namespace

bool KVTLogConfig::SetName(const KVTString& name) {
    name_ = name;
    return true;
}

bool KVTLogConfig::SetInternalLogLevel(int level) {
    internal_log_level_ = level;
    return true;
}

bool KVTLogConfig::SetUserLogLevel(int level) {
    user_log_level_ = level;
    return true;
}

bool KVTLogConfig::SetUserLogFile(const KVTFile& file) {
    user_log_file_ = file;
    return true;
}

bool KVTLogConfig::SetInternalLogFile(const KVTFile& file) {
    internal_log_file_ = file;
    return true;
}

// Created once on first use, safely even with concurrent first calls, and never freed, so it stays
// usable during static destruction.
KVTMutex* GetLogMutex() {
    static KVTMutex* mutex = [] {
        auto* m = new KVTMutex;
        KVTMutexInit(m);
        return m;
    }();
    return mutex;
}

bool Initialize(const KVTLogConfig& config) {
    LogLock lock;
    LoggerState& s = state();
    bool ok = open_log(config.GetInternalLogFile(), s.internal_log);
    if (config.GetUserLogLevel() != 0) ok = open_log(config.GetUserLogFile(), s.user_log) && ok;
    // The config is stored even when an open failed.
    s.config = config;
    return ok;
}

void KVTLogWrite(const KVTString& function, const KVTString& file, int line, int level,
                 const char* format, ...) {
    LogLock lock;
    LoggerState& s = state();
    if (s.internal_log == nullptr || s.user_log == nullptr || format == nullptr) return;
    Entry e = make_entry(function, file, line, level);
    va_list args;
    va_start(args, format);
    e.message = format_message(format, args);
    va_end(args);
    const std::string_view f(format);
    // A format that already ends in a newline gets no second one; an empty format gets one.
    e.add_line_feed = f.empty() || f.back() != '\n';
    write_internal(s.internal_log, e);
    if (!echoed(level, s.config.GetUserLogLevel())) return;
    if (level == KVT_LOG_TRACE && s.user_log != stderr) {
        // From the first echoed TRACE line on, the user log is standard error for good.
        std::fclose(s.user_log);
        s.user_log = stderr;
    }
    write_user(s.user_log, e);
}

bool CloseLogFiles() {
    LogLock lock;
    LoggerState& s = state();
    // A user log switched to stderr stays set, so a later Initialize keeps echoing to stderr
    // instead of reopening the file.
    if (s.user_log != stderr) close_stream(s.user_log);
    close_stream(s.internal_log);
    return true;
}

void ResetLevelledLoggerForTesting() {
    LogLock lock;
    LoggerState& s = state();
    // Unlike CloseLogFiles, this also clears a stderr user log and resets the configuration, so
    // the next Initialize starts from scratch.
    close_stream(s.user_log);
    close_stream(s.internal_log);
    s.config = KVTLogConfig();
}
