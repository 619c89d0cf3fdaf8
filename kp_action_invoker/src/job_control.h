// The package and the plug-in command it runs are one job for the administrator: Ctrl-C,
// Ctrl-Z, `fg` and a signal to the package reach the command as if both were one process group,
// and no command outlives the package.
//
// The command runs in a process group of its own, so that a time-out can end it and everything
// it started with one kill, and a terminal reached through it cannot stop the package. While a
// command runs, the package catches SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT and
// the runner relays each, as the same signal, to the command's group (a flasher may ignore
// SIGINT during a critical write: nothing is turned into SIGKILL before the command's own
// time-out). The terminal stays with the package's group, so the keys reach the package first;
// a command that reads the terminal gets it handed over, as a shell's `fg` would. When the
// command stops, the package stops itself too, so the shell sees the whole job stopped.
//
// The other shape, the command left in the package's own group with the package a child
// subreaper that hunts its descendants at a time-out, needs a walk over /proc that races with
// every fork, and a SIGTERM sent to the package alone would still have to be relayed.
//
// A signal that would have ended the package (its disposition was the default one) is not lost:
// the runner waits for the command, and the drivers then end the run with 1 without any later
// step. A signal the package ignores stays ignored; one the package handles itself (the
// interactive road's SIGINT) is only relayed.
//
// The handlers only count the signal and write a byte to each waiting run's pipe; the runner's
// wait loop does the rest.
#pragma once

#include <array>
#include <csignal>
#include <vector>

#include "fd_io.h"

namespace kp {

// The signals relayed to a running command, in the order they are relayed when several came.
inline constexpr std::array<int, 6> kRelayedSignals{SIGINT, SIGQUIT, SIGTERM,
                                                    SIGHUP, SIGTSTP, SIGCONT};

// The signal that would have ended the package while a plug-in command ran, or 0. Once set, no
// further command starts; it stays set for the rest of the process.
int interrupting_signal();

// For tests that interrupted a run in this process.
void clear_interrupting_signal();

// One run's part, from before the command starts until it has been reaped: the handlers are in
// place while at least one run holds such an object, and the package's own dispositions come back
// when the last one goes. SIGTTOU is ignored meanwhile: the package's own output never stops it.
class JobSignals {
public:
    JobSignals();
    ~JobSignals();
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;

    // Readable when a signal came (SIGCHLD included); -1 when this run got no pipe (the wait then
    // looks every few milliseconds).
    int wake_fd() const { return read_.get(); }
    // Empties the pipe.
    void clear_wake();
    // The relayed signals that came since the last call, each once, in relay order.
    std::vector<int> take_new_signals();
    // A command that held the terminal was ended by the key's signal (SIGINT, SIGQUIT): the
    // package did not see the key, so it takes the signal as its own.
    static void take_keyboard_signal(int sig);

private:
    UniqueFd read_;
    UniqueFd write_;
    int slot_ = -1;
    std::array<unsigned, kRelayedSignals.size()> seen_{};
};

}  // namespace kp
