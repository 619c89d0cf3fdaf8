#include "kp_cmd_execute.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "job_control.h"
#include "text.h"

extern char** environ;

namespace kp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// UTF-8 forms of every character with the White_Space property. None starts with a
// continuation byte, so matching them byte by byte splits exactly as a strict decoder would,
// ill-formed bytes staying in their word.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

size_t white_space_at(std::string_view text) {
    for (std::string_view w : kWhiteSpace) {
        if (text.starts_with(w)) return w.size();
    }
    return 0;
}

// ---- what the child gets, all built before fork -------------------------------------------

struct ChildPlan {
    std::string folder;
    std::vector<std::string> words;  // words[0] is "./" + the first word
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::vector<std::string> plug_in_environment() {
    constexpr std::string_view kName = "LD_LIBRARY_PATH=";
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with(kName)) env.emplace_back(entry);
    }
    env.emplace_back("LD_LIBRARY_PATH=.");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The controlling terminal as this process reaches it: the first of its standard descriptors
// that is one; -1 without a terminal.
int terminal_fd() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(fd) == 1) return fd;
    return -1;
}

// True when this process's group is the terminal's foreground group.
bool owns_terminal() {
    const int fd = terminal_fd();
    return fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp();
}

// tcsetpgrp and tcsetattr from a background group raise SIGTTOU, which would stop this process;
// blocked, the call goes through.
class TtouBlocked {
public:
    TtouBlocked() {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &old_);
    }
    ~TtouBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    TtouBlocked(const TtouBlocked&) = delete;
    TtouBlocked& operator=(const TtouBlocked&) = delete;

private:
    sigset_t old_;
};

void hand_terminal_to(int fd, pid_t group) {
    TtouBlocked blocked;
    ::tcsetpgrp(fd, group);
}

// At once, not after pending output: a terminal held up by flow control must not hold the run.
void set_terminal_modes(int fd, const termios& modes) {
    TtouBlocked blocked;
    ::tcsetattr(fd, TCSANOW, &modes);
}

// ---- the child, between fork and exec: async-signal-safe calls only ------------------------

[[noreturn]] void report_and_exit(int report_fd) {
    int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

void mark_descriptors_close_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
    for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Entered with every signal blocked (the parent blocked them around fork). `parent` is the
// package's pid as it was before the fork.
[[noreturn]] void run_child(const ChildPlan& plan, int out_fd, int err_fd, int report_fd,
                            pid_t parent) {
    ::setpgid(0, 0);
    // A package killed with SIGKILL cannot end its command; the kernel does, so that no flasher
    // goes on unsupervised once the lock is gone. The signal follows the thread that forked, and
    // that thread waits for the command until it has been reaped.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report_and_exit(report_fd);
    if (::getppid() != parent) report_and_exit(report_fd);
    // This process began as a copy of the package at the fork: a signal that ended the package
    // before it, on whichever thread it was handled, is seen here, and the command is not started.
    if (interrupting_signal() != 0) {
        errno = EINTR;
        report_and_exit(report_fd);
    }
    // A suspend key typed before the setpgid above reached this process in the package's group
    // and waits here, blocked. Let through, it would stop this process before the exec, in a
    // group nobody continues, while the package waits for the exec's report for ever. The package
    // got the key too and passes it on to the command once it runs: dropped here (an ignored
    // signal that is pending is discarded).
    struct sigaction drop {};
    drop.sa_handler = SIG_IGN;
    sigemptyset(&drop.sa_mask);
    ::sigaction(SIGTSTP, &drop, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
    // Out of the way of 0, 1 and 2, whatever this process had open there.
    const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) report_and_exit(report_fd);
    report_fd = moved;
    out_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    err_fd = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 0 || err_fd < 0) report_and_exit(report_fd);
    if (::chdir(plan.folder.c_str()) != 0) report_and_exit(report_fd);
    if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0)
        report_and_exit(report_fd);
    mark_descriptors_close_on_exec();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    report_and_exit(report_fd);
}

// ---- the parent -------------------------------------------------------------------------

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return true;
}

Clock::time_point saturating_deadline(Clock::time_point start, Clock::duration span) {
    if (span >= Clock::time_point::max() - start) return Clock::time_point::max();
    return start + span;
}

