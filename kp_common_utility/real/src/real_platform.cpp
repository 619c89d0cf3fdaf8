/*
 * Assembles the PlatformBindings that act on the running Linux machine and passes them to
 * install_platform. Through that table the program reaches processes, clocks, the reboot call, the
 * IPMI and SCSI device nodes and the network. Most entries are one-line lambdas over a single
 * system call or ioctl that return its raw result. The process and sleeping entries come from
 * process_io and sleep_unless_stopped, and the network entries come from real_host_network.
 */
#include "real_platform.h"

#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ipmi_device.h"
#include "platform.h"
#include "process_io.h"
#include "real_host_network.h"
#include "stop_latch.h"

// The ioctl at SCSI_IOCTL_GET_IDLUN writes two ints into a ScsiIdLun, so the record must be
// exactly that size to be written in place.
static_assert(sizeof(kp::ScsiIdLun) == 2 * sizeof(int), "SCSI_IOCTL_GET_IDLUN record of two ints");

namespace kp {
namespace {

std::optional<std::string> real_executable_path() {
    // readlink adds no terminating NUL, so the string is built from the returned length n. A
    // failure or an empty result gives no path.
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

ShellOutput real_run_shell_capture(const std::string& line) {
    // Runs the line through /bin/sh -c with output capped at kShellOutputLimit. The last argument
    // to run_capturing is false here, while real_run_program_capture passes true.
    return process::run_capturing({"/bin/sh", "-c", line}, kShellOutputLimit, false);
}

ShellOutput real_run_program_capture(const std::vector<std::string>& argv, size_t limit) {
    return process::run_capturing(argv, limit, true);
}

std::string real_system_name() {
    struct utsname u {};
    // When uname fails, the name is empty.
    if (::uname(&u) != 0) return std::string();
    return u.sysname;
}

std::string real_machine_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string();
    return u.machine;
}

std::chrono::milliseconds real_monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Gives milliseconds from an unspecified monotonic starting point, so only differences between
    // two values mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// sync writes out cached file data first, because reboot with RB_AUTOBOOT does not. reboot returns
// only when it fails, so -1 reaches the caller only when no restart happened.
int real_restart() {
    ::sync();
    ::reboot(RB_AUTOBOOT);
    return -1;
}

IpmiDeviceBindings real_ipmi_device() {
    IpmiDeviceBindings d;
    // The node is opened read-write because commands are sent and answers received on the same
    // descriptor.
    d.open = [](const std::string& node) { return ::open(node.c_str(), O_RDWR | O_CLOEXEC); };
    d.send = [](int fd, ipmi_req* request) { return ::ioctl(fd, IPMICTL_SEND_COMMAND, request); };
    d.wait_readable = process::poll_readable;
    // IPMICTL_RECEIVE_MSG_TRUNC hands back an answer cut to the caller's buffer rather than
    // failing when the answer is longer.
    d.receive_trunc = [](int fd, ipmi_recv* answer) {
        return ::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, answer);
    };
    d.close = [](int fd) { return ::close(fd); };
    return d;
}

ScsiDeviceBindings real_scsi_device() {
    ScsiDeviceBindings d;
    d.open = [](const std::string& node) {
        // Opening read-only is enough for the ioctls and pread below, and O_NONBLOCK keeps the
        // open itself from waiting on the device.
        return ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    d.emulated_host = [](int fd, int& emulated) { return ::ioctl(fd, SG_EMULATED_HOST, &emulated); };
    d.scsi_id = [](int fd, sg_scsi_id& id) { return ::ioctl(fd, SG_GET_SCSI_ID, &id); };
    d.id_lun = [](int fd, ScsiIdLun& id_lun) {
        return ::ioctl(fd, SCSI_IOCTL_GET_IDLUN, &id_lun);
    };
    d.bus_number = [](int fd, int& host) { return ::ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &host); };
    // pread reads at the given offset and leaves the descriptor's own offset unchanged.
    d.read = [](int fd, void* buffer, size_t count, off_t offset) {
        return ::pread(fd, buffer, count, offset);
    };
    d.close = [](int fd) { return ::close(fd); };
    return d;
}

}  // namespace

void install_real_platform() {
    PlatformBindings b;
    // On the real machine, paths are used exactly as given.
    b.system_path = [](std::string_view p) { return std::string(p); };
    b.executable_path = real_executable_path;
    b.run_program = process::run;
    b.run_shell = [](const std::string& line) { return process::run({"/bin/sh", "-c", line}); };
    b.run_shell_capture = real_run_shell_capture;
    b.system_name = real_system_name;
    b.machine_name = real_machine_name;
    b.sleep_for = sleep_unless_stopped;
    b.monotonic_now = real_monotonic_now;
    b.restart = real_restart;
    b.start_program = process::start;
    b.wait_child = process::wait;
    b.run_program_capture = real_run_program_capture;
    // Points standard error at /dev/null and reports whether the reopening worked.
    b.silence_stderr = [] { return std::freopen("/dev/null", "w", stderr) != nullptr; };
    b.effective_uid = [] { return ::geteuid(); };
    b.ipmi = real_ipmi_device();
    b.scsi = real_scsi_device();
    b.network = real_host_network();
    install_platform(std::move(b));
}

}  // namespace kp
