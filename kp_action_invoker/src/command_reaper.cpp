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
#include <iterator>

#include "child_plan.h"
#include "command_start.h"
#include "job_control.h"
#include "reaper_children.h"
#include "run_clock.h"
#include "stop_latch.h"

namespace kp {
namespace {

// One message either way; a sequenced-packet socket keeps each whole. `number` is the order's
// own on the way in, the last order carried out on the way out.
struct Wire {
    int32_t kind;
    int32_t value;
    uint32_t number;
};

constexpr int32_t kOrderSignal = 1;
constexpr int32_t kOrderHunt = 2;
constexpr int32_t kOrderKill = 3;
constexpr int32_t kOrderFinish = 4;
// The package knows the reaper for a relay of signals: from now on it passes them on.
constexpr int32_t kOrderRelay = 5;

// While it hunts, the reaper looks at its children this often besides at each SIGCHLD.
constexpr int kHuntLookMs = 50;
// Without a signal descriptor it looks this often all the time.
constexpr int kLookWithoutSignalFdMs = 10;
// A command that has not reported its exec by then may have been stopped before it: continued.
constexpr int kExecLookMs = 1000;
// The run's waits for its reaper look this often, continuing it each time.
constexpr int kWakeEveryMs = 1000;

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

// A signal someone sent (not the terminal, not the kernel).
bool sent_by_a_process(int code) { return code == SI_USER || code == SI_QUEUE || code == SI_TKILL; }

class Reaper {
public:
    Reaper(int channel, pid_t package, const sigset_t& watched)
        : channel_(channel), package_(package), watched_(watched) {}

    [[noreturn]] void run(const ChildPlan& plan, int out_fd, int err_fd) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != package_)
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
        self_ = ::getpid();
        ::setpgid(0, 0);
        // An ignored SIGCHLD would have the kernel reap the command before its end was told.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGCHLD, &standard, nullptr);
        int keep[] = {channel_, out_fd, err_fd};
        std::sort(std::begin(keep), std::end(keep));
        close_all_but(keep, std::size(keep));
        // Without it (a system that lacks it) what the command orphans goes to init instead, and
        // is neither waited for nor killed.
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        // Every signal stays blocked: SIGCHLD and the signals passed on are read from here.
        signals_ = ::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
        own_proc_ = proc_is_own_namespace();
    }

    [[noreturn]] void not_started(int error) {
        tell(CommandReaper::News::NotStarted, error);
        ::_exit(0);
    }

