// One signal model for the whole run. From the start of the package to its exit, every signal
// whose default action would end the package (SIGINT, SIGQUIT, SIGTERM, SIGHUP and the others,
// but the faults a process raises on itself) is caught by one handler that only records it and
// wakes the waits. The run then stops at its next safe point: no new phase, command or BMC
// request but those that undo, every wait of the package gives up at once, the temporary changes
// are undone, and the exit steps run. Killed on the spot instead, the package would leave udev
// rules that hide every disk from udisks, the BMC's disk mounted, the USB link switched on, a
// shortened extracted file under its real name and the whole payload in its work folder.
//
// Ignored signals stay ignored, and a handler the package set itself (the interactive road's
// SIGINT) is left alone. The command runner catches a few more while a plug-in command runs
// (job_control.h) with the same handler, so one count and one latch serve both.
#pragma once

#include <signal.h>

#include <chrono>
#include <vector>

namespace kp {

// The signals the run catches for its whole length, SIGINT, SIGQUIT, SIGTERM and SIGHUP first.
const std::vector<int>& ending_signals();

// Installs the handler for the rest of the process on every ending signal whose disposition is
// the default one. Safe to call more than once.
void install_stop_latch();

// The one handler: counts the signal, records it as the run's stop when it would end the package,
// and wakes every waiting run. Async-signal-safe. Installed with SA_SIGINFO: a signal that a relay
// passed on (below) and that reached the package by itself from the same sender is counted once.
void on_package_signal(int sig, siginfo_t* info, void* context);

// A process of the package's own that passes on to the package, with sigqueue and the original
// sender's process id as the value, what a plug-in command's processes send it (the command's
// reaper). Such a signal and the same signal from the same sender directly, one within a few
// seconds of the other, are one signal: whichever comes second is not counted.
void note_signal_relay(pid_t relay);
// Once the relay has ended, before it is reaped: then its number may go to a stranger.
void forget_signal_relay(pid_t relay);
inline constexpr std::chrono::milliseconds kRelayedRepeatWindow{10000};

// True when the disposition is this handler.
bool is_package_handler(const struct sigaction& action);

// The signal that asked the run to stop, or 0. Once set it stays set for the process.
int stop_signal();
inline bool stop_requested() { return stop_signal() != 0; }

// Records `sig` as the stop when none is recorded yet, and wakes the waits.
void request_stop(int sig);

// How many times a stop was asked for since the last clearing: more than one means a signal came
// again while the run was already ending (it does not cut the clean-up short).
unsigned stop_requests();

// For tests that stopped a run in this process.
void clear_stop_for_tests();
// Counts the clearings, so that what was done once for a stop is done again for the next one.
unsigned stop_generation();

// Readable from the moment a stop is requested, for ever after; -1 when no pipe could be made.
// Waits that poll a descriptor add it to give up at once.
int stop_fd();

// How often the signal came since the process started (relays compare counts).
unsigned signal_count(int sig);

// Whether `sig` would end the package: caught by the handler while its own disposition is the
// default one. Set by the latch and by the command runner's own catching.
bool signal_ends_package(int sig);
void set_signal_ends_package(int sig, bool ends);

// Sleeps up to `duration` unless a stop is requested; the part not slept (all of it when the stop
// was already requested).
std::chrono::milliseconds sleep_unless_stopped(std::chrono::milliseconds duration);

// Once a stop is requested, the undo's own pauses (a BMC still busy with the request that ends
// its session, a disk that is slow to go) and the waits of its IPMI requests for their answers
// are still taken, but all of them together take at most this long, so that the package ends
// within its bound.
inline constexpr std::chrono::milliseconds kUndoPauseBudget{8000};

// The part of `wanted` an undo pause may still take after a stop (all of it before one), taken
// from the budget.
std::chrono::milliseconds take_undo_pause(std::chrono::milliseconds wanted);

// While one exists on a thread, that thread's pauses are not cut short by the stop.
class UndoPauseScope {
public:
    UndoPauseScope();
    ~UndoPauseScope();
    UndoPauseScope(const UndoPauseScope&) = delete;
    UndoPauseScope& operator=(const UndoPauseScope&) = delete;
};
bool in_undo_pause();

// A pipe that the handler writes a byte to at every signal, for one waiting run. Runs that wait
// at the same moment each take one; a run that gets none (-1) looks every few milliseconds.
class SignalWake {
public:
    SignalWake();
    ~SignalWake();
    SignalWake(const SignalWake&) = delete;
    SignalWake& operator=(const SignalWake&) = delete;

    int fd() const { return read_; }
    // Empties the pipe.
    void clear();

private:
    int slot_ = -1;
    int read_ = -1;
};

}  // namespace kp
