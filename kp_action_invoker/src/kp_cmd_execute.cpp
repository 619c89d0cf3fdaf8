#include "kp_cmd_execute.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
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

// Entered with every signal blocked (the parent blocked them around fork).
[[noreturn]] void run_child(const ChildPlan& plan, int out_fd, int err_fd, int report_fd) {
    ::setpgid(0, 0);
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

// One started child until it has been reaped: its output, the signals relayed to its group, its
// stops followed by the package, its time-out.
class ChildRun {
public:
    ChildRun(pid_t pid, Pipe& out, Pipe& err, const std::string& folder, JobSignals& signals,
             Clock::time_point deadline)
        : pid_(pid),
          pidfd_(open_pidfd(pid)),
          output_(std::move(out.read), std::move(err.read), folder),
          signals_(signals),
          deadline_(deadline) {}

    // True when the child ended before the deadline, false when the deadline passed.
    bool wait() {
        for (;;) {
            relay_new_signals();
            if (child_changed()) return true;
            if (stopped_) {
                follow_stop();
                continue;
            }
            if (Clock::now() >= deadline_) return false;
            std::vector<pollfd> fds;
            if (pidfd_.valid()) fds.push_back({pidfd_.get(), POLLIN, 0});
            if (signals_.wake_fd() >= 0) fds.push_back({signals_.wake_fd(), POLLIN, 0});
            output_.add_to(fds);
            int timeout = poll_timeout(deadline_);
            if ((!pidfd_.valid() || signals_.wake_fd() < 0) &&
                (timeout < 0 || timeout > kPollWithoutWakeMs))
                timeout = kPollWithoutWakeMs;
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) {
                collect_failed_ = true;
                return false;
            }
            for (const pollfd& p : fds) {
                if (p.revents != 0 && p.fd == signals_.wake_fd()) signals_.clear_wake();
                output_.read_ready(p);
            }
        }
    }

    void kill_group() {
        if (pid_ <= 1) return;  // never a broadcast
        if (::killpg(pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    void reap() {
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
    }

    // The terminal comes back to the package when the command's group still holds it. A
    // command that held it and was ended by the key's signal passes that signal on.
    void end_terminal_use() {
        if (!has_terminal_) return;
        const int fd = terminal_fd();
        if (fd >= 0 && ::tcgetpgrp(fd) == pid_) hand_terminal_to(::getpgrp());
        if (reaped_ && WIFSIGNALED(status_)) JobSignals::take_keyboard_signal(WTERMSIG(status_));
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
    void relay_new_signals() {
        if (pid_ <= 1) return;
        for (int sig : signals_.take_new_signals()) (void)::killpg(pid_, sig);
    }

    // Takes the child's news: true once it has ended (or can no longer be waited for); a stop
    // or a continuation is noted.
    bool child_changed() {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED);
            if (r == 0) return false;
            if (r < 0) {
                if (errno == EINTR) continue;
                reap_failed_ = true;
                return true;
            }
            if (WIFSTOPPED(status)) {
                if (!stopped_) stopped_at_ = Clock::now();
                stopped_ = true;
                stop_signal_ = WSTOPSIG(status);
            } else if (WIFCONTINUED(status)) {
                resumed();
            } else {
                reaped_ = true;
                status_ = status;
                return true;
            }
        }
    }

    // The command stopped. Stopped for the terminal while the package holds it in the
    // foreground: it gets the terminal and goes on. Otherwise the package stops too (SIGSTOP:
    // a SIGTSTP to itself would be dropped in an orphaned process group, leaving the command
    // stopped until its time-out), and both go on together when the package is continued.
    void follow_stop() {
        const bool for_terminal = stop_signal_ == SIGTTIN || stop_signal_ == SIGTTOU;
        if (!(for_terminal && owns_terminal())) {
            ::kill(::getpid(), SIGSTOP);
            // Continued: `fg` gave the terminal to the package's group.
            if (owns_terminal() && (has_terminal_ || for_terminal)) {
                hand_terminal_to(pid_);
                has_terminal_ = true;
            }
        } else {
            hand_terminal_to(pid_);
            has_terminal_ = true;
        }
        if (pid_ > 1) (void)::killpg(pid_, SIGCONT);
        resumed();
    }

    // Time spent stopped is not the command's: its deadline moves by as much.
    void resumed() {
        if (!stopped_) return;
        stopped_ = false;
        const Clock::duration paused = Clock::now() - stopped_at_;
        deadline_ = saturating_deadline(deadline_, paused);
    }

    pid_t pid_;
    UniqueFd pidfd_;
    CapturedOutput output_;
    JobSignals& signals_;
    Clock::time_point deadline_;
    bool stopped_ = false;
    int stop_signal_ = 0;
    Clock::time_point stopped_at_{};
    bool has_terminal_ = false;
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
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan, out.write.get(), err.write.get(), report.write.get());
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
    if (!ended) run.kill_group();
    run.reap();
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