    void start_command(const ChildPlan& plan, int out_fd, int err_fd) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) not_started(errno);
        const pid_t pid = ::fork();
        if (pid == 0) exec_command(plan, out_fd, err_fd, report[1], self_);
        const int fork_error = errno;
        ::close(report[1]);
        ::close(out_fd);
        ::close(err_fd);
        if (pid < 0) not_started(fork_error);
        ::setpgid(pid, pid);  // also done by the command; whichever comes first wins the race
        int child_error = 0;
        ssize_t got = 0;
        for (;;) {
            pollfd exec{report[0], POLLIN, 0};
            const int ready = ::poll(&exec, 1, kExecLookMs);
            if (ready == 0) {
                continue_if_stopped(pid);
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            got = ::read(report[0], &child_error, sizeof child_error);
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        ::close(report[0]);
        if (got != 0) {  // the report pipe did not close on exec
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            not_started(got > 0 ? child_error : EIO);
        }
        command_ = pid;
        tell(CommandReaper::News::Started, pid);
    }

    // A stop before its exec (a `kill -STOP` of the reaper's group) would hold the start for ever.
    static void continue_if_stopped(pid_t pid) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            (void)::kill(pid, SIGCONT);  // this reaper's child: its pid is held
    }

    void tell(CommandReaper::News kind, int32_t value) {
        const Wire wire{static_cast<int32_t>(kind), value, done_};
        while (::send(channel_, &wire, sizeof wire, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

    void watch() {
        for (;;) {
            take_signals();
            follow_command();
            if (killing_) kill_group();
            sweep();
            if (hunting_ && ended_ && !others_ && !gone_told_) {
                tell(CommandReaper::News::Gone, 0);
                gone_told_ = true;
            }
            pollfd fds[2] = {{channel_, POLLIN, 0}, {signals_, POLLIN, 0}};
            int timeout = -1;
            if (signals_ < 0 || !relaying_) {
                timeout = kLookWithoutSignalFdMs;
            } else if (hunting_ && !gone_told_) {
                timeout = kHuntLookMs;
            }
            const nfds_t watched = signals_ >= 0 && relaying_ ? 2 : 1;
            if (::poll(fds, watched, timeout) < 0 && errno != EINTR) ::_exit(1);
            if (fds[0].revents != 0 && !take_orders()) return;
        }
    }

    // SIGCHLD only wakes the loop. Another signal that a process sent was meant for the package
    // and goes there, unless that process is known to be none of the command's: the package, this
    // reaper, one in a pid namespace further out (it has no number here), or one that /proc shows
    // elsewhere. A sender that has ended meanwhile (a `kill` program, a subshell, a watchdog) is
    // not known, and its signal is passed on. It goes with the sender's number, so that the
    // package counts once a signal that reached it by itself as well (a signal to every process
    // of the package's name, `kill -TERM -1`).
    void take_signals() {
        // Until the package knows this reaper, a signal passed on would look like the reaper's
        // own: it waits in the signal descriptor.
        if (signals_ < 0 || !relaying_) return;
        signalfd_siginfo info[8];
        for (;;) {
            const ssize_t n = ::read(signals_, info, sizeof info);
            if (n <= 0) return;
            for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
                const signalfd_siginfo& s = info[i];
                const auto sender = static_cast<pid_t>(s.ssi_pid);
                if (s.ssi_signo == SIGCHLD || !sent_by_a_process(s.ssi_code)) continue;
                if (sender <= 0 || sender == self_ || sender == package_) continue;
                if (::getppid() != package_) continue;
                if (own_proc_ && sender != command_ &&
                    kinship(sender, self_) == Kinship::Outside)
                    continue;
                sigval from{};
                from.sival_int = sender;
                (void)::sigqueue(package_, static_cast<int>(s.ssi_signo), from);
            }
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

    // The command's number is held until the reaper ends (or, without a list of children, until
    // its end was told): a signal to it reaches the command's own group and nothing else.
    void signal_group(int sig) const {
        if (command_ > 1 && !command_reaped_) (void)::killpg(command_, sig);
    }

    void kill_group() {
        signal_group(SIGKILL);
        // It may have joined another group of the session; it is still this reaper's child.
        if (!ended_) (void)::kill(command_, SIGKILL);
    }

    // Reaps what of the command has ended and notes whether anything else is left (killed when
    // the reaper is killing). Every process of the command that is not the command is, or is
    // below, one of the reaper's children, which leave its list only when it reaps them. Where
    // the children cannot be told, something may be left.
    void sweep() {
        for (;;) {
            Sweep look{this};
            const ChildVisitor visit = [](void* context, pid_t child) {
                auto* sweep = static_cast<Sweep*>(context);
                sweep->reaper->look_at(child, *sweep);
            };
            if (command_reaped_ || !own_proc_ ||
                !look_at_children(self_, command_, visit, &look)) {
                sweep_without_list();
                return;
            }
            // What a reaped process had started came to the reaper as it went: look again.
            if (look.reaped) continue;
            others_ = look.others;
            return;
        }
    }

    struct Sweep {
        const Reaper* reaper;
        bool reaped = false;
        bool others = false;
    };

    void look_at(pid_t child, Sweep& look) const {
        if (child == command_ || child <= 0) return;
        pid_t r = 0;
        do {
            r = ::waitpid(child, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            look.reaped = true;
            return;
        }
        if (r < 0) return;
        look.others = true;
        if (killing_) (void)::kill(child, SIGKILL);  // a child of the reaper: its pid is held
    }

    // Where the children cannot be told (no /proc, or one of another pid namespace), the command
    // is reaped once its end was told, and from then on only waited for with the rest: its group
    // is no longer signalled, and what is left outside it is waited for but cannot be killed.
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
            done_ = wire.number;
            switch (wire.kind) {
                case kOrderSignal:
                    signal_group(wire.value);
                    break;
                case kOrderKill:
                    killing_ = true;
                    hunting_ = true;
                    kill_group();
                    tell(CommandReaper::News::Acknowledged, 0);
                    break;
                case kOrderHunt:
                    hunting_ = true;
                    break;
                case kOrderFinish:
                    return false;
                case kOrderRelay:
                    relaying_ = true;
                    break;
                default:
                    break;
            }
        }
    }

    int channel_;
    pid_t package_;
    sigset_t watched_;
    pid_t self_ = -1;
    int signals_ = -1;
    bool own_proc_ = false;  // /proc is of this reaper's pid namespace: it may be read
    bool relaying_ = false;  // the package knows this reaper for a relay
    pid_t command_ = -1;
    uint32_t done_ = 0;  // the last order carried out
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
    // Built here: the reaper may not allocate.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int sig : relayed_signals()) sigaddset(&watched, sig);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const pid_t package = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        Reaper(ends[1], package, watched).run(plan, out_fd, err_fd);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    ::setpgid(pid, pid);  // also done by the reaper; whichever comes first wins the race
    note_signal_relay(pid);
    pid_ = pid;
    channel_.reset(ends[0]);
    order(kOrderRelay, 0);
    return pid_ > 0;
}

pid_t CommandReaper::await_start() {
    for (;;) {
        pollfd news{channel_.get(), POLLIN, 0};
        const int ready = ::poll(&news, 1, kWakeEveryMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            wake();
            continue;
        }
        Wire wire{};
        const ssize_t n = ::recv(channel_.get(), &wire, sizeof wire, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
        if (n != sizeof wire) continue;
        const auto kind = static_cast<News>(wire.kind);
        if (kind == News::Acknowledged) {
            acknowledged_ = std::max(acknowledged_, wire.number);
            continue;
        }
        // Told before the run's own continuation reached the command: over already.
        if (kind == News::Stopped && wire.number < last_continue_) continue;
        news.push_back({kind, wire.value});
    }
}

void CommandReaper::wake() const {
    if (pid_ > 0) (void)::kill(pid_, SIGCONT);
}

void CommandReaper::order(int32_t kind, int32_t value) {
    if (pid_ <= 0) return;
    const Wire wire{kind, value, ++orders_};
    if (kind == kOrderSignal && value == SIGCONT) last_continue_ = orders_;
    wake();
    const auto until =
        run_clock::saturating_deadline(run_clock::Clock::now(), kAnswerGrace);
    for (;;) {
        if (::send(channel_.get(), &wire, sizeof wire, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the reaper is gone
        if (run_clock::Clock::now() >= until) {
            abandon();
            return;
        }
        pollfd room{channel_.get(), POLLOUT, 0};
        (void)::poll(&room, 1, kWakeEveryMs);
        wake();
    }
}

void CommandReaper::signal_group(int sig) { order(kOrderSignal, sig); }
void CommandReaper::hunt() { order(kOrderHunt, 0); }
uint32_t CommandReaper::kill_all() {
    order(kOrderKill, 0);
    return orders_;
}

void CommandReaper::finish() {
    if (pid_ <= 0) return;
    order(kOrderFinish, 0);
    if (pid_ <= 0) return;
    // The channel reads as ended once the reaper has gone (the command holds no end of it).
    const auto until = run_clock::saturating_deadline(run_clock::Clock::now(), kAnswerGrace);
    for (;;) {
        pollfd gone{channel_.get(), POLLIN, 0};
        const int ready = ::poll(&gone, 1, std::min(kWakeEveryMs, run_clock::poll_timeout(until)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (run_clock::Clock::now() >= until) {
                abandon();
                return;
            }
            wake();
            continue;
        }
        Wire wire{};
        const ssize_t n = ::recv(channel_.get(), &wire, sizeof wire, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    // Forgotten while its number is still held by its zombie.
    forget_signal_relay(pid_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    channel_.reset();
}

void CommandReaper::abandon() {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);  // the package's own unreaped child
    forget_signal_relay(pid_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    channel_.reset();
}

}  // namespace kp
