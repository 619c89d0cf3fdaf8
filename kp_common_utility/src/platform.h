// Every touch of the machine that tests must be able to redirect goes through here.
//
// The product's main installs the real bindings (kp_real_platform) explicitly; tests install
// fakes through testsupport's fake_platform.h. When nothing was installed, every call fails
// safely: fixed system paths land under "/dev/null/", which cannot be a directory, the
// executable's path and the system's and machine's names are unknown, no command runs, nothing
// sleeps, the clock stands still, nothing restarts, standard error stays, the effective user is unknown and there is no
// IPMI or SCSI device and no host network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The kernel's IPMI records (<linux/ipmi.h>); only the device's users need their fields.
struct ipmi_req;
struct ipmi_recv;
// The sg driver's SCSI address record (<scsi/sg.h>).
struct sg_scsi_id;
// The kernel's interface request record (<net/if.h>).
struct ifreq;

namespace kp {

// The IPMI character device, one slot per call. Each answers like the call it wraps: -1 with
// errno on failure.
struct IpmiDeviceBindings {
    // open(node, O_RDWR | O_CLOEXEC); the descriptor.
    std::function<int(const std::string& node)> open;
    // ioctl IPMICTL_SEND_COMMAND.
    std::function<int(int fd, ipmi_req* request)> send;
    // ppoll for POLLIN on the descriptor with `limit` (a signal does not cut it short); ppoll's
    // result, its revents in `revents`.
    std::function<int(int fd, const timespec& limit, short& revents)> wait_readable;
    // ioctl IPMICTL_RECEIVE_MSG_TRUNC.
    std::function<int(int fd, ipmi_recv* answer)> receive_trunc;
    std::function<int(int fd)> close;
};

// The SCSI address of a disk as SCSI_IOCTL_GET_IDLUN gives it: SCSI id in bits 0-7, LUN in
// bits 8-15, channel in bits 16-23 of dev_id.
struct ScsiIdLun {
    int dev_id = 0;
    int host_unique_id = 0;
};

// The requests made of SCSI generic and SCSI disk nodes, one slot per call. Each answers like
// the call it wraps: -1 with errno on failure.
struct ScsiDeviceBindings {
    // open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC); the descriptor.
    std::function<int(const std::string& node)> open;
    // ioctl SG_EMULATED_HOST: non-zero in `emulated` for an emulated host adapter.
    std::function<int(int fd, int& emulated)> emulated_host;
    // ioctl SG_GET_SCSI_ID.
    std::function<int(int fd, sg_scsi_id& id)> scsi_id;
    // ioctl SCSI_IOCTL_GET_IDLUN.
    std::function<int(int fd, ScsiIdLun& id_lun)> id_lun;
    // ioctl SCSI_IOCTL_GET_BUS_NUMBER: the host number.
    std::function<int(int fd, int& host)> bus_number;
    // pread; the bytes read.
    std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)> read;
    std::function<int(int fd)> close;
};

// One entry of the host's interface list.
struct NetworkInterface {
    unsigned index = 0;
    std::string name;
};

// The host network as the USB link to the BMC uses it: sockets, netlink messages, interface
// requests and the interface list, one slot per call. Each answers like the call it wraps: -1
// with errno on failure.
struct HostNetworkBindings {
    // socket(domain, type | SOCK_CLOEXEC, protocol); the descriptor.
    std::function<int(int domain, int type, int protocol)> socket;
    // bind of a netlink socket to port id 0 and these multicast groups.
    std::function<int(int fd, uint32_t groups)> bind_netlink;
    // sendmsg of one netlink message to the kernel (port id 0, no groups); the bytes sent.
    std::function<long(int fd, const void* message, size_t length)> send_netlink;
    // recv of one datagram into the buffer; its length.
    std::function<long(int fd, void* buffer, size_t length)> receive;
    // Waits for the descriptor to become readable for at most `remaining`, and leaves in it the
    // part of the wait not used, as Linux's select does: 1 readable, 0 time-out, -1 error. A
    // signal does not cut the wait short, but the run's stop does (stop_latch.h): -1 with EINTR,
    // at once when the stop was requested before.
    std::function<int(int fd, std::chrono::milliseconds& remaining)> wait_readable;
    // ioctl with an interface request: SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFFLAGS, SIOCSIFFLAGS,
    // SIOCGIFADDR, SIOCSIFADDR, SIOCGIFNETMASK or SIOCSIFNETMASK.
    std::function<int(int fd, unsigned long request, ifreq* record)> interface_request;
    std::function<int(int fd)> close;
    // if_nameindex, in its order; empty when it failed.
    std::function<std::vector<NetworkInterface>()> interfaces;
    // if_nametoindex; 0 with errno when there is no such interface.
    std::function<unsigned(const std::string& name)> name_to_index;
};

// What a shell line or a program with captured output gives back.
struct ShellOutput {
    int status = -1;     // wait status as waitpid reports it; -1 when the shell did not start
    std::string output;  // its standard output, at most kShellOutputLimit bytes
};
// Output beyond this is read and dropped, so a runaway command cannot exhaust memory.
inline constexpr size_t kShellOutputLimit = 1 << 20;

