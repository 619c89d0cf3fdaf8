// The processes of one plug-in command, and nothing else.
//
// A command's job is every process it started, in its process group or not (a flasher started
// with `setsid`, `set -m` or a setpgid of its own keeps the terminal's keys away), and nothing
// else: not what an earlier command left running (a daemon restarted on purpose), not whatever
// such a process starts later, not the package's own helpers. On the roads that end a command
// before its own end (a signal that ends the package, the time-out) the run waits for, and at the
// deadline kills, all of the job, and only the job.
//
// So each command is started by a reaper of its own: a small child of the package that makes
// itself the child subreaper and then starts the command. What the command's processes leave
// behind when they die comes to that reaper rather than to init (`setsid -f` orphans its program
// at once, while the command still runs), and the reaper's children are therefore exactly the
// command and what is left of its processes; a process outside its subtree can never become one.
// The package itself is no subreaper, so what earlier commands left runs on under init.
//
// The reaper keeps the command unreaped (a zombie, once it has ended) until the run tells it to
// finish. While it does, the command's process id, and so the number of the command's process
// group, cannot be given to another process: a group that has emptied cannot be taken over by a
// stranger who then gets the deadline's SIGKILL or a relayed Ctrl-C. Every signal to the group
// goes through the reaper, before that point only.
//
// The run and its reaper talk over one socket pair. The reaper tells: the command started (its
// process id) or could not be (the errno), its stops, continuations and end (the run keeps every
// decision of job control, job_control.h), and, once asked to hunt, that nothing of the command
// is left. The run asks: a signal to the command's group, the hunt, the kill of everything that
// is left (at the deadline, and again for whatever comes to the reaper after), and the finish.
// Each order is numbered, and each report carries the number of the last order carried out
// before it: a stop told before the run's own continuation was carried out is over already and
// is dropped, as waitpid would no longer have shown it. On a normal end the run finishes the
// reaper at once: what the command left running is not waited for and goes to init when the
// reaper ends.
//
// For the command the reaper stands for the package: a signal a process of the command sends it
// (a plug-in's `kill $PPID`) is passed on to the package as the same signal, whether that process
// still exists when the reaper looks or has already ended (`env kill`, a subshell). A signal from a
// process known to be none of the command's (alive elsewhere, the package, one of a pid namespace
// further out) is ignored: the reaper leads a process group of its own and bears the package's
// name, so the terminal's keys and a signal to the package's group, to every process of its name
// or of its control group reach the package by themselves. What is passed on carries the sender's
// number, and the package counts a signal that reached it both ways once (stop_latch.h). The
// reaper reads /proc only where it is of its own pid namespace; elsewhere it takes no list of
// children and passes on every signal a process sent. A stop of the reaper never holds the run:
// the package continues it with every order and while it waits for it.
//
// The reaper is a copy of the package, made while other threads may hold locks: from the fork to
// its end, and in the command between fork and exec, only async-signal-safe system calls are
// made, with every signal blocked (the reaper never runs the package's handlers; a SIGKILL of the
// package reaches it as a SIGKILL of its own, and it passes the same on to the command).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "fd_io.h"

namespace kp {

struct ChildPlan;

class CommandReaper {
public:
    enum class News : int32_t {
        Started = 1,
        NotStarted,
        Stopped,
        Continued,
        Ended,
        Gone,
        Acknowledged,  // the kill of everything left was carried out (not handed on)
    };
    struct Report {
        News kind;
        int32_t value;  // Started: the pid; NotStarted: the errno; Stopped: the signal; Ended:
                        // the raw wait status
    };

    // How long the run waits for a reaper that does not answer (a command stuck in the kernel
    // after the deadline's kill, a reaper stopped again and again) before it kills it: the
    // reaper's death takes the command with it.
    static constexpr std::chrono::milliseconds kAnswerGrace{5000};

    CommandReaper() = default;
    // Finishes the reaper when the run has not.
    ~CommandReaper();
    CommandReaper(const CommandReaper&) = delete;
    CommandReaper& operator=(const CommandReaper&) = delete;

    // Forks the reaper, which starts the command of `plan` with its standard output and error on
    // `out_fd` and `err_fd` (the caller closes its own copies afterwards). To be called with every
    // signal blocked. False when no reaper could be made: nothing was started.
    bool start(const ChildPlan& plan, int out_fd, int err_fd);

    // Waits for the first news: the command's process id, or -1 when it did not start (the
    // reaper has then ended).
    pid_t await_start();

    // Readable when there is news, or once the reaper has gone.
    int news_fd() const { return channel_.get(); }

    // Appends the news there is now, in order, but stops that the run's own continuation has
    // ended already; false once the reaper is gone and all of its news has been taken.
    bool take_news(std::vector<Report>& news);

    // The orders. Until finish() the command's number is held for it.
    void signal_group(int sig);
    // Tells Gone once the command has ended and nothing of it is left.
    void hunt();
    // Kills the command's group and every process of it, now and as they come to the reaper;
    // tells Gone as hunt() does. The order's number.
    uint32_t kill_all();
    // True once the reaper has carried out the order numbered `order`.
    bool carried_out(uint32_t order) const { return acknowledged_ >= order; }
    // The reaper lets the command's number go and ends, waiting for nothing the command left; it
    // is reaped before this returns (killed when it does not end within kAnswerGrace).
    void finish();
    // Kills the reaper that does not answer, and with it the command; reaped before this returns.
    void abandon();

    // Continues a reaper someone stopped; the package's own unreaped child.
    void wake() const;

private:
    void order(int32_t kind, int32_t value);

    pid_t pid_ = -1;  // the reaper's
    UniqueFd channel_;
    uint32_t orders_ = 0;          // the number of the last order sent
    uint32_t last_continue_ = 0;   // the number of the last SIGCONT sent to the command's group
    uint32_t acknowledged_ = 0;    // the number of the last order the reaper told it carried out
};

}  // namespace kp