Clock::duration seconds_span(uint64_t seconds) {
    using Sec = std::chrono::duration<int64_t>;
    const auto most = std::chrono::duration_cast<Sec>(Clock::duration::max()).count();
    if (seconds >= static_cast<uint64_t>(most)) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(Sec(static_cast<int64_t>(seconds)));
}

// Milliseconds until the deadline for poll, rounded up so that the deadline has passed when poll
// returns empty-handed; -1 (no limit) for the saturated deadline.
int poll_timeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Everything the child writes to its standard output and error, read while it runs (a full
// pipe must not hold it up) and kept up to kMaxCapturedBytes a stream, the rest dropped; what is
// kept goes to files in the run's folder as it comes (captured_stream.h). The only place that
// handles the command's output.
class CapturedOutput {
public:
    CapturedOutput(UniqueFd out, UniqueFd err, const std::string& folder)
        : out_(std::move(out), folder), err_(std::move(err), folder) {}

    // Adds a poll entry for each stream still open.
    void add_to(std::vector<pollfd>& fds) const {
        for (const Stream* s : {&out_, &err_})
            if (s->open()) fds.push_back({s->fd.get(), POLLIN, 0});
    }

    // Reads what is there now on the stream that `ready` names, when it is one of them.
    void read_ready(const pollfd& ready) {
        if (ready.revents == 0) return;
        for (Stream* s : {&out_, &err_})
            if (s->open() && s->fd.get() == ready.fd) read_some(*s);
    }

    // Reads until both pipes reach end of file or the grace runs out (a process the child left
    // behind may hold them open for ever), then closes them.
    void drain(milliseconds grace) {
        const auto deadline = saturating_deadline(Clock::now(), grace);
        while (out_.open() || err_.open()) {
            std::vector<pollfd> fds;
            add_to(fds);
            const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            for (const pollfd& p : fds) read_ready(p);
        }
        out_.fd.reset();
        err_.fd.reset();
    }

    bool failed() const { return out_.failed || err_.failed; }
    CapturedStream take_stdout() { return out_.bytes.take(); }
    CapturedStream take_stderr() { return err_.bytes.take(); }

private:
    struct Stream {
        Stream(UniqueFd pipe, const std::string& folder) : fd(std::move(pipe)), bytes(folder) {}
        UniqueFd fd;
        StreamCapture bytes;
        bool failed = false;
        bool open() const { return fd.valid(); }
    };

    // Reads what is there now; closes the stream at end of file or on an error.
    void read_some(Stream& s) {
        for (;;) {
            const ssize_t n = ::read(s.fd.get(), buffer_.get(), kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                if (n < 0) s.failed = true;
                s.fd.reset();
                return;
            }
            s.bytes.append(std::string_view(buffer_.get(), static_cast<size_t>(n)));
            return;
        }
    }

    static constexpr size_t kChunk = 64 * 1024;
    Stream out_;
    Stream err_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kChunk);
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Without a process descriptor or a signal pipe (an old kernel, too many runs at once) the wait
// wakes up now and then to look.
constexpr int kPollWithoutWakeMs = 10;
// Members of the command's group that are not the package's children end without a SIGCHLD:
// while the wait is for the command's processes, it looks this often.
constexpr int kGroupPollMs = 20;
// How long the processes of a command killed at its time-out are waited for (one stuck in the
// kernel may take a moment to go); past it the run goes on and reports the time-out.
constexpr milliseconds kKilledGroupGrace{5000};

// ---- the command's processes ------------------------------------------------------------

// For the whole run of a command the package is a child subreaper: whatever the command's
// processes leave behind when they die is re-parented to the package rather than to init,
// whether it stayed in the command's process group or left it (a flasher started with `setsid`,
// `set -m` or a setpgid of its own, to keep the terminal's keys away). It has to be one from the
// start: a process orphaned while the package was none went to init and could never be found
// again (`setsid -f` orphans its program at once, while the command still runs).
//
// On the roads that end a command before its own end (a signal that ends the package, the
// time-out) the runner waits until no process of the command is left: its group, and every
// process of it that came to the package, found in the package's lists of children
// (/proc/self/task/*/children) and reaped by its pid, never with waitpid(-1), which could steal
// the status of a child another part of the package waits for. Every process the command started
// is either in its group, or a child of the package, or below one of them, so once all of these
// are gone nothing of the command is left; the lock and work folder outlive them all.
//
// When the command ends by itself, the package stops being a subreaper and waits for nothing it
// left running: what came to the package meanwhile (a daemon, an orphan holding the output pipes)
// stays its child, is never waited for, and becomes a zombie of the package only if it ends
// before the package does (whoever reaps the package's orphans reaps it then). A later command's
// run knows such children from before its start and never takes them for its own.
class Subreaper {
public:
    void acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ > 0) return;
        int already = 0;
        was_ = ::prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0) == 0 && already != 0;
        if (!was_) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ > 0 || was_) return;
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }

private:
    std::mutex mutex_;
    int users_ = 0;
    bool was_ = false;
};

Subreaper& subreaper() {
    static Subreaper instance;
    return instance;
}

class SubreaperScope {
public:
    SubreaperScope() { subreaper().acquire(); }
    ~SubreaperScope() { subreaper().release(); }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// The commands the runs of this process have started and not yet reaped, each with its run's
// number: one run never takes another run's command for a process of its own. The mutex is held
// from before a fork until the new command is listed, and while a run looks at the package's
// children, so that no look sees a command that is not listed yet.
struct RunningCommands {
    std::mutex mutex;
    std::vector<std::pair<pid_t, uint64_t>> commands;

    bool has(pid_t pid) const {
        return std::any_of(commands.begin(), commands.end(),
                           [pid](const auto& c) { return c.first == pid; });
    }
    void forget(pid_t pid, uint64_t run) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(commands, std::pair<pid_t, uint64_t>(pid, run));
    }
};

RunningCommands& running_commands() {
    static RunningCommands instance;
    return instance;
}

uint64_t new_run_number() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// The package's children from the lists of all its threads (a child is listed under the thread
// that forked it, an orphan under the thread the kernel gave it to); nullopt when no list can be
// read (a kernel built without them).
std::optional<std::vector<pid_t>> package_children() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    std::vector<pid_t> children;
    bool listed = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        UniqueFd list =
            open_for_reading(std::string("/proc/self/task/") + entry->d_name + "/children");
        if (!list.valid()) continue;
        // One read takes the whole list where it can: the kernel builds it afresh for each.
        std::string text;
        if (read_chunks(list.get(), [&text](std::string_view piece) {
                text += piece;
                return true;
            }) != 0)
            continue;
        listed = true;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find(' ', at), text.size());
            if (auto pid = parse_unsigned<uint32_t>(std::string_view(text).substr(at, end - at)))
                children.push_back(static_cast<pid_t>(*pid));
            at = end + 1;
        }
    }
    ::closedir(tasks);
    if (!listed) return std::nullopt;
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

// Which of the package's children are processes of one command (the command itself aside):
// those that were not children already before it started (daemons of earlier commands), are
// not in the package's own process group (where everything the package starts elsewhere stays)
// and are not another run's command. Processes that two commands running at once left behind
// cannot be told apart: a run that is ending waits for those of the other too.
class CommandProcesses {
public:
    // Before the command is started. Without lists of children only the command's group is
    // known.
    void note_children_before() {
        std::optional<std::vector<pid_t>> before = package_children();
        if (!before) return;
        before_ = std::move(*before);
        listed_ = true;
    }

    std::vector<pid_t> left_with_package(pid_t command) const {
        std::vector<pid_t> found;
        if (!listed_) return found;
        RunningCommands& running = running_commands();
        std::lock_guard<std::mutex> lock(running.mutex);
        std::optional<std::vector<pid_t>> now = package_children();
        if (!now) return found;
        const pid_t own_group = ::getpgrp();
        for (pid_t pid : *now) {
            if (pid == command || std::binary_search(before_.begin(), before_.end(), pid)) continue;
            if (running.has(pid)) continue;
            const pid_t group = ::getpgid(pid);
            if (group >= 0 && group != own_group) found.push_back(pid);
        }
        return found;
    }

private:
    std::vector<pid_t> before_;  // sorted
    bool listed_ = false;
};