// A program started without waiting for it (the pager, the reboot command).
struct ChildStart {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH; no shell
    int stdin_fd = -1;              // becomes the child's standard input; -1: inherited
    int stdout_fd = -1;             // becomes the child's standard output; -1: inherited
    // Set for the child only, over the package's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct PlatformBindings {
    // Root folder placed before every fixed system path the program names itself
    // ("/var/log/...", "/proc/...", "/sys/...", "/dev/..."). Empty in the product.
    std::function<std::string(std::string_view fixed_path)> system_path;
    // Path of the running executable ("/proc/self/exe" in the product); nullopt when unknown.
    std::function<std::optional<std::string>()> executable_path;
    // Runs a program with an argument list (argv[0] is the program), no shell; returns the
    // wait status as waitpid reports it, or -1 when it could not be started.
    std::function<int(const std::vector<std::string>& argv)> run_program;
    // Runs one of the program's own fixed shell texts through "/bin/sh -c"; returns the wait
    // status, or -1 when the shell could not be started. Never given outside data.
    std::function<int(const std::string& line)> run_shell;
    // As run_shell, with the line's standard output captured; standard error is left alone.
    std::function<ShellOutput(const std::string& line)> run_shell_capture;
    // Runs a program with an argument list, no shell, its standard output captured up to
    // `limit` bytes (the rest read and dropped) and its standard error on /dev/null.
    std::function<ShellOutput(const std::vector<std::string>& argv, size_t limit)>
        run_program_capture;
    // uname's system name ("Linux", "VMkernel" on ESXi); empty when unknown.
    std::function<std::string()> system_name;
    // uname's machine ("x86_64", "i686", "aarch64"); empty when unknown.
    std::function<std::string()> machine_name;
    // Sleeps; returns the part not slept (a signal cut it short).
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> sleep_for;
    // The monotonic clock: time since a fixed start, never set back, for deadlines.
    std::function<std::chrono::milliseconds()> monotonic_now;
    // Flushes the file systems and reboots the machine; returns only on failure (-1).
    std::function<int()> restart;
    // Starts a program and returns its pid without waiting; -1 with errno when it did not start.
    std::function<int(const ChildStart& child)> start_program;
    // Waits for a child that start_program started (that pid only); its wait status, or -1.
    std::function<int(int pid)> wait_child;
    // Reopens the process's standard error on /dev/null for the rest of the process; false
    // when that failed.
    std::function<bool()> silence_stderr;
    // geteuid().
    std::function<uid_t()> effective_uid;
    // Told after each piece the extraction of the package's archive writes into a file. Unbound
    // in the product; a test build paces the extraction with it, and tests stop a run there.
    std::function<void()> piece_extracted;
    IpmiDeviceBindings ipmi;
    ScsiDeviceBindings scsi;
    HostNetworkBindings network;
};

// Fixed system path as the program must use it, e.g. system_path("/var/log/vesk/").
std::string system_path(std::string_view fixed_path);
std::optional<std::string> executable_path();
int run_program(const std::vector<std::string>& argv);
int run_shell(const std::string& line);
ShellOutput run_shell_capture(const std::string& line);
ShellOutput run_program_capture(const std::vector<std::string>& argv, size_t limit);
std::string system_name();
std::string machine_name();
std::chrono::milliseconds sleep_for(std::chrono::milliseconds duration);
// A pause of an undo (a poll of the request that ends the BMC's session, a retry of a disk's
// removal): as sleep_for before a stop; after one it is still taken, within what is left of
// kUndoPauseBudget (stop_latch.h). The part not slept.
std::chrono::milliseconds pause_while_undoing(std::chrono::milliseconds duration);
// 0 when nothing is bound.
std::chrono::milliseconds monotonic_now();
int restart_system();
// With no binding: -1 with ENOSYS.
int start_program(const ChildStart& child);
int wait_child(int pid);
// False when nothing is bound.
bool silence_stderr();
// (uid_t)-1 when nothing is bound.
uid_t effective_uid();
// Nothing when nothing is bound.
void piece_extracted();
// The IPMI device; with no binding each fails with ENODEV.
int ipmi_open(const std::string& node);
int ipmi_send(int fd, ipmi_req* request);
int ipmi_wait_readable(int fd, const timespec& limit, short& revents);
int ipmi_receive_trunc(int fd, ipmi_recv* answer);
int ipmi_close(int fd);
// SCSI nodes; with no binding each fails with ENODEV.
int scsi_open(const std::string& node);
int scsi_emulated_host(int fd, int& emulated);
int scsi_get_scsi_id(int fd, sg_scsi_id& id);
int scsi_get_id_lun(int fd, ScsiIdLun& id_lun);
int scsi_get_bus_number(int fd, int& host);
ssize_t scsi_read(int fd, void* buffer, size_t count, off_t offset);
int scsi_close(int fd);
// The host network; with no binding each fails with ENODEV.
int net_socket(int domain, int type, int protocol);
int net_bind_netlink(int fd, uint32_t groups);
long net_send_netlink(int fd, const void* message, size_t length);
long net_receive(int fd, void* buffer, size_t length);
int net_wait_readable(int fd, std::chrono::milliseconds& remaining);
int net_interface_request(int fd, unsigned long request, ifreq* record);
int net_close(int fd);
std::vector<NetworkInterface> net_interfaces();
unsigned net_name_to_index(const std::string& name);

// Replaces the bindings and hands back the ones it replaced. Called once by the product's main
// before any other thread exists; tests call it through testsupport's fake_platform.h.
PlatformBindings install_platform(PlatformBindings bindings);

}  // namespace kp
