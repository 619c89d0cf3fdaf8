#include "process_io.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <string_view>

#include "fd_io.h"
#include "stop_latch.h"

extern char** environ;

namespace kp::process {
namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000L;

// Null-terminated pointers to the texts, as exec wants them; the texts must outlive them.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// An ignored signal stays ignored across exec, and a blocked one stays blocked. This process
// ignores SIGPIPE, so a child would otherwise go on writing into a pipe nobody reads.
class ChildAttributes {
public:
    ChildAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &pipe_only);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~ChildAttributes() { posix_spawnattr_destroy(&attr_); }
    ChildAttributes(const ChildAttributes&) = delete;
    ChildAttributes& operator=(const ChildAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The child's pid, or -1 with errno when it did not start.
pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
            char* const* environment) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args = c_strings(argv);
    ChildAttributes attributes;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], actions, attributes.get(), args.data(), environment);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// The package's environment with the child's own values put over it.
std::vector<std::string> child_environment(const ChildStart& child) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(child.environment.begin(), child.environment.end(),
                                    [&](const auto& kv) { return kv.first == name; });
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : child.environment) entries.push_back(name + "=" + value);
    return entries;
}

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// `base` + `span`, saturating at the largest time.
timespec later(timespec base, const timespec& span) {
    constexpr time_t kLargest = std::numeric_limits<time_t>::max();
    if (span.tv_sec > kLargest - base.tv_sec - 1) return {kLargest, 0};
    base.tv_sec += span.tv_sec;
    base.tv_nsec += span.tv_nsec;
    if (base.tv_nsec >= kNanosecondsPerSecond) {
        ++base.tv_sec;
        base.tv_nsec -= kNanosecondsPerSecond;
    }
    return base;
}

// What is left until `deadline`; zero once it has passed.
timespec left_until(const timespec& deadline) {
    const timespec now = monotonic_now();
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        return {0, 0};
    }
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        --left.tv_sec;
        left.tv_nsec += kNanosecondsPerSecond;
    }
    return left;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, nullptr, environ);
    if (pid < 0) return -1;
    return wait(pid);
}

ShellOutput run_capturing(const std::vector<std::string>& argv, size_t limit, bool quiet) {
    ShellOutput result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return result;
    UniqueFd read_end(ends[0]);
    pid_t pid = -1;
    {
        // Only the child may keep the writing end: the reading below ends when the child is done.
        UniqueFd write_end(ends[1]);
        FileActions actions;
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
        if (quiet) {
            posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY,
                                             0);
        }
        pid = spawn(argv, actions.get(), environ);
    }
    if (pid < 0) return result;
    // Read to the end so the child never blocks on a full pipe; keep only up to `limit`.
    read_chunks(read_end.get(), [&](std::string_view chunk) {
        const size_t room = limit - std::min(limit, result.output.size());
        result.output.append(chunk.substr(0, room));
        return true;
    });
    read_end.reset();
    result.status = wait(pid);
    return result;
}

int start(const ChildStart& child) {
    std::vector<std::string> env_text = child_environment(child);
    std::vector<char*> env = c_strings(env_text);
    FileActions actions;
    if (child.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), child.stdin_fd, STDIN_FILENO);
    }
    if (child.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(actions.get(), child.stdout_fd, STDOUT_FILENO);
    }
    return spawn(child.argv, actions.get(), env.data());
}

int wait(int pid) {
    // waitpid of 0 or below would reap some other child of this process.
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// ppoll, not select: a descriptor above FD_SETSIZE must not overflow an fd_set. ppoll is never
// restarted after a signal handler, whatever its flags; the wait goes on for the time left.
int poll_readable(int fd, const timespec& limit, short& revents) {
    const timespec deadline = later(monotonic_now(), limit);
    pollfd p{fd, POLLIN, 0};
    timespec left = limit;
    int rc = 0;
    while ((rc = ::ppoll(&p, 1, &left, nullptr)) < 0 && errno == EINTR) left = left_until(deadline);
    revents = rc > 0 ? p.revents : 0;
    return rc;
}

int poll_readable_unless_stopped(int fd, const timespec& limit, short& revents) {
    const timespec deadline = later(monotonic_now(), limit);
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    timespec left = limit;
    revents = 0;
    for (;;) {
        if (stop_requested()) {
            errno = EINTR;
            return -1;
        }
        p[0].revents = 0;
        const int rc = ::ppoll(p, count, &left, nullptr);
        if (rc < 0 && errno != EINTR) return rc;
        if (rc > 0 && p[0].revents != 0) {
            revents = p[0].revents;
            return 1;
        }
        if (rc == 0) return 0;
        // A signal, or the stop pipe: the latch decides, the wait goes on for the time left.
        left = left_until(deadline);
    }
}

}  // namespace kp::process
