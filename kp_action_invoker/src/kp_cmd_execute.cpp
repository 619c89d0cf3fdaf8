#include "kp_cmd_execute.h"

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
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "job_control.h"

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

// tcsetpgrp from a background group raises SIGTTOU, which would stop this process.
void hand_terminal_to(pid_t group) {
    const int fd = terminal_fd();
    if (fd < 0) return;
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(fd, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
// while the wait is for the group, it looks this often.
constexpr int kGroupPollMs = 20;
// How long the members of a group killed at its time-out are waited for (one stuck in the
// kernel may take a moment to go); past it the run goes on and reports the time-out.
constexpr milliseconds kKilledGroupGrace{5000};

// On the roads that end a command before its own end (a signal that ends the package, the
// time-out), the runner waits until nothing is left of the command's process group: a wrapper
// script may die of the relayed SIGTERM while the flasher it started ignores it and goes on
// writing, and the package must neither remove the work folder nor release its lock under it.
// Meanwhile the package is a child subreaper, so what such a command's processes leave behind
// when they die is re-parented to the package rather than to init, and is reaped here with
// waitpid(-group). That reaps nothing another part of the package waits for: the group's members
// are the command's own processes, never a child the package started elsewhere (a waitpid(-1)
// could steal such a child's status from the thread that waits for it). On a normal road the
// package is no subreaper: what a command leaves running is re-parented to init as it always
// was, is not waited for and never becomes a zombie of the package.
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

// A key typed on the package's terminal reaches the package only while the package's group holds
// the terminal. The command gets the terminal when it needs it only when such a key can no
// longer be missed: the key would not end the package (the interactive road, where Ctrl-C is
// meant for the command), or the package is ending already.
bool may_hand_terminal() {
    return !JobSignals::ends_package(SIGINT) || interrupting_signal() != 0;
}

// One started child until it has been reaped (and, on an ending road, the rest of its group):
// its output, the signals relayed to its group, its stops followed by the package, its time-out.
class ChildRun {
public:
    ChildRun(pid_t pid, Pipe& out, Pipe& err, const std::string& folder, JobSignals& signals,
             Clock::time_point deadline)
        : pid_(pid),
          pidfd_(open_pidfd(pid)),
          output_(std::move(out.read), std::move(err.read), folder),
          signals_(signals),
          deadline_(deadline) {}

    ~ChildRun() {
        if (subreaper_) subreaper().release();
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // True when the command ended before the deadline (and, when the package is ending, every
    // process of its group with it); false when the deadline passed.
    bool wait() {
        for (;;) {
            relay_new_signals();
            take_news();
            if (reap_failed_) return true;
            if (reaped_ && (!waits_for_group() || group_gone())) return true;
            if (stopped_ && !left_stopped_) {
                follow_stop();
                continue;
            }
            if (Clock::now() >= deadline_) return false;
            if (!wait_for_news()) return false;
        }
    }

    // At the deadline: the whole group is killed, the command reaped, and what was left of its
    // group waited for a short while.
    void end_at_deadline() {
        hold_orphans();
        if (signal_group(SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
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
        for (;;) {
            take_news();
            if (group_gone() || Clock::now() >= until) return;
            pollfd wake{signals_.wake_fd(), POLLIN, 0};
            const int ready = ::poll(&wake, wake.fd >= 0 ? 1 : 0, kGroupPollMs);
            if (ready > 0) signals_.clear_wake();
        }
    }

    // The terminal comes back to the package when the command's group still holds it.
    void end_terminal_use() {
        if (!has_terminal_) return;
        const int fd = terminal_fd();
        if (fd >= 0 && ::tcgetpgrp(fd) == pid_) hand_terminal_to(::getpgrp());
    }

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
    // Once the package is ending, orphans of the command's processes come to the package (see
    // Subreaper); from before the relay, which may end the script that started them.
    void hold_orphans() {
        if (subreaper_) return;
        subreaper().acquire();
        subreaper_ = true;
    }

    // The command's group is waited for to its end once the package is ending.
    bool waits_for_group() {
        if (interrupting_signal() == 0) return false;
        hold_orphans();
        return true;
    }

    // killpg(1) would be kill(-1), a broadcast: a child that is pid 1 of a new namespace has no
    // group to signal.
    int signal_group(int sig) const {
        if (pid_ > 1) return ::killpg(pid_, sig);
        errno = ESRCH;
        return -1;
    }

    bool group_gone() const { return signal_group(0) != 0 && errno == ESRCH; }

    void relay_new_signals() {
        const std::vector<int> signals = signals_.take_new_signals();
        if (signals.empty()) return;
        if (interrupting_signal() != 0) hold_orphans();
        for (int sig : signals) {
            // In an orphaned group the system drops a terminal's stop for a process that does
            // not catch it: the job cannot be stopped, so the command is not stopped either.
            if (sig == SIGTSTP && !shell_can_resume_package()) continue;
            (void)signal_group(sig);
            // The command was already stopped: the job stops with it.
            if (sig == SIGTSTP && stopped_) {
                stop_signal_ = SIGTSTP;
                left_stopped_ = false;
            }
        }
        // A command left stopped acts on the signal only once continued, as a shell's `kill`
        // does for a stopped job.
        if (left_stopped_ && interrupting_signal() != 0) continue_command();
    }

    // Takes the news of the command (of what is left of its group once it has been reaped): its
    // end, its stops and continuations. Members of the group that were re-parented to the
    // package are reaped as they end.
    void take_news() {
        if (reaped_ && pid_ <= 1) return;  // waitpid(-1) would reap any child of the package
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(reaped_ ? -pid_ : pid_, &status,
                                      WNOHANG | WUNTRACED | WCONTINUED);
            if (r == 0) return;
            if (r < 0) {
                if (errno == EINTR) continue;
                // The command itself can no longer be waited for; for the rest of the group it
                // only means none of its members is the package's child now.
                if (!reaped_) reap_failed_ = true;
                return;
            }
            if (WIFSTOPPED(status)) {
                stopped_ = true;
                left_stopped_ = false;
                stop_signal_ = WSTOPSIG(status);
            } else if (WIFCONTINUED(status)) {
                stopped_ = false;
                left_stopped_ = false;
            } else if (r == pid_) {
                reaped_ = true;
                status_ = status;
                // A command that held the terminal and was ended by the key's signal: the package
                // did not see the key, so it takes the signal as its own.
                if (has_terminal_ && WIFSIGNALED(status))
                    JobSignals::take_keyboard_signal(WTERMSIG(status));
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

    // The command stopped. Stopped for the terminal while the package holds it in the
    // foreground: it gets the terminal and goes on, or, while a key must still reach the package,
    // stays stopped and its time-out runs on. Otherwise the package stops too, and both go on
    // together when the package is continued; in an orphaned process group nobody would ever
    // continue the package, so there the command stays stopped and its time-out runs on.
    void follow_stop() {
        const bool for_terminal = stop_signal_ == SIGTTIN || stop_signal_ == SIGTTOU;
        if (for_terminal && owns_terminal()) {
            if (!may_hand_terminal()) {
                left_stopped_ = true;
                return;
            }
            hand_terminal_to(pid_);
            has_terminal_ = true;
            continue_command();
            return;
        }
        if (!shell_can_resume_package()) {
            left_stopped_ = true;
            return;
        }
        stop_package();
        // Continued: `fg` gave the terminal to the package's group.
        if (owns_terminal() && (has_terminal_ || for_terminal) && may_hand_terminal()) {
            hand_terminal_to(pid_);
            has_terminal_ = true;
        }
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

    void continue_command() {
        (void)signal_group(SIGCONT);
        stopped_ = false;
        left_stopped_ = false;
    }

    pid_t pid_;  // the command's process id and group
    UniqueFd pidfd_;
    CapturedOutput output_;
    JobSignals& signals_;
    Clock::time_point deadline_;
    bool stopped_ = false;       // the command (or a member of its group) is stopped
    bool left_stopped_ = false;  // and is left so, its time-out running on
    int stop_signal_ = 0;
    bool has_terminal_ = false;
    bool subreaper_ = false;
    bool reaped_ = false;
    bool reap_failed_ = false;
    bool collect_failed_ = false;
    int status_ = 1;
};

// Forks and execs; returns the child's pid, or -1 when it did not start (then it is reaped).
pid_t start_child(ChildPlan& plan, Pipe& out, Pipe& err) {
    Pipe report;
    if (!make_pipe(report)) return -1;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan, out.write.get(), err.write.get(), report.write.get(), parent);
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
    // A signal that ends the package came while an earlier command ran: nothing more runs.
    if (interrupting_signal() != 0) return CmdOutcome{};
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
    const auto started = Clock::now();
    pid_t pid = start_child(plan, out, err);
    if (pid < 0) return CmdOutcome{};

    ChildRun run(pid, out, err, plan.folder, signals,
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