// A key typed on the package's terminal reaches the package only while the package's group holds
// the terminal. The command gets the terminal when it needs it only when such a key can no
// longer be missed: the key would not end the package (the interactive road, where Ctrl-C is
// meant for the command), or the package is ending already.
bool may_hand_terminal() {
    return !JobSignals::ends_package(SIGINT) || interrupting_signal() != 0;
}

// One started child until it has been reaped (and, on an ending road, every other process of the
// command): its output, the signals relayed to its group, its stops, its time-out, the terminal.
class ChildRun {
public:
    ChildRun(pid_t pid, uint64_t run, Pipe& out, Pipe& err, const std::string& folder,
             JobSignals& signals, const CommandProcesses& processes, Clock::time_point deadline)
        : pid_(pid),
          run_(run),
          pidfd_(open_pidfd(pid)),
          output_(std::move(out.read), std::move(err.read), folder),
          signals_(signals),
          processes_(processes),
          deadline_(deadline) {}

    // Reaped by now (or lost to whoever reaped it): no longer one of the running commands.
    ~ChildRun() { running_commands().forget(pid_, run_); }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // True when the command ended before the deadline (and, when the package is ending, every
    // other process of the command with it); false when the deadline passed.
    bool wait() {
        for (;;) {
            relay_new_signals();
            take_news();
            if (reap_failed_) return true;
            if (reaped_ && (interrupting_signal() == 0 || job_gone(0))) return true;
            if (stopped_ && !left_stopped_) {
                follow_stop();
                continue;
            }
            if (Clock::now() >= deadline_) return false;
            if (!wait_for_news()) return false;
        }
    }

