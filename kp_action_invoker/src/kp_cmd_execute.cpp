// One run of a plug-in command, from its start to the outcome: the command's news from its
// reaper (command_reaper.h), its output (command_output.h), the package's signals relayed to it,
// its stops, the terminal and the time-out. The model of the package and its command as one job
// is in job_control.h.
#include "kp_cmd_execute.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "child_plan.h"
#include "command_output.h"
#include "command_reaper.h"
#include "fd_io.h"
#include "job_control.h"
#include "run_clock.h"

namespace kp {
namespace {

using namespace run_clock;
using std::chrono::milliseconds;

// ---- the terminal ------------------------------------------------------------------------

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

// A key typed on the package's terminal reaches the package only while the package's group holds
// the terminal. The command gets the terminal when it needs it only when such a key can no
// longer be missed: the key would not end the package (the interactive road, where Ctrl-C is
// meant for the command), or the package is ending already.
bool may_hand_terminal() {
    return !JobSignals::ends_package(SIGINT) || interrupting_signal() != 0;
}

// ---- the run -----------------------------------------------------------------------------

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

// Without a signal pipe (too many runs at once) the wait wakes up now and then to look.
constexpr int kPollWithoutWakeMs = 10;
// How long the processes of a command killed at its time-out are waited for once the command has
// gone (one stuck in the kernel may take a moment to go); past it the run goes on and reports
// the time-out.
constexpr milliseconds kKilledJobGrace{5000};
// While a killed command is waited for, its reaper is continued this often (someone may stop it).
constexpr milliseconds kReaperLook{1000};

// One started command until it has ended (and, on an ending road, every other process of it):
// its output, the signals relayed to its group, its stops, its time-out, the terminal.
class ChildRun {
public:
    ChildRun(CommandReaper& reaper, pid_t pid, Pipe& out, Pipe& err, const std::string& folder,
             JobSignals& signals, Clock::time_point deadline)
        : reaper_(reaper),
          pid_(pid),
          output_(std::move(out.read), std::move(err.read), folder),
          signals_(signals),
          deadline_(deadline) {}

    // True when the command ended before the deadline (and, when the package is ending, every
    // other process of the command with it); false when the deadline passed.
    bool wait() {
        for (;;) {
            relay_new_signals();
            take_news();
            if (lost_) return true;
            const bool ending = interrupting_signal() != 0;
            if (ending && !hunting_) {
                reaper_.hunt();
                hunting_ = true;
            }
            if (ended_ && stop_asked_) stop_after_the_end(ending);
            if (ended_ && (!ending || gone_)) return true;
            if (stopped_ && !left_stopped_) {
                follow_stop();
                continue;
            }
            if (Clock::now() >= deadline_) return false;
            if (!wait_for_news(deadline_)) return false;
        }
    }

    // At the deadline: the command's group and every process of it are killed, the command
    // waited for (the kill is certain, it only waits for the kernel), and what is left waited for
    // (and killed as it comes to the reaper) for a short while once the command has gone. A reaper
    // that never says it has killed is killed itself, which takes the command with it.
    void end_at_deadline() {
        const uint32_t kill = reaper_.kill_all();
        hunting_ = true;
        const auto answer_by = saturating_deadline(Clock::now(), CommandReaper::kAnswerGrace);
        take_news();
        while (!lost_ && !ended_ && !reaper_.carried_out(kill) && Clock::now() < answer_by) {
            if (!wait_for_news(answer_by)) break;
            take_news();
        }
        if (!lost_ && !ended_ && !reaper_.carried_out(kill)) {
            reaper_.abandon();
            lost_ = true;
            return;
        }
        while (!lost_ && !ended_) {
            if (!wait_for_news(saturating_deadline(Clock::now(), kReaperLook))) break;
            take_news();
            reaper_.wake();
        }
        const auto until = saturating_deadline(Clock::now(), kKilledJobGrace);
        while (!lost_ && !gone_ && Clock::now() < until) {
            if (!wait_for_news(until)) break;
            take_news();
        }
    }

    // The terminal comes back to the package when the command's group still holds it, with the
    // modes it had when it was handed over if the command was ended by a signal; a command that
    // ended by itself leaves the modes it chose, as under a shell.
    void end_terminal_use() { take_terminal_back(!ended_ || WIFSIGNALED(status_)); }

    void drain(milliseconds grace) { output_.drain(grace); }

