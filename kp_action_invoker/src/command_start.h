// The command between fork and exec. The process that runs this is a copy of a process that may
// have had other threads holding locks: only async-signal-safe calls are made, with every signal
// blocked until the exec, and the outcome of the exec is written to a close-on-exec pipe (nothing
// when the exec went through: the pipe closes).
#pragma once

#include <sys/types.h>

namespace kp {

struct ChildPlan;

// Starts the command of `plan` in its folder, in a process group of its own, with its standard
// output and error on `out_fd` and `err_fd`, every signal's disposition the default one and no
// descriptor but 0, 1 and 2. Killed by the kernel when `parent` (its parent at the fork) goes.
// On failure the errno goes to `report_fd` and the process exits with 127.
[[noreturn]] void exec_command(const ChildPlan& plan, int out_fd, int err_fd, int report_fd,
                               pid_t parent);

}  // namespace kp