    // At the deadline: the command's group and every process of it that came to the package are
    // killed, the command reaped, and the rest waited for (and killed as it comes to the package)
    // for a short while.
    void end_at_deadline() {
        if (signal_group(SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
        (void)job_gone(SIGKILL);
        while (!reaped_ && !reap_failed_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
            } else if (r < 0 && errno != EINTR) {
                reap_failed_ = true;
            }
        }
        if (!reaped_) return;
        const auto until = saturating_deadline(Clock::now(), kKilledGroupGrace);
        // What a killed process had started comes to the package once it is gone: killed too.
        while (!job_gone(SIGKILL) && Clock::now() < until) {
            pollfd wake{signals_.wake_fd(), POLLIN, 0};
            const int ready = ::poll(&wake, wake.fd >= 0 ? 1 : 0, kGroupPollMs);
            if (ready > 0) signals_.clear_wake();
        }
    }

    // The terminal comes back to the package when the command's group still holds it, with the
    // modes it had when it was handed over if the command was ended by a signal; a command that
    // ended by itself leaves the modes it chose, as under a shell.
    void end_terminal_use() { take_terminal_back(!reaped_ || WIFSIGNALED(status_)); }

    void drain(milliseconds grace) { output_.drain(grace); }

    CmdOutcome outcome(uint32_t code) {
        CmdOutcome result;
        result.code = code;
        if (reap_failed_ || !reaped_ || collect_failed_ || output_.failed()) return result;
        result.stdout = output_.take_stdout();
        result.stderr = output_.take_stderr();
        result.status = status_;
        return result;
    }

private:
    // killpg(1) would be kill(-1), a broadcast: a child that is pid 1 of a new namespace has no
    // group to signal.
    int signal_group(int sig) const {
        if (pid_ > 1) return ::killpg(pid_, sig);
        errno = ESRCH;
        return -1;
    }

    bool group_gone() const { return signal_group(0) != 0 && errno == ESRCH; }

    // True when nothing of the command is left: the command reaped, no member of its group, no
    // process of it among the package's children. Those that ended are reaped (the command only
    // by its own wait); those still there get `sig` when it is not 0.
    bool job_gone(int sig) {
        // Members of the group that came to the package, also where no list of children can be
        // read; not before the command itself has been reaped, whose status this would take.
        // waitpid(-1) would reap any child of the package.
        if (reaped_ && pid_ > 1) {
            for (;;) {
                const pid_t r = ::waitpid(-pid_, nullptr, WNOHANG);
                if (r > 0 || (r < 0 && errno == EINTR)) continue;
                break;
            }
        }
        bool left = false;
        for (pid_t pid : processes_.left_with_package(pid_)) {
            pid_t r = 0;
            do {
                r = ::waitpid(pid, nullptr, WNOHANG);
            } while (r < 0 && errno == EINTR);
            // Reaped now: what it had started came to the package after the list was read, so
            // the list is read again before anything counts as gone.
            if (r > 0) left = true;
            if (r != 0) continue;  // reaped now, or no longer the package's child
            left = true;
            if (sig != 0) (void)::kill(pid, sig);  // a child of the package: its pid is not reused
        }
        return reaped_ && !left && group_gone();
    }

    void relay_new_signals() {
        const std::vector<int> signals = signals_.take_new_signals();
        for (int sig : signals) {
            // In an orphaned group the system drops a terminal's stop for a process that does
            // not catch it: the job cannot be stopped, so the command is not stopped either.
            if (sig == SIGTSTP && !shell_can_resume_package()) continue;
            (void)signal_group(sig);
            if (sig != SIGTSTP) continue;
            // The command has ended (the run waits for what it left): there is no stop of it to
            // follow, while what is left in its group has just been stopped. The package stops
            // with it at once, or the rest would wait stopped behind a running package until the
            // time-out killed it.
            if (reaped_) {
                if (group_gone()) continue;
                take_terminal_back(true);
                stop_with_the_job(false);
                continue;
            }
            // The job was asked to stop: the command's stop (this one, or one that came before)
            // stops the package too.
            stop_asked_ = true;
            if (stopped_) {
                stop_signal_ = SIGTSTP;
                left_stopped_ = false;
            }
        }
        // A command left stopped acts on the signal only once continued, as a shell's `kill`
        // does for a stopped job.
        if (left_stopped_ && interrupting_signal() != 0) continue_command();
    }

    // Takes the news of the command: its end, its stops and continuations.
    void take_news() {
        if (reaped_) return;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED);
            if (r == 0) return;
            if (r < 0) {
                if (errno == EINTR) continue;
                reap_failed_ = true;
                return;
            }
            if (WIFSTOPPED(status)) {
                stopped_ = true;
                left_stopped_ = false;
                stop_signal_ = WSTOPSIG(status);
            } else if (WIFCONTINUED(status)) {
                stopped_ = false;
                left_stopped_ = false;
            } else {
                reaped_ = true;
                status_ = status;
                stopped_ = false;
                left_stopped_ = false;
                if (has_terminal_ && WIFSIGNALED(status))
                    JobSignals::take_terminal_signal(WTERMSIG(status), terminal_hung_up());
                return;
            }
        }
    }

    // Blocks until something may have changed or the deadline; false when the wait failed.
    bool wait_for_news() {
        std::vector<pollfd> fds;
        const bool watch_pidfd = !reaped_ && pidfd_.valid();
        if (watch_pidfd) fds.push_back({pidfd_.get(), POLLIN, 0});
        if (signals_.wake_fd() >= 0) fds.push_back({signals_.wake_fd(), POLLIN, 0});
        output_.add_to(fds);
        int timeout = poll_timeout(deadline_);
        int most = -1;
        if (reaped_) {
            most = kGroupPollMs;
        } else if (!watch_pidfd || signals_.wake_fd() < 0) {
            most = kPollWithoutWakeMs;
        }
        if (most >= 0 && (timeout < 0 || timeout > most)) timeout = most;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            collect_failed_ = true;
            return false;
        }
        for (const pollfd& p : fds) {
            if (p.revents != 0 && p.fd == signals_.wake_fd()) signals_.clear_wake();
            output_.read_ready(p);
        }
        return true;
    }

    // The command stopped.
    // - Stopped for the terminal while the package holds it in the foreground: it gets the
    //   terminal and goes on or, while a key must still reach the package, stays stopped with its
    //   time-out counting.
    // - Stopped by the suspend key while it held the terminal (the key reached its group alone):
    //   where no shell could continue the package, the stop is dropped and the command goes on;
    //   elsewhere the package takes the terminal back and stops its whole job as the key would
    //   have (job_control.h).
    // - Stopped after the package was asked to stop: the package stops too, and both go on
    //   together when the package is continued.
    // - Any other stop leaves the command stopped while its time-out counts: the package cannot
    //   know whether a stop of its job would be seen, and never hangs unseen.
    void follow_stop() {
        const bool for_terminal = stop_signal_ == SIGTTIN || stop_signal_ == SIGTTOU;
        const bool asked = std::exchange(stop_asked_, false);
        if (for_terminal && owns_terminal()) {
            if (!may_hand_terminal()) {
                left_stopped_ = true;
                return;
            }
            give_terminal();
            continue_command();
            return;
        }
        const bool key = !asked && stop_signal_ == SIGTSTP && command_holds_terminal();
        const bool resumable = shell_can_resume_package();
        if (key && !resumable) {
            continue_command();
            return;
        }
        take_terminal_back(true);
        left_stopped_ = true;
        if (key) {
            stop_own_job();
            return;
        }
        if (!asked || !resumable) return;
        stop_with_the_job(for_terminal);
    }

    // The job was asked to stop and what there is of the command has stopped: the package stops
    // too, and once continued gives the terminal back where the command had it and continues the
    // command's group.
    void stop_with_the_job(bool for_terminal) {
        stop_package();
        // Continued: `fg` gave the terminal to the package's group.
        if (owns_terminal() && (has_terminal_ || for_terminal) && may_hand_terminal())
            give_terminal();
        continue_command();
    }

    // SIGSTOP (a SIGTSTP would be dropped in an orphaned group) to this thread, so that it is
    // stopped before the call returns; the time spent stopped is not the command's: its deadline
    // moves by as much.
    void stop_package() {
        const auto before = Clock::now();
        ::pthread_kill(::pthread_self(), SIGSTOP);
        deadline_ = saturating_deadline(deadline_, Clock::now() - before);
    }

    // The suspend key reached the command alone: it goes to the package's own process group as it
    // would have had the package held the terminal, so that every process of the job stops (the
    // package by the relay that follows, the command being stopped already) and the shell that
    // started the job sees it stopped. The one signal the package sends to its own group.
    static void stop_own_job() {
        const pid_t group = ::getpgrp();
        if (group > 1) (void)::killpg(group, SIGTSTP);
    }

    void continue_command() {
        (void)signal_group(SIGCONT);
        stopped_ = false;
        left_stopped_ = false;
    }

    // The terminal goes to the command's group; its modes are kept to be put back.
    void give_terminal() {
        const int fd = terminal_fd();
        if (fd < 0) return;
        terminal_ = fd;
        modes_saved_ = ::tcgetattr(fd, &modes_) == 0;
        hand_terminal_to(fd, pid_);
        has_terminal_ = true;
    }

    bool command_holds_terminal() const {
        return has_terminal_ && terminal_ >= 0 && ::tcgetpgrp(terminal_) == pid_;
    }

    // As a shell does for a job that stopped or was ended by a signal: the modes the terminal had
    // when it was handed over come back (a plug-in killed in raw mode or after `stty -echo` would
    // leave the prompts that follow typed blind), then the terminal itself.
    void take_terminal_back(bool restore_modes) {
        if (!command_holds_terminal()) return;
        if (restore_modes && modes_saved_) set_terminal_modes(terminal_, modes_);
        hand_terminal_to(terminal_, ::getpgrp());
    }

    // A hung-up terminal reads as such on the descriptor the package handed over (it is no
    // terminal any more for isatty).
    bool terminal_hung_up() const {
        if (terminal_ < 0) return false;
        pollfd p{terminal_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
    }

    pid_t pid_;  // the command's process id and group
    uint64_t run_;
    UniqueFd pidfd_;
    CapturedOutput output_;
    JobSignals& signals_;
    const CommandProcesses& processes_;
    Clock::time_point deadline_;
    bool stopped_ = false;       // the command is stopped
    bool left_stopped_ = false;  // and is left so, its time-out counting
    bool stop_asked_ = false;    // a SIGTSTP was relayed since the command's last stop
    int stop_signal_ = 0;
    bool has_terminal_ = false;  // the terminal was handed to the command at least once
    int terminal_ = -1;          // the descriptor it was handed over on
    termios modes_{};
    bool modes_saved_ = false;
    bool reaped_ = false;
    bool reap_failed_ = false;
    bool collect_failed_ = false;
    int status_ = 1;
};

