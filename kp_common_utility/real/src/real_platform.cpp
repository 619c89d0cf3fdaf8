#include "real_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ipmi_device.h"
#include "platform.h"
#include "real_host_network.h"

extern char** environ;

static_assert(sizeof(kp::ScsiIdLun) == 2 * sizeof(int), "SCSI_IOCTL_GET_IDLUN record of two ints");

namespace kp {
namespace {

std::optional<std::string> real_executable_path() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

int real_run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int real_run_shell(const std::string& line) {
    return real_run_program({"/bin/sh", "-c", line});
}

// The program's standard output through a close-on-exec pipe, read to the end (the child must
// not block on a full pipe) but kept only up to `limit`; its standard error on /dev/null when
// `quiet`, else left alone.
ShellOutput spawn_capturing(const std::vector<std::string>& argv, size_t limit, bool quiet) {
    ShellOutput result;
    if (argv.empty()) return result;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return result;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = limit - std::min(limit, result.output.size());
        result.output.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ShellOutput{-1, std::move(result.output)};
    }
    result.status = status;
    return result;
}

ShellOutput real_run_shell_capture(const std::string& line) {
    return spawn_capturing({"/bin/sh", "-c", line}, kShellOutputLimit, false);
}

ShellOutput real_run_program_capture(const std::vector<std::string>& argv, size_t limit) {
    return spawn_capturing(argv, limit, true);
}

std::string real_system_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string();
    return u.sysname;
}

std::string real_machine_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string();
    return u.machine;
}

std::chrono::milliseconds real_sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return std::chrono::milliseconds(0);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec want{static_cast<time_t>(secs.count()),
                  static_cast<long>(std::chrono::nanoseconds(duration - secs).count())};
    timespec left{};
    if (::nanosleep(&want, &left) == 0) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec));
}

// The package's environment with the child's own values put over it.
std::vector<std::string> child_environment(const ChildStart& child) {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(child.environment.begin(), child.environment.end(),
                                    [&](const auto& kv) { return kv.first == name; });
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : child.environment) entries.push_back(name + "=" + value);
    return entries;
}

int real_start_program(const ChildStart& child) {
    if (child.argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : child.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(child);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (child.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, child.stdin_fd, STDIN_FILENO);
    if (child.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, child.stdout_fd, STDOUT_FILENO);
    // The child starts with no blocked signal and the default SIGPIPE, whatever this process set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int real_wait_child(int pid) {
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int real_restart() {
    ::sync();
    ::reboot(RB_AUTOBOOT);
    return -1;
}

IpmiDeviceBindings real_ipmi_device() {
    IpmiDeviceBindings d;
    d.open = [](const std::string& node) { return ::open(node.c_str(), O_RDWR | O_CLOEXEC); };
    d.send = [](int fd, ipmi_req* request) { return ::ioctl(fd, IPMICTL_SEND_COMMAND, request); };
    // ppoll, not select: a descriptor above FD_SETSIZE must not overflow an fd_set.
    d.wait_readable = [](int fd, const timespec& limit, short& revents) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::ppoll(&p, 1, &limit, nullptr);
        revents = p.revents;
        return rc;
    };
    d.receive_trunc = [](int fd, ipmi_recv* answer) {
        return ::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, answer);
    };
    d.close = [](int fd) { return ::close(fd); };
    return d;
}

ScsiDeviceBindings real_scsi_device() {
    ScsiDeviceBindings d;
    d.open = [](const std::string& node) {
        return ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    d.emulated_host = [](int fd, int& emulated) { return ::ioctl(fd, SG_EMULATED_HOST, &emulated); };
    d.scsi_id = [](int fd, sg_scsi_id& id) { return ::ioctl(fd, SG_GET_SCSI_ID, &id); };
    d.id_lun = [](int fd, ScsiIdLun& id_lun) {
        return ::ioctl(fd, SCSI_IOCTL_GET_IDLUN, &id_lun);
    };
    d.bus_number = [](int fd, int& host) { return ::ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &host); };
    d.read = [](int fd, void* buffer, size_t count, off_t offset) {
        return ::pread(fd, buffer, count, offset);
    };
    d.close = [](int fd) { return ::close(fd); };
    return d;
}

}  // namespace

void install_real_platform() {
    PlatformBindings b;
    b.system_path = [](std::string_view p) { return std::string(p); };
    b.executable_path = real_executable_path;
    b.run_program = real_run_program;
    b.run_shell = real_run_shell;
    b.run_shell_capture = real_run_shell_capture;
    b.system_name = real_system_name;
    b.machine_name = real_machine_name;
    b.sleep_for = real_sleep_for;
    b.restart = real_restart;
    b.start_program = real_start_program;
    b.wait_child = real_wait_child;
    b.run_program_capture = real_run_program_capture;
    b.silence_stderr = [] { return std::freopen("/dev/null", "w", stderr) != nullptr; };
    b.effective_uid = [] { return ::geteuid(); };
    b.ipmi = real_ipmi_device();
    b.scsi = real_scsi_device();
    b.network = real_host_network();
    install_platform(std::move(b));
}

}  // namespace kp
