/*
 * Records which names get opened inside a folder, using an inotify descriptor that reports only
 * IN_OPEN events. It also keeps a forked child asleep in openat on a FIFO, so a test can see
 * whether anything ever opened that FIFO for reading. OpenWatch drains every queued event on each
 * opened() call. BlockedFifoWriter's constructor returns only after /proc shows the child sleeping
 * in that call, and still_blocked repeats the same /proc check.
 */
#include "open_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "files.h"

namespace kp::test {

OpenWatch::OpenWatch(const std::string& folder)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // If inotify_init1 fails, fd_ is negative and no watch is tried. If the watch fails after a
    // good init, the descriptor is closed before throwing, because the destructor does not run
    // when a constructor throws.
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot watch " + folder);
    }
}

OpenWatch::~OpenWatch() { ::close(fd_); }

std::vector<std::string> OpenWatch::opened() {
    std::vector<std::string> names;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    // The descriptor is non-blocking, so once the queue is empty read returns -1 with EAGAIN and
    // the loop ends instead of waiting.
    for (ssize_t n; (n = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            // The header is copied out rather than read in place, so the code does not depend on
            // the alignment of its offset in the buffer.
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            // An event on the watched folder itself has len 0 and becomes the empty name.
            // Otherwise the name is NUL-terminated within its len bytes.
            names.emplace_back(event.len > 0 ? std::string(name) : std::string());
            // Each record is the 16-byte header plus len name bytes; for example, len 16 moves at
            // on by 32.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return names;
}

namespace {

// The task's state letter and, while it sleeps in a system call, that call's number.
bool asleep_in_openat(pid_t pid) {
    std::string stat;
    std::string syscall;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
    } catch (const std::runtime_error&) {
        return false;
    }
    // The command name in stat sits in parentheses and may itself hold ") ", so the last ") "
    // marks where the state letter starts. S is a sleeping task.
    const size_t end_of_name = stat.rfind(") ");
    return end_of_name != std::string::npos && stat.compare(end_of_name + 2, 1, "S") == 0 &&
           syscall.starts_with(std::to_string(SYS_openat) + " ");
}

void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // waitpid is retried on EINTR, so the killed child is always reaped and no zombie is left.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

BlockedFifoWriter::BlockedFifoWriter(const std::string& path) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        // Opening a FIFO write-only blocks until some reader opens it. The child exits 0 once it
        // gets through, or 1 if the open fails.
        const long fd = ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    // Bounded: a writer that never gets there fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asleep_in_openat(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            end_child(pid_);
            throw std::runtime_error("the writer never waited in open() on " + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

BlockedFifoWriter::~BlockedFifoWriter() { end_child(pid_); }

// Once a reader opens the FIFO the writer is woken and never sleeps in this open again.
bool BlockedFifoWriter::still_blocked() const { return asleep_in_openat(pid_); }

}  // namespace kp::test