// Forks and execs; returns the child's pid, or -1 when it did not start (then it is reaped).
pid_t start_child(ChildPlan& plan, Pipe& out, Pipe& err, uint64_t run) {
    Pipe report;
    if (!make_pipe(report)) return -1;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // A signal that ends the package and came since the run began is seen here, and nothing is
    // started. Handled on this thread from now on, it waits blocked until the command exists and
    // is then relayed to it; handled on another thread, it is seen by the child (see run_child).
    if (interrupting_signal() != 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    {
        RunningCommands& running = running_commands();
        std::lock_guard<std::mutex> lock(running.mutex);
        pid = ::fork();
        if (pid == 0) run_child(plan, out.write.get(), err.write.get(), report.write.get(), parent);
        if (pid > 0) running.commands.emplace_back(pid, run);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    out.write.reset();
    err.write.reset();
    report.write.reset();
    if (pid < 0) return -1;
    ::setpgid(pid, pid);  // also done by the child; whichever comes first wins the race
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the report pipe closed on exec
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_commands().forget(pid, run);
    return -1;
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view command_line) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < command_line.size();) {
        size_t space = white_space_at(command_line.substr(i));
        if (space == 0) {
            word += command_line[i++];
            continue;
        }
        if (!word.empty()) words.push_back(std::exchange(word, std::string()));
        i += space;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

CmdOutcome run_command_with_timeout(std::string command_line, std::string folder,
                                    uint64_t timeout_seconds, milliseconds drain_grace) {
    ChildPlan plan;
    plan.words = split_command_words(command_line);
    if (plan.words.empty()) return CmdOutcome{};
    plan.words[0].insert(0, "./");
    plan.folder = std::move(folder);
    plan.environment = plug_in_environment();
    plan.argv = pointers(plan.words);
    plan.envp = pointers(plan.environment);

    Pipe out, err;
    if (!make_pipe(out) || !make_pipe(err)) return CmdOutcome{};
    // In place before the child exists: a signal from now on reaches it.
    JobSignals signals;
    SubreaperScope subreaper;
    CommandProcesses processes;
    processes.note_children_before();
    const auto started = Clock::now();
    // Once a signal that ends the package has come, nothing more is started: not started.
    const uint64_t run_number = new_run_number();
    pid_t pid = start_child(plan, out, err, run_number);
    if (pid < 0) return CmdOutcome{};

    ChildRun run(pid, run_number, out, err, plan.folder, signals, processes,
                 saturating_deadline(started, seconds_span(timeout_seconds)));
    const bool ended = run.wait();
    if (!ended) run.end_at_deadline();
    if (interrupting_signal() != 0) note_stop_while_command_ran();
    run.end_terminal_use();
    run.drain(drain_grace);
    return run.outcome(ended ? CMD_FINISHED : CMD_TIMED_OUT);
}

std::optional<int> exit_code_of(int status) {
    if ((status & 0x7f) != 0) return std::nullopt;
    return (status >> 8) & 0xff;
}

namespace {

std::string signal_with_name(int sig) {
    std::string text = std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    return text;
}

}  // namespace

std::string status_text(int status) {
    if (auto code = exit_code_of(status)) return "exit status: " + std::to_string(*code);
    const int low = status & 0x7f;
    if (low != 0x7f) {
        std::string text = "signal: " + signal_with_name(low);
        if ((status & 0x80) != 0) text += " (core dumped)";
        return text;
    }
    if ((status & 0xff) == 0x7f)
        return "stopped (not terminated) by signal: " + signal_with_name((status >> 8) & 0xff);
    if (status == 0xffff) return "continued (WIFCONTINUED)";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
    return "unrecognised wait status: " + std::to_string(status) + " 0x" + hex;
}

}  // namespace kp
