/*
 * Forwards each touch of the machine to the function held in one process-wide PlatformBindings,
 * and gives a fixed failing answer when that slot is empty. Each wrapper copies its slot out under
 * a single mutex and calls the copy only after the lock is released, so a slow binding does not
 * hold the mutex and a binding may call another wrapper. install_platform swaps the whole set
 * under that same mutex. The sleeping calls consult the stop latch before they reach the binding.
 */
#include "platform.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "stop_latch.h"

namespace kp {
namespace {

// Function-local statics are built on first use, so a call made during another file's static
// initialization still finds the mutex and the bindings.
std::mutex& bindings_mutex() {
    static std::mutex m;
    return m;
}

PlatformBindings& bindings() {
    static PlatformBindings b;
    return b;
}

// Hands back a copy of the slot taken under the lock. Because the caller runs that copy after the
// lock_guard has ended, a binding that calls another wrapper does not deadlock on this
// non-recursive mutex. A concurrent install_platform cannot destroy the function while it runs.
template <typename F>
F current(F PlatformBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().*member;
}

// The same copy-under-lock step for the nested device and network groups. It is repeated for scsi
// and network below.
template <typename F>
F current_ipmi(F IpmiDeviceBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().ipmi.*member;
}

template <typename F>
F current_scsi(F ScsiDeviceBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().scsi.*member;
}

template <typename F>
F current_network(F HostNetworkBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().network.*member;
}

// The shared answer for an unbound device or network slot: -1 with errno ENODEV, the way the
// wrapped system calls report failure.
int no_device() {
    errno = ENODEV;
    return -1;
}

}  // namespace

std::string system_path(std::string_view fixed_path) {
    auto f = current(&PlatformBindings::system_path);
    // With nothing bound, system_path("/var/log/x/") gives "/dev/null/var/log/x/". That path lies
    // below a non-directory, so opening or creating anything there fails.
    if (!f) return "/dev/null" + std::string(fixed_path);
    return f(fixed_path);
}

std::optional<std::string> executable_path() {
    auto f = current(&PlatformBindings::executable_path);
    if (!f) return std::nullopt;
    return f();
}

int run_program(const std::vector<std::string>& argv) {
    auto f = current(&PlatformBindings::run_program);
    if (!f) return -1;
    return f(argv);
}

int run_shell(const std::string& line) {
    auto f = current(&PlatformBindings::run_shell);
    if (!f) return -1;
    return f(line);
}

ShellOutput run_shell_capture(const std::string& line) {
    auto f = current(&PlatformBindings::run_shell_capture);
    if (!f) return ShellOutput{};
    return f(line);
}

ShellOutput run_program_capture(const std::vector<std::string>& argv, size_t limit) {
    auto f = current(&PlatformBindings::run_program_capture);
    if (!f) return ShellOutput{};
    return f(argv, limit);
}

std::string system_name() {
    auto f = current(&PlatformBindings::system_name);
    if (!f) return std::string();
    return f();
}

std::string machine_name() {
    auto f = current(&PlatformBindings::machine_name);
    if (!f) return std::string();
    return f();
}

std::chrono::milliseconds sleep_for(std::chrono::milliseconds duration) {
    // Once the run is asked to stop, no pause of the package is waited out.
    if (stop_requested()) return duration;
    auto f = current(&PlatformBindings::sleep_for);
    if (!f) return duration;
    return f(duration);
}

std::chrono::milliseconds pause_while_undoing(std::chrono::milliseconds duration) {
    // Before any stop, this is plain sleep_for. After a stop, only the share granted from the
    // run-wide undo budget is slept, and the rest counts as not slept.
    if (!stop_requested()) return sleep_for(duration);
    const std::chrono::milliseconds granted = take_undo_pause(duration);
    // The budget is spent, or nothing was wanted: no sleep, and the whole duration is reported as
    // not slept.
    if (granted.count() <= 0) return duration;
    auto f = current(&PlatformBindings::sleep_for);
    if (!f) return duration;
    // While this scope lives, in_undo_pause() holds on this thread. A binding that sleeps through
    // sleep_unless_stopped then sleeps the granted time whole instead of returning at once because
    // of the stop.
    UndoPauseScope undoing;
    // Example: duration 500 ms, granted 200 ms, and the binding sleeps it all and returns 0. The
    // result is 500 - 200 + 0 = 300 ms not slept.
    return duration - granted + f(granted);
}

std::chrono::milliseconds monotonic_now() {
    auto f = current(&PlatformBindings::monotonic_now);
    if (!f) return std::chrono::milliseconds(0);
    return f();
}

int restart_system() {
    auto f = current(&PlatformBindings::restart);
    if (!f) return -1;
    return f();
}

int start_program(const ChildStart& child) {
    auto f = current(&PlatformBindings::start_program);
    if (!f) {
        errno = ENOSYS;
        return -1;
    }
    return f(child);
}

int wait_child(int pid) {
    auto f = current(&PlatformBindings::wait_child);
    if (!f) {
        errno = ENOSYS;
        return -1;
    }
    return f(pid);
}

bool silence_stderr() {
    auto f = current(&PlatformBindings::silence_stderr);
    return f ? f() : false;
}

uid_t effective_uid() {
    auto f = current(&PlatformBindings::effective_uid);
    return f ? f() : static_cast<uid_t>(-1);
}

void piece_extracted() {
    if (auto f = current(&PlatformBindings::piece_extracted)) f();
}

int ipmi_open(const std::string& node) {
    auto f = current_ipmi(&IpmiDeviceBindings::open);
    return f ? f(node) : no_device();
}

int ipmi_send(int fd, ipmi_req* request) {
    auto f = current_ipmi(&IpmiDeviceBindings::send);
    return f ? f(fd, request) : no_device();
}

int ipmi_wait_readable(int fd, const timespec& limit, short& revents) {
    // Cleared first, so a caller that reads revents after an unbound call or a failed binding sees
    // 0 rather than a stale value.
    revents = 0;
    auto f = current_ipmi(&IpmiDeviceBindings::wait_readable);
    return f ? f(fd, limit, revents) : no_device();
}

int ipmi_receive_trunc(int fd, ipmi_recv* answer) {
    auto f = current_ipmi(&IpmiDeviceBindings::receive_trunc);
    return f ? f(fd, answer) : no_device();
}

int ipmi_close(int fd) {
    auto f = current_ipmi(&IpmiDeviceBindings::close);
    return f ? f(fd) : no_device();
}

int scsi_open(const std::string& node) {
    auto f = current_scsi(&ScsiDeviceBindings::open);
    return f ? f(node) : no_device();
}

int scsi_emulated_host(int fd, int& emulated) {
    auto f = current_scsi(&ScsiDeviceBindings::emulated_host);
    return f ? f(fd, emulated) : no_device();
}

int scsi_get_scsi_id(int fd, sg_scsi_id& id) {
    auto f = current_scsi(&ScsiDeviceBindings::scsi_id);
    return f ? f(fd, id) : no_device();
}

int scsi_get_id_lun(int fd, ScsiIdLun& id_lun) {
    auto f = current_scsi(&ScsiDeviceBindings::id_lun);
    return f ? f(fd, id_lun) : no_device();
}

int scsi_get_bus_number(int fd, int& host) {
    auto f = current_scsi(&ScsiDeviceBindings::bus_number);
    return f ? f(fd, host) : no_device();
}

ssize_t scsi_read(int fd, void* buffer, size_t count, off_t offset) {
    auto f = current_scsi(&ScsiDeviceBindings::read);
    return f ? f(fd, buffer, count, offset) : no_device();
}

int scsi_close(int fd) {
    auto f = current_scsi(&ScsiDeviceBindings::close);
    return f ? f(fd) : no_device();
}

int net_socket(int domain, int type, int protocol) {
    auto f = current_network(&HostNetworkBindings::socket);
    return f ? f(domain, type, protocol) : no_device();
}

int net_bind_netlink(int fd, uint32_t groups) {
    auto f = current_network(&HostNetworkBindings::bind_netlink);
    return f ? f(fd, groups) : no_device();
}

long net_send_netlink(int fd, const void* message, size_t length) {
    auto f = current_network(&HostNetworkBindings::send_netlink);
    return f ? f(fd, message, length) : no_device();
}

long net_receive(int fd, void* buffer, size_t length) {
    auto f = current_network(&HostNetworkBindings::receive);
    return f ? f(fd, buffer, length) : no_device();
}

int net_wait_readable(int fd, std::chrono::milliseconds& remaining) {
    auto f = current_network(&HostNetworkBindings::wait_readable);
    return f ? f(fd, remaining) : no_device();
}

int net_interface_request(int fd, unsigned long request, ifreq* record) {
    auto f = current_network(&HostNetworkBindings::interface_request);
    return f ? f(fd, request, record) : no_device();
}

int net_close(int fd) {
    auto f = current_network(&HostNetworkBindings::close);
    return f ? f(fd) : no_device();
}

std::vector<NetworkInterface> net_interfaces() {
    auto f = current_network(&HostNetworkBindings::interfaces);
    if (!f) {
        // errno is set only on this unbound path. A bound call that fails also returns an empty
        // list, and errno is left to it.
        errno = ENODEV;
        return {};
    }
    return f();
}

unsigned net_name_to_index(const std::string& name) {
    auto f = current_network(&HostNetworkBindings::name_to_index);
    if (!f) {
        errno = ENODEV;
        // 0 is never an interface index, so this matches a bound call's answer for an unknown
        // name.
        return 0;
    }
    return f(name);
}

PlatformBindings install_platform(PlatformBindings b) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    // The old set is handed back whole, so a test can restore it by installing it again. A wrapper
    // that copied a slot before the swap may still be running the old function after this returns.
    return std::exchange(bindings(), std::move(b));
}

}  // namespace kp
