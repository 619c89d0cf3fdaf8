// The bodies behind the platform's program runners, child starts and waits on descriptors.
// Every child is started without a shell, with no blocked signal and the default SIGPIPE
// whatever this process set, and sees only its standard descriptors of ours.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "platform.h"

namespace kp::process {

// argv[0] is looked up in PATH. The wait status, or -1 when the program could not be started.
int run(const std::vector<std::string>& argv);
// As run, its standard output captured up to `limit` bytes and the rest read and dropped; its
// standard error on /dev/null when `quiet`, else this process's.
ShellOutput run_capturing(const std::vector<std::string>& argv, size_t limit, bool quiet);
// The child's pid without waiting for it; -1 with errno when it did not start.
int start(const ChildStart& child);
// Waits for that pid only; its wait status, or -1 with errno.
int wait(int pid);
// ppoll for POLLIN on `fd` for at most `limit`; a signal does not cut the wait short. ppoll's
// result, its revents in `revents` (0 when it failed).
int poll_readable(int fd, const timespec& limit, short& revents);
// As poll_readable, but the run's stop (stop_latch.h) ends the wait: -1 with EINTR, at once when
// the stop was requested before.
int poll_readable_unless_stopped(int fd, const timespec& limit, short& revents);

}  // namespace kp::process
