#include "reaper_children.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kp {
namespace {

// Decimal digits of a number at `out` (room for 10), returning the end.
char* put_decimal(char* out, unsigned value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 10);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// The number `text` spells with digits only (no more than 10 of them); -1 otherwise.
pid_t whole_number(const char* text) {
    unsigned long value = 0;
    int digits = 0;
    for (; *text != '\0'; ++text, ++digits) {
        if (*text < '0' || *text > '9' || digits == 10) return -1;
        value = value * 10 + static_cast<unsigned long>(*text - '0');
    }
    return digits > 0 && value <= 0x7fffffff ? static_cast<pid_t>(value) : -1;
}

// Feeds each run of digits in the file open on `fd` to `visit`; false on a read error.
bool visit_numbers(int fd, pid_t command, bool& found, ChildVisitor visit, void* context) {
    char buffer[4096];
    unsigned long value = 0;
    bool in_number = false;
    auto take = [&] {
        if (!in_number) return;
        const auto pid = static_cast<pid_t>(value);
        if (pid == command) found = true;
        visit(context, pid);
        value = 0;
        in_number = false;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9' && value < 0x7fffffffUL) {
                value = value * 10 + static_cast<unsigned long>(c - '0');
                in_number = true;
            } else {
                take();
            }
        }
    }
    take();
    return true;
}

bool from_list(const char* path, pid_t command, ChildVisitor visit, void* context) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    const bool read = visit_numbers(fd, command, found, visit, context);
    ::close(fd);
    return read && found;
}

// The parent in /proc/<pid>/stat ("pid (name) S ppid ..."; the name may hold anything); -1 when
// it cannot be read.
pid_t parent_in_proc(const char* pid) {
    char path[32] = "/proc/";
    char* end = path + 6;
    const size_t length = ::strnlen(pid, 11);
    if (length > 10) return -1;
    std::memcpy(end, pid, length);
    std::memcpy(end + length, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    ssize_t n = 0;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* paren = nullptr;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c == ')') paren = c;
    // ") S ppid "
    if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0' || paren[3] != ' ') return -1;
    char parent[12] = {};
    const char* digits = paren + 4;
    for (size_t i = 0; i < 11 && digits[i] >= '0' && digits[i] <= '9'; ++i) parent[i] = digits[i];
    return whole_number(parent);
}

// True unless /proc/self/status names more than one process id (its NSpid line counts them from
// the namespace /proc belongs to down to the process's own); kernels before 4.1 have no such line.
// Read in pieces: the line comes after the supplementary groups, which can be many.
bool one_process_id() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char kKey[] = "NSpid:";
    constexpr size_t kKeyLength = sizeof kKey - 1;
    size_t matched = 0;      // characters of the key matched at the start of this line
    bool at_start = true;    // the line's characters so far match the key
    bool in_line = false;    // within the NSpid line, after the key
    bool in_number = false;
    int numbers = 0;
    bool read_error = false;
    char buffer[1024];
    for (bool done = false; !done;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            read_error = n < 0;
            break;
        }
        for (ssize_t i = 0; i < n && !done; ++i) {
            const char c = buffer[i];
            if (in_line) {
                if (c == '\n') {
                    done = true;
                    break;
                }
                const bool digit = c >= '0' && c <= '9';
                if (digit && !in_number) ++numbers;
                in_number = digit;
            } else if (c == '\n') {
                matched = 0;
                at_start = true;
            } else if (at_start && c == kKey[matched]) {
                in_line = ++matched == kKeyLength;
            } else {
                at_start = false;
            }
        }
    }
    ::close(fd);
    if (read_error) return false;
    return !in_line || numbers == 1;
}

// Deeper chains of parents than this are not followed.
constexpr int kMostGenerations = 4096;

// Linux's directory records as getdents64 returns them: inode (8 bytes), offset (8), record
// length (2), type (1), then the name with its NUL.
constexpr size_t kRecordLengthAt = 16;
constexpr size_t kNameAt = 19;

}  // namespace

bool scan_for_children(pid_t self, pid_t command, ChildVisitor visit, void* context) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char records[8192];
    bool found = false;
    bool read = true;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, records, sizeof records);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            read = n == 0;
            break;
        }
        for (long at = 0; at + static_cast<long>(kNameAt) < n;) {
            unsigned short length = 0;
            std::memcpy(&length, records + at + kRecordLengthAt, sizeof length);
            if (length == 0) break;
            const char* name = records + at + kNameAt;
            at += length;
            const pid_t pid = whole_number(name);
            if (pid <= 0 || parent_in_proc(name) != self) continue;
            if (pid == command) found = true;
            visit(context, pid);
        }
    }
    ::close(dir);
    return read && found;
}

bool proc_is_own_namespace() {
    char target[16];
    const ssize_t n = ::readlink("/proc/self", target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return whole_number(target) == ::getpid() && one_process_id();
}

Kinship kinship(pid_t pid, pid_t ancestor) {
    // A process of the chain that ends meanwhile hands what it had started to the nearest
    // subreaper above it or to init: read again, the chain tells where the process is now.
    for (int attempt = 0; attempt < 3; ++attempt) {
        pid_t at = pid;
        bool broken = false;
        for (int step = 0; step < kMostGenerations && !broken; ++step) {
            if (at == ancestor) return Kinship::Below;
            // Above the top of the chain (init, the kernel's threads, or a parent in a pid
            // namespace further out, all of which tell 0).
            if (at <= 0) return Kinship::Outside;
            char digits[12] = {};
            *put_decimal(digits, static_cast<unsigned>(at)) = '\0';
            const pid_t parent = parent_in_proc(digits);
            if (parent < 0 && at == pid) return Kinship::Unknown;
            broken = parent < 0;
            at = parent;
        }
        if (!broken) return Kinship::Unknown;
    }
    return Kinship::Unknown;
}

bool look_at_children(pid_t self, pid_t command, ChildVisitor visit, void* context) {
    if (from_list("/proc/thread-self/children", command, visit, context)) return true;
    // Before /proc/thread-self (Linux 3.17); the reaper has one thread, its id its pid.
    char path[48] = "/proc/self/task/";
    char* end = put_decimal(path + 16, static_cast<unsigned>(self));
    std::memcpy(end, "/children", 10);
    if (from_list(path, command, visit, context)) return true;
    return scan_for_children(self, command, visit, context);
}

}  // namespace kp
