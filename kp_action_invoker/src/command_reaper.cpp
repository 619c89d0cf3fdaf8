#include "command_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "child_plan.h"
#include "job_control.h"
#include "run_clock.h"

namespace kp {
namespace {

// One message either way; a sequenced-packet socket keeps each whole.
struct Wire {
    int32_t kind;
    int32_t value;
};

constexpr int32_t kOrderSignal = 1;
constexpr int32_t kOrderHunt = 2;
constexpr int32_t kOrderKill = 3;
constexpr int32_t kOrderFinish = 4;

// How long a reaper told to finish may take to end before it is killed.
constexpr std::chrono::milliseconds kFinishGrace{1000};
// While it hunts, the reaper looks at its children this often besides at each SIGCHLD.
constexpr int kHuntLookMs = 50;
// Without a SIGCHLD descriptor it looks this often all the time.
constexpr int kLookWithoutSignalFdMs = 10;

// ---- the command, between fork and exec --------------------------------------------------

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

// Entered with every signal blocked. `parent` is the reaper's pid as it was before the fork.
[[noreturn]] void run_command(const ChildPlan& plan, int out_fd, int err_fd, int report_fd,
                              pid_t parent) {
    ::setpgid(0, 0);
    // A reaper killed with SIGKILL (with the package, or on its own) cannot end its command; the
    // kernel does, so that no flasher goes on unsupervised once the lock is gone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) report_and_exit(report_fd);
    if (::getppid() != parent) report_and_exit(report_fd);
    // This process began as a copy of the package: a signal that ended the package before the
    // reaper was made, on whichever thread it was handled, is seen here, and nothing is started.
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

// ---- the reaper ----------------------------------------------------------------------------

// Closes every descriptor from 3 up but those in `keep` (sorted, no repeats): the reaper must not
// hold the package's lock, another run's pipes or anything else the package has open.
void close_all_but(const int* keep, size_t count) {
    unsigned from = 3;
    for (size_t i = 0; i < count; ++i) {
        const unsigned k = static_cast<unsigned>(keep[i]);
        if (k < from) continue;
        if (k > from && ::close_range(from, k - 1, 0) != 0) {
            for (unsigned fd = from; fd < k; ++fd) ::close(static_cast<int>(fd));
        }
        from = k + 1;
    }
    if (::close_range(from, ~0U, 0) == 0) return;
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
    for (rlim_t fd = from; fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The raw wait status waitpid would have given for a child that ended.
int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        default:
            return info.si_status & 0x7f;
    }
}

// Decimal digits of a positive number at `out` (room for 10), returning the end.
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

class Reaper {
public:
    explicit Reaper(int channel) : channel_(channel) {}

    [[noreturn]] void run(const ChildPlan& plan, int out_fd, int err_fd, pid_t package) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != package)
            ::_exit(1);
        prepare(out_fd, err_fd);
        start_command(plan, out_fd, err_fd);
        watch();
        // Told to finish: the command's number goes; what the command left goes to init.
        if (ended_ && !command_reaped_) (void)::waitpid(command_, nullptr, WNOHANG);
        ::_exit(0);
    }

private:
    void prepare(int out_fd, int err_fd) {
        // An ignored SIGCHLD would have the kernel reap the command before its end was told.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGCHLD, &standard, nullptr);
        int keep[] = {channel_, out_fd, err_fd};
        std::sort(std::begin(keep), std::end(keep));
        close_all_but(keep, std::size(keep));
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) not_started(errno);
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigchld_ = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        char* end = put_decimal(children_path_ + 16, static_cast<unsigned>(::getpid()));
        const char tail[] = "/children";
        std::copy(std::begin(tail), std::end(tail), end);
    }

    [[noreturn]] void not_started(int error) {
        tell(CommandReaper::News::NotStarted, error);
        ::_exit(0);
    }

