// The single-instance lock: a lock file holding the owner's process id, and an abstract AF_UNIX
// socket name that the kernel gives to one process at a time. The file tells an administrator
// who runs; the socket decides, since binding an abstract name is atomic and the kernel frees
// it when its holder ends, however it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fd_io.h"

namespace kp {

// Fixed system path of the lock file.
inline constexpr std::string_view kLockFile = "/var/log/vesk/updatepackage/.lock";
// "Global\KP_KOB_" and a fixed GUID: 50 bytes. Every build that is to exclude the others must
// use the same name.
inline constexpr std::string_view kLockSocketName =
    "Global\\KP_KOB_6F3C2A91-5D4E-4B7A-9C1E-2A8D7F0B3E64";

struct InstanceLock {
    uint8_t code = 0;  // 0 taken, ALREADY_RUNNING otherwise
    UniqueFd socket;   // bound to the name when the lock was taken
};

// The lock steps of a run: the lock file (a stale one, whose process is gone, is taken over)
// and then the socket. Failing to rewrite the file's process id does not stop the run.
InstanceLock take_single_instance_lock(std::string_view socket_name = kLockSocketName);

struct Admission {
    uint8_t code = 0;        // 0, NOT_ROOT_USER or ALREADY_RUNNING
    bool lock_held = false;  // the lock was taken and the user is root: the file goes at exit
};

// The lock steps, then the root check: a non-root user always hears about root, whatever the
// lock steps found. The socket, once bound, stays open until the process ends.
Admission admit_run(std::string_view socket_name);

// Deletes the lock file (only a run that took the lock and passed the root check may).
void release_lock_file();

}  // namespace kp
