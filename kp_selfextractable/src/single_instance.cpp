/*
 * Admits one run at a time. A lock file records the owner's process id, and then an abstract
 * socket name, which the kernel grants to one process only, is bound. admit_run takes both, keeps
 * the socket open until the process ends, and checks for root only afterwards. release_lock_file
 * deletes the file at the end of an admitted run, while the socket needs no release.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "exit_codes.h"
#include "logger.h"
#include "platform.h"
#include "text.h"
#include "utility.h"

namespace kp {
namespace {

// O_NOFOLLOW makes open fail when the lock path is a symbolic link.
constexpr int kFileFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// A process id is at most ten digits; anything longer is no process id.
constexpr size_t kLockContentLimit = 64;

std::string error_text(int error) { return std::generic_category().message(error); }

std::string lock_path() { return system_path(kLockFile); }

// The process id the file names; 0 when the content is no number (a stale lock).
uint32_t recorded_pid(int fd) {
    WholeFile content = read_regular_file(fd, kLockContentLimit);
    if (!content.bytes || !is_valid_utf8(*content.bytes)) return 0;
    return parse_unsigned<uint32_t>(*content.bytes).value_or(0);
}

// False when another live process owns the lock file.
bool lock_file_is_ours_to_take(const std::string& path) {
    // O_EXCL makes creation atomic: of several racing processes only one creates the file, and the
    // others go on to read the recorded owner.
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kFileFlags, 0666));
    if (created.valid()) return true;
    log_debug("Info : " + error_text(errno));
    UniqueFd existing(::open(path.c_str(), O_RDONLY | kFileFlags));
    if (!existing.valid()) {
        log_debug("Error issue with open lock file : " + error_text(errno));
        return false;
    }
    const uint32_t pid = recorded_pid(existing.get());
    struct stat st {};
    // Any failure of stat is taken as a dead owner, so the stale lock is taken over.
    if (::stat(system_path("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
        log_debug("KOB is already running and its PID is [" + std::to_string(pid) + "]");
        return false;
    }
    return true;
}

void write_own_pid(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | kFileFlags));
    if (!file.valid()) {
        log_debug("failed to open a file in write mode : " + error_text(errno));
        return;
    }
    log_debug("open file .lock is success");
    const std::string pid = std::to_string(::getpid());
    // Cleared so that a short write which sets no errno gets its own text instead of an old error.
    errno = 0;
    if (!write_all(file.get(), pid)) {
        log_debug("Error : " + (errno != 0 ? error_text(errno) : "failed to write whole buffer"));
        return;
    }
    log_debug(".lock is updated with PID: " + pid);
}

UniqueFd bind_abstract_name(std::string_view name) {
    sockaddr_un address {};
    if (name.size() >= sizeof address.sun_path) return UniqueFd();
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    address.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace, so nothing is left on disk.
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Only the used bytes count, so no trailing NULs join the name. With Linux's 2-byte family
    // field, the 50-byte default name gives 2 + 1 + 50 = 53.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return UniqueFd();
    return sock;
}

// The kernel releases the name when the process ends, whichever way it ends; until then no
// step of the run may close it.
void keep_lock_socket(UniqueFd socket) {
    // Never deleted, so the descriptor stays open until exit. Only the first valid socket is kept,
    // and a later one closes with the parameter.
    static UniqueFd* held = nullptr;
    if (socket.valid() && held == nullptr) held = new UniqueFd(std::move(socket));
}

}  // namespace

InstanceLock take_single_instance_lock(std::string_view socket_name) {
    InstanceLock lock;
    const std::string path = lock_path();
    if (!lock_file_is_ours_to_take(path)) {
        lock.code = ALREADY_RUNNING;
        return lock;
    }
    write_own_pid(path);
    lock.socket = bind_abstract_name(socket_name);
    if (!lock.socket.valid()) lock.code = ALREADY_RUNNING;
    return lock;
}

Admission admit_run(std::string_view socket_name) {
    InstanceLock lock = take_single_instance_lock(socket_name);
    keep_lock_socket(std::move(lock.socket));
    // Root is checked after the lock steps, so a non-root user gets NOT_ROOT_USER even when
    // another run holds the lock.
    if (effective_uid() != 0) {
        print_line(exe_file_name() + " Error: Package execution requires 'root' user privileges.");
        return {NOT_ROOT_USER, false};
    }
    if (lock.code == ALREADY_RUNNING) {
        const std::string text =
            "Exit code = 1 (An update package is already running. Wait until it is completed "
            "before proceeding with another update.)";
        log_debug(text);
        print_line(text);
        return {ALREADY_RUNNING, false};
    }
    return {0, true};
}

void release_lock_file() {
    if (::unlink(lock_path().c_str()) != 0)
        log_debug("Failed to delete lock file with error : " + error_text(errno));
    log_debug("release_resource completed");
}

}  // namespace kp
