// The one place where the update side starts a program of the payload: a command line from
// PIEConfig.xml (or the rollback tool) run in the work folder without any shell, with its output
// captured and a time-out.
//
// The plug-in command contract: the first word names a program file inside the folder, started
// as "./" + that word; every other word is one argument, nothing is expanded or unquoted; the
// environment is the package's own with LD_LIBRARY_PATH set to "."; standard input is inherited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captured_stream.h"

namespace kp {

inline constexpr uint32_t CMD_FINISHED = 30;     // the child ended on its own
inline constexpr uint32_t CMD_TIMED_OUT = 31;    // killed at the time-out, then reaped
inline constexpr uint32_t CMD_NOT_STARTED = 35;  // no child could be started

// What one run gave. When no child was started, or its output could not be collected or it
// could not be reaped, both outputs are empty and `status` is the raw value 1.
struct CmdOutcome {
    CapturedStream stdout;  // raw bytes, not decoded
    CapturedStream stderr;
    int32_t status = 1;  // raw wait status
    uint32_t code = CMD_NOT_STARTED;
};

// How long output is still read after the child was reaped: a process the child left behind
// (in another session) may hold the pipes open for ever.
inline constexpr std::chrono::milliseconds kDrainGrace{2000};

// The words of a command line: split at runs of characters with the Unicode White_Space
// property; bytes that are not well-formed UTF-8 belong to words.
std::vector<std::string> split_command_words(std::string_view command_line);

// Runs the command in `folder` and blocks until the child has ended, or has been killed (with
// every other process it started) at the time-out and reaped. A time-out of 0 kills at once a
// child that has not ended already. Safe to call from any thread; the child inherits no
// descriptor but 0, 1, 2. Meanwhile the package and the command are one job (job_control.h): the
// package's keys and signals are passed on to the command's group, a stop the job was asked for
// stops the package too (time spent so does not count against the time-out), any other stop of
// the command leaves its time-out counting. Once a signal that ends the package has come
// (interrupting_signal()), the run returns only when no process the command started is left, in
// its group or not (at the time-out the rest is killed), and no further command starts: not
// started. After a time-out, too, every process of the command is gone before the run returns.
// Processes a command leaves behind when it ends by itself are not waited for, and what other
// commands left running is never taken for this command's (command_reaper.h).
CmdOutcome run_command_with_timeout(std::string command_line, std::string folder,
                                    uint64_t timeout_seconds,
                                    std::chrono::milliseconds drain_grace = kDrainGrace);

// The exit code in a raw wait status, when the child exited (bits 0-6 zero: bits 8-15).
std::optional<int> exit_code_of(int status);

// "exit status: 5", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)",
// "stopped (not terminated) by signal: 19 (SIGSTOP)", "continued (WIFCONTINUED)",
// "unrecognised wait status: 255 0xff".
std::string status_text(int status);

}  // namespace kp
