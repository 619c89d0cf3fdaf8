// The package and the plug-in command it runs are one job for the administrator: Ctrl-C,
// Ctrl-Z, `fg` and a signal to the package reach the command as if both were one process group,
// and no command outlives the package.
//
// The command runs in a process group of its own, so that a time-out can end its group with one
// kill, and a terminal reached through it cannot stop the package. While a command runs, the
// package catches SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP and SIGCONT, and every other signal
// whose default action would end it but the faults a process raises on itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS); the runner relays each, as the same signal, to the
// command's group (a flasher may ignore SIGINT during a critical write: nothing is turned into
// SIGKILL before the command's own time-out). The terminal stays with the package's group, so
// the keys reach the package first; a command that reads the terminal gets it handed over, as a
// shell's `fg` would, but only while a key cannot end the package (the interactive road, or a
// package already ending): otherwise a Ctrl-C would reach the command alone and the package would
// go on as if nothing had happened. The terminal's modes are saved when it is handed over and put
// back when the package takes it back from a command that stopped or was ended by a signal, as a
// shell does. A command that held the terminal and died of a signal the terminal sends its
// foreground group (the interrupt or quit key, SIGHUP once the terminal has hung up) ends the
// package as the key would have; any other signal it died of (an alarm of its own, a SIGTERM it
// sent itself, SIGXFSZ) is the command's own result.
//
// Stops. The package stops only when its job was asked to: a SIGTSTP to the package (the suspend
// key, `kill -TSTP`), relayed to the command, or the suspend key typed while the command held the
// terminal, which reached the command alone; the package then takes the terminal back and sends
// SIGTSTP to its own process group, as the key would have done, so that every process of the job
// (a wrapper script of the administrator's too) stops and the shell that started the job sees it
// stopped. The package stops itself with the job's own signal (SIGTSTP, as the key would) and in a
// way no continuation can overtake: from the moment it begins to stop its job, a SIGCONT to the
// package (a shell's `fg`, a script's `kill -CONT %1` sent at once) ends its stop or keeps it from
// coming, as the system does for a job that stops by itself. Time spent so is not counted against
// the command's time-out. Any other stop of the
// command (a `kill -STOP`, a stop of its own, a read of the terminal from a background job) leaves
// the command stopped with its time-out still counting: the package cannot tell whether anyone
// would see its job stopped (a wrapper script, `timeout` or a CI runner waits for its child
// without watching stops, and a stopped package counts nothing), while the time-out always ends
// the run. In an orphaned process group no shell could ever continue the package: there a Ctrl-Z
// is dropped, as the system drops it for a process that does not catch it (a command that the key
// reached while it held the terminal is continued at once).
//
// The command's processes. Each command is started by a reaper of its own, a child subreaper
// that holds the command's number for it (command_reaper.h): what the command's processes leave
// behind when they die comes to that reaper rather than to init, in the command's group or not (a
// flasher started with `setsid`, `set -m` or a setpgid of its own), and nothing else ever does.
// On the roads that end a command before its own end (a signal that ends the package, the
// time-out) the package waits for every one of them, and only for them; when the command ends by
// itself, nothing it left running is waited for. The other shape, the command left in the
// package's own group, would have to find every process of the command for each kill (one kill of
// a group cannot miss a process forked meanwhile), and a SIGTERM sent to the package alone would
// still have to be relayed.
//
// A signal that would have ended the package (its disposition was the default one) is not lost:
// the runner waits for the command and every process it started, and the drivers then end the run
// with 1 without any later step. A signal the package ignores stays ignored; SIGINT, SIGQUIT,
// SIGTERM and SIGHUP handled by the package itself (the interactive road's SIGINT) are only
// relayed; any other signal the package handles itself (a timer of its own) is left to it.
//
// The handlers only count the signal and write a byte to the waiting runs' pipes; the runner's
// wait loop does the rest.
#pragma once

#include <signal.h>

#include <chrono>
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

// True when a process of `group` is alive (a zombie is not), as /proc lists them; true as well
// when /proc cannot be read or is another pid namespace's. Reads only: a number held by nobody is never signalled to find out.
bool group_has_live_process(pid_t group);

// One run's part, from before the command starts until it has been reaped: the handlers are in
// place while at least one run holds such an object, and the package's own dispositions come back
// when the last one goes. SIGTTOU is ignored meanwhile: the package's own output never stops it.
class JobSignals {
public:
    JobSignals();
    // A SIGTSTP that came after the last relay (the command had already ended) stops the package
    // once its own disposition is back, as the key asked, unless a SIGCONT came after it too.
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

    // The package's own stop, for a stop its job was asked for, in two steps. begin_stop() sends
    // the calling thread a SIGTSTP and holds it blocked there; complete_stop() lets it act with its
    // default action. A continuation drops a stop signal that is still pending, so a SIGCONT that
    // comes at any moment after the begin leaves the package running, or continues it.
    //
    // Begins it (nothing when begun already). A SIGCONT counted since the baseline (the last
    // take_new_signals() with `since_take`, else now) is over already: then the stop is not taken.
    void begin_stop(bool since_take);
    // Ends a begun stop without stopping.
    void cancel_stop();
    // Stops the package unless a continuation came since the begin; with `whole_group`, its process
    // group gets the same signal first, the one signal the package sends to its own group (the
    // command's reaper leads a group of its own: it does not stop). Returns once the package runs
    // again, with the time that took.
    std::chrono::steady_clock::duration complete_stop(bool whole_group);
    // A command that held the terminal was ended by `sig`: when the terminal sends that signal to
    // its foreground group (SIGINT, SIGQUIT, and SIGHUP when the terminal has hung up), the key or
    // the hang-up was meant for the whole job and the package, which did not get it, takes it as
    // its own. Any other signal is the command's own end.
    static void take_terminal_signal(int sig, bool hung_up);

private:
    SignalWake wake_;
    unsigned seen_[NSIG] = {};
    bool stop_begun_ = false;
    unsigned continued_before_stop_ = 0;  // SIGCONT's count at the stop's baseline
    sigset_t mask_before_stop_{};
};

// For tests: called on the thread that stops the package, once the stop was sent, just before it
// takes effect (a continuation sent from there comes at the last moment).
void set_own_stop_hook_for_tests(void (*hook)());

}  // namespace kp