    void start_command(const ChildPlan& plan, int out_fd, int err_fd) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) not_started(errno);
        const pid_t self = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) run_command(plan, out_fd, err_fd, report[1], self);
        const int fork_error = errno;
        ::close(report[1]);
        ::close(out_fd);
        ::close(err_fd);
        if (pid < 0) not_started(fork_error);
        ::setpgid(pid, pid);  // also done by the command; whichever comes first wins the race
        int child_error = 0;
        ssize_t got = 0;
        do {
            got = ::read(report[0], &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        ::close(report[0]);
        if (got != 0) {  // the report pipe did not close on exec
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            not_started(got > 0 ? child_error : EIO);
        }
        command_ = pid;
        tell(CommandReaper::News::Started, pid);
    }

    void tell(CommandReaper::News kind, int32_t value) {
        const Wire wire{static_cast<int32_t>(kind), value};
        while (::send(channel_, &wire, sizeof wire, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

    void watch() {
        for (;;) {
            drain_sigchld();
            follow_command();
            if (killing_) kill_group();
            sweep();
            if (hunting_ && ended_ && !others_ && !gone_told_) {
                tell(CommandReaper::News::Gone, 0);
                gone_told_ = true;
            }
            pollfd fds[2] = {{channel_, POLLIN, 0}, {sigchld_, POLLIN, 0}};
            int timeout = -1;
            if (sigchld_ < 0) {
                timeout = kLookWithoutSignalFdMs;
            } else if (hunting_ && !gone_told_) {
                timeout = kHuntLookMs;
            }
            if (::poll(fds, sigchld_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) ::_exit(1);
            if (fds[0].revents != 0 && !take_orders()) return;
        }
    }

    void drain_sigchld() {
        if (sigchld_ < 0) return;
        signalfd_siginfo info[8];
        while (::read(sigchld_, info, sizeof info) > 0) {
        }
    }

    // The command's stops and continuations, then its end, which is told but not reaped.
    void follow_command() {
        if (ended_) return;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(command_), &info,
                         WSTOPPED | WCONTINUED | WNOHANG) != 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (info.si_pid == 0) break;
            if (info.si_code == CLD_CONTINUED) {
                tell(CommandReaper::News::Continued, 0);
            } else {
                tell(CommandReaper::News::Stopped, info.si_status);
            }
        }
        siginfo_t info{};
        int r = 0;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(command_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        if (r != 0) ::_exit(1);  // not this reaper's child: nothing it can speak for
        if (info.si_pid != command_) return;
        ended_ = true;
        tell(CommandReaper::News::Ended, wait_status_of(info));
    }

    // The command's own number, as long as it is held for it.
    void signal_group(int sig) {
        if (command_reaped_ || command_ <= 1) return;
        (void)::killpg(command_, sig);
    }

    void kill_group() {
        signal_group(SIGKILL);
        // It may have joined another group of the session; it is still this reaper's child.
        if (!command_reaped_ && !ended_) (void)::kill(command_, SIGKILL);
    }

    // Reaps what of the command has ended and notes whether anything else is left (killed when
    // the reaper is killing). Every process of the command that is not the command is, or is
    // below, one of the reaper's children, which leave its list only when it reaps them.
    void sweep() {
        for (;;) {
            bool reaped = false;
            bool others = false;
            if (!look_at_children(reaped, others)) {
                sweep_without_list();
                return;
            }
            // What a reaped process had started came to the reaper as it went: look again.
            if (reaped) continue;
            others_ = others;
            return;
        }
    }

    // One pass over the reaper's list of children; false when it cannot be read.
    bool look_at_children(bool& reaped, bool& others) {
        const int fd = ::open(children_path_, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buffer[4096];
        unsigned pid = 0;
        bool in_number = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buffer[i];
                if (c >= '0' && c <= '9') {
                    pid = pid * 10 + static_cast<unsigned>(c - '0');
                    in_number = true;
                    continue;
                }
                if (in_number) look_at(static_cast<pid_t>(pid), reaped, others);
                pid = 0;
                in_number = false;
            }
            if (n == 0) break;
        }
        if (in_number) look_at(static_cast<pid_t>(pid), reaped, others);
        ::close(fd);
        return true;
    }

    void look_at(pid_t child, bool& reaped, bool& others) {
        if (child == command_ || child <= 0) return;
        pid_t r = 0;
        do {
            r = ::waitpid(child, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            reaped = true;
            return;
        }
        if (r < 0) return;
        others = true;
        if (killing_) (void)::kill(child, SIGKILL);  // a child of the reaper: its pid is held
    }

    // Where no list of children can be read (a kernel built without them), the command is reaped
    // once its end was told, and from then on only waited for with the rest: its group can no
    // longer be signalled, and what is left outside it cannot be killed, only waited for.
    void sweep_without_list() {
        if (!ended_) {
            others_ = true;
            return;
        }
        if (!command_reaped_) {
            (void)::waitpid(command_, nullptr, WNOHANG);
            command_reaped_ = true;
        }
        for (;;) {
            const pid_t r = ::waitpid(-1, nullptr, WNOHANG);  // only the command's are children
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            others_ = r == 0;
            return;
        }
    }

    // False once told to finish, or when the run is gone.
    bool take_orders() {
        for (;;) {
            Wire wire{};
            const ssize_t n = ::recv(channel_, &wire, sizeof wire, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            if (n != sizeof wire) continue;
            switch (wire.kind) {
                case kOrderSignal:
                    signal_group(wire.value);
                    break;
                case kOrderKill:
                    killing_ = true;
                    kill_group();
                    hunting_ = true;
                    break;
                case kOrderHunt:
                    hunting_ = true;
                    break;
                case kOrderFinish:
                    return false;
                default:
                    break;
            }
        }
    }

    int channel_;
    int sigchld_ = -1;
    char children_path_[48] = "/proc/self/task/";  // + "<pid>/children", filled in
    pid_t command_ = -1;
    bool ended_ = false;
    bool command_reaped_ = false;
    bool others_ = true;
    bool hunting_ = false;
    bool killing_ = false;
    bool gone_told_ = false;
};

}  // namespace

CommandReaper::~CommandReaper() { finish(); }

bool CommandReaper::start(const ChildPlan& plan, int out_fd, int err_fd) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const pid_t package = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        Reaper(ends[1]).run(plan, out_fd, err_fd, package);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    pid_ = pid;
    channel_.reset(ends[0]);
    return true;
}

pid_t CommandReaper::await_start() {
    for (;;) {
        Wire wire{};
        const ssize_t n = ::recv(channel_.get(), &wire, sizeof wire, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == sizeof wire && wire.kind == static_cast<int32_t>(News::Started) &&
            wire.value > 0)
            return wire.value;
        finish();
        return -1;
    }
}

bool CommandReaper::take_news(std::vector<Report>& news) {
    if (!channel_.valid()) return false;
    for (;;) {
        Wire wire{};
        const ssize_t n = ::recv(channel_.get(), &wire, sizeof wire, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        if (n == sizeof wire) news.push_back({static_cast<News>(wire.kind), wire.value});
    }
}

void CommandReaper::order(int32_t kind, int32_t value) {
    if (pid_ <= 0) return;
    const Wire wire{kind, value};
    while (::send(channel_.get(), &wire, sizeof wire, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void CommandReaper::signal_group(int sig) { order(kOrderSignal, sig); }
void CommandReaper::hunt() { order(kOrderHunt, 0); }
void CommandReaper::kill_all() { order(kOrderKill, 0); }

void CommandReaper::finish() {
    if (pid_ <= 0) return;
    order(kOrderFinish, 0);
    // The channel reads as ended once the reaper has gone (the command holds no end of it).
    const auto until = run_clock::saturating_deadline(run_clock::Clock::now(), kFinishGrace);
    for (;;) {
        pollfd gone{channel_.get(), POLLIN, 0};
        const int ready = ::poll(&gone, 1, run_clock::poll_timeout(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            (void)::kill(pid_, SIGKILL);  // the package's own unreaped child
            break;
        }
        Wire wire{};
        const ssize_t n = ::recv(channel_.get(), &wire, sizeof wire, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    channel_.reset();
}

}  // namespace kp