    CmdOutcome outcome(uint32_t code) {
        CmdOutcome result;
        result.code = code;
        if (!ended_ || collect_failed_ || output_.failed()) return result;
        result.stdout = output_.take_stdout();
        result.stderr = output_.take_stderr();
        result.status = status_;
        return result;
    }

private:
    // The command's end, stops and continuations, and the end of the hunt.
    void take_news() {
        std::vector<CommandReaper::Report> news;
        const bool reaper_there = reaper_.take_news(news);
        for (const CommandReaper::Report& n : news) {
            switch (n.kind) {
                case CommandReaper::News::Stopped:
                    if (ended_) break;
                    stopped_ = true;
                    left_stopped_ = false;
                    stop_signal_ = n.value;
                    break;
                case CommandReaper::News::Continued:
                    stopped_ = false;
                    left_stopped_ = false;
                    break;
                case CommandReaper::News::Ended:
                    ended_ = true;
                    status_ = n.value;
                    stopped_ = false;
                    left_stopped_ = false;
                    if (has_terminal_ && WIFSIGNALED(status_))
                        JobSignals::take_terminal_signal(WTERMSIG(status_), terminal_hung_up());
                    break;
                case CommandReaper::News::Gone:
                    gone_ = true;
                    break;
                default:
                    break;
            }
        }
        // A reaper that went without being told to (killed by someone) took the command with it;
        // its number is no longer the run's to use.
        if (!reaper_there) lost_ = true;
    }

    // Blocks until something may have changed or `until`; false when the wait failed.
    bool wait_for_news(Clock::time_point until) {
        std::vector<pollfd> fds;
        if (!lost_) fds.push_back({reaper_.news_fd(), POLLIN, 0});
        if (signals_.wake_fd() >= 0) fds.push_back({signals_.wake_fd(), POLLIN, 0});
        output_.add_to(fds);
        int timeout = poll_timeout(until);
        if (signals_.wake_fd() < 0 && (timeout < 0 || timeout > kPollWithoutWakeMs))
            timeout = kPollWithoutWakeMs;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            collect_failed_ = true;
            return false;
        }
        // Without a signal pipe a stop of the reaper wakes nothing: it is looked after each time.
        if (signals_.wake_fd() < 0) reaper_.wake();
        for (const pollfd& p : fds) {
            if (p.revents != 0 && p.fd == signals_.wake_fd()) {
                signals_.clear_wake();
                // A stop of the reaper comes as a SIGCHLD: it must not hold the command's news.
                reaper_.wake();
            }
            output_.read_ready(p);
        }
        return true;
    }

    void relay_new_signals() {
        const std::vector<int> signals = signals_.take_new_signals();
        for (int sig : signals) {
            // In an orphaned group the system drops a terminal's stop for a process that does
            // not catch it: the job cannot be stopped, so the command is not stopped either.
            if (sig == SIGTSTP && !shell_can_resume_package()) continue;
            // The job was asked to stop: the package's own stop begins before its command's,
            // so that a continuation from now on ends both. The command's stop (this one, or
            // one that came before) stops the package too; a command that has ended leaves the
            // stop to what is left of it (stop_after_the_end()).
            if (sig == SIGTSTP) {
                signals_.begin_stop(true);
                stop_asked_ = true;
            }
            reaper_.signal_group(sig);
            // A continuation ends whatever stop was asked for before it.
            if (sig == SIGCONT) {
                stop_asked_ = false;
                signals_.cancel_stop();
            }
            if (sig == SIGTSTP && stopped_) {
                stop_signal_ = SIGTSTP;
                left_stopped_ = false;
            }
        }
        // A command left stopped acts on the signal only once continued, as a shell's `kill`
        // does for a stopped job.
        if (left_stopped_ && interrupting_signal() != 0) continue_command();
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
        follow_stop(std::exchange(stop_asked_, false));
        // A stop asked of the job that this one does not carry out goes with it.
        signals_.cancel_stop();
    }

    void follow_stop(bool asked) {
        const bool for_terminal = stop_signal_ == SIGTTIN || stop_signal_ == SIGTTOU;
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
            // The key goes to the package's own process group as it would have had the package
            // held the terminal: every process of the job stops (the command is stopped
            // already) and the shell that started the job sees it stopped.
            signals_.begin_stop(false);
            stop_with_the_job(true, true);
            return;
        }
        if (!asked || !resumable) return;
        stop_with_the_job(has_terminal_ || for_terminal, false);
    }

