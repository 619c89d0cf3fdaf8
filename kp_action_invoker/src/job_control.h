// The package and the plug-in command it runs are one job for the administrator: Ctrl-C,
// Ctrl-Z, `fg` and a signal to the package reach the command as if both were one process group,
// and no command outlives the package.
//
// The command runs in a process group of its own, so that a time-out can end it and everything
// it started with one kill, and a terminal reached through it cannot stop the package. While a
// command runs, the package catches SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT, and
// every other signal whose default action would end it but the faults a process raises on
// itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS); the runner relays each, as
// the same signal, to the command's group (a flasher may ignore SIGINT during a critical write:
// nothing is turned into SIGKILL before the command's own time-out). The terminal stays with the
// package's group, so the keys reach the package first; a command that reads the terminal gets
// it handed over, as a shell's `fg` would, but only while a key cannot end the package (the
// interactive road, or a package already ending): otherwise a Ctrl-C would reach the command
// alone and the package would go on as if nothing had happened. When the command stops, the
// package stops too, so the shell sees the whole job stopped; time spent so is not counted
// against the command's time-out. In an orphaned process group no shell could ever continue the
// package: there a Ctrl-Z is dropped (as the system drops it for a process that does not catch
// it), and a command stopped anyway stays stopped while its time-out runs on.
//
// The other shape, the command left in the package's own group with the package a child
// subreaper that hunts its descendants at a time-out, needs a walk over /proc that races with
// every fork, and a SIGTERM sent to the package alone would still have to be relayed. (The
// runner does become a subreaper while it waits out an interrupted or timed-out command's group:
// see kp_cmd_execute.cpp.)
//
// A signal that would have ended the package (its disposition was the default one) is not lost:
// the runner waits for the command and everything left in its group, and the drivers then end
// the run with 1 without any later step. A signal the package ignores stays ignored; SIGINT,
// SIGQUIT, SIGTERM and SIGHUP handled by the package itself (the interactive road's SIGINT) are
// only relayed; any other signal the package handles itself (a timer of its own) is left to it.
//
// The handlers only count the signal and write a byte to the waiting runs' pipes; the runner's
// wait loop does the rest.
#pragma once

#include <signal.h>

#include <vector>

#include "stop_latch.h"

namespace kp {

// The signals relayed to a running command, in the order they are relayed when several came
// (a stop before a continuation).
const std::vector<int>& relayed_signals();

// The signal that would have ended the package while a plug-in command ran, or 0. Once set, no
// further command starts; it stays set for the rest of the process.
int interrupting_signal();

// For tests that interrupted a run in this process.
void clear_interrupting_signal();

// True when the signal that stops the run came while a plug-in command ran (the command has
// then ended before the runner returned).
bool stopped_while_command_ran();
void note_stop_while_command_ran();

// True when a shell of the package's session can continue the package once it has stopped: its
// process group is not orphaned (somewhere up the chain of its parents within its own group, a
// parent is in another group of the same session). An orphaned group is never continued by
// anyone, so a package that stopped there would hold its lock for ever.
bool shell_can_resume_package();

// One run's part, from before the command starts until it has been reaped: the handlers are in
// place while at least one run holds such an object, and the package's own dispositions come back
// when the last one goes. SIGTTOU is ignored meanwhile: the package's own output never stops it.
class JobSignals {
public:
    JobSignals();
    // A SIGTSTP that came after the last relay (the command had already ended) is raised again
    // once the package's own disposition is back: the job stops as the key asked.
    ~JobSignals();
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;

    // Readable when a signal came (SIGCHLD included); -1 when this run got no pipe (the wait then
    // looks every few milliseconds).
    int wake_fd() const { return wake_.fd(); }
    // Empties the pipe.
    void clear_wake();
    // The relayed signals that came since the last call, each once, in relay order.
    std::vector<int> take_new_signals();
    // True while `sig` would end the package (its own disposition is the default one).
    static bool ends_package(int sig);
    // A command that held the terminal was ended by the key's signal (SIGINT, SIGQUIT): the
    // package did not see the key, so it takes the signal as its own.
    static void take_keyboard_signal(int sig);

private:
    SignalWake wake_;
    unsigned seen_[NSIG] = {};
};

}  // namespace kp