    // The command has ended with a stop asked of the job (relayed before or after the end was
    // told). On an ending road the package stops with what is left in the command's group,
    // which the relay has just stopped (or it would wait stopped behind a running package until
    // the time-out killed it), and not when nothing is left there to stop. Once the command has
    // ended by itself, the job is the package: it stops, as for a stop that comes after the run.
    void stop_after_the_end(bool ending) {
        stop_asked_ = false;
        const bool group_left = !gone_ && !lost_ && group_has_live_process(pid_);
        if (ending && !group_left) {
            signals_.cancel_stop();
            return;
        }
        take_terminal_back(ending || WIFSIGNALED(status_));
        stop_with_the_job(ending && has_terminal_, false);
    }

    // The job was asked to stop and what there is of the command has stopped: the package stops
    // too (begun already), and once continued gives the terminal back where the command had it
    // (`give_back`) and continues the command's group. The time spent stopped is not the
    // command's: its deadline moves by as much.
    void stop_with_the_job(bool give_back, bool whole_group) {
        deadline_ = saturating_deadline(deadline_, signals_.complete_stop(whole_group));
        // Continued: `fg` gave the terminal to the package's group.
        if (give_back && owns_terminal() && may_hand_terminal()) give_terminal();
        continue_command();
    }

    void continue_command() {
        reaper_.signal_group(SIGCONT);
        stopped_ = false;
        left_stopped_ = false;
    }

    // The terminal goes to the command's group; its modes are kept to be put back. Only while the
    // reaper holds the command's number for it.
    void give_terminal() {
        const int fd = terminal_fd();
        if (fd < 0 || lost_) return;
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

    CommandReaper& reaper_;
    pid_t pid_;  // the command's process id and group
    CapturedOutput output_;
    JobSignals& signals_;
    Clock::time_point deadline_;
    bool stopped_ = false;       // the command is stopped
    bool left_stopped_ = false;  // and is left so, its time-out counting
    bool stop_asked_ = false;    // a SIGTSTP was relayed since the command's last stop
    int stop_signal_ = 0;
    bool has_terminal_ = false;  // the terminal was handed to the command at least once
    int terminal_ = -1;          // the descriptor it was handed over on
    termios modes_{};
    bool modes_saved_ = false;
    bool ended_ = false;    // the command's end was told (its status in status_)
    bool hunting_ = false;  // the reaper was asked to tell when nothing of the command is left
    bool gone_ = false;     // and told so
    bool lost_ = false;     // the reaper went without being told to
    bool collect_failed_ = false;
    int status_ = 1;
};

// Makes the command's reaper, which starts the command; the command's pid, or -1 when nothing was
// started.
pid_t start_command(CommandReaper& reaper, const ChildPlan& plan, Pipe& out, Pipe& err) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // A signal that ends the package and came since the run began is seen here, and nothing is
    // started. Handled on this thread from now on, it waits blocked until the command exists and
    // is then relayed to it; handled on another thread, it is seen by the command before its exec.
    bool forked = false;
    if (interrupting_signal() == 0) forked = reaper.start(plan, out.write.get(), err.write.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    out.write.reset();
    err.write.reset();
    if (!forked) return -1;
    return reaper.await_start();
}

}  // namespace

CmdOutcome run_command_with_timeout(std::string command_line, std::string folder,
                                    uint64_t timeout_seconds, milliseconds drain_grace) {
    ChildPlan plan;
    if (!make_child_plan(command_line, std::move(folder), plan)) return CmdOutcome{};
    Pipe out, err;
    if (!make_pipe(out) || !make_pipe(err)) return CmdOutcome{};
    // In place before the command exists: a signal from now on reaches it.
    JobSignals signals;
    const auto started = Clock::now();
    CommandReaper reaper;
    // Once a signal that ends the package has come, nothing more is started: not started.
    const pid_t pid = start_command(reaper, plan, out, err);
    if (pid < 0) return CmdOutcome{};

    ChildRun run(reaper, pid, out, err, plan.folder, signals,
                 saturating_deadline(started, seconds_span(timeout_seconds)));
    const bool ended = run.wait();
    if (!ended) run.end_at_deadline();
    // A stop asked of the job that the run did not carry out (the deadline came first, or the
    // reaper went) ends with it.
    signals.cancel_stop();
    if (interrupting_signal() != 0) note_stop_while_command_ran();
    run.end_terminal_use();
    // From here on nothing signals the command's number: the reaper lets it go.
    reaper.finish();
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
