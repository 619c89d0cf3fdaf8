#include "platform.h"

#include <cerrno>
#include <mutex>
#include <utility>

namespace kp {
namespace {

std::mutex& bindings_mutex() {
    static std::mutex m;
    return m;
}

PlatformBindings& bindings() {
    static PlatformBindings b;
    return b;
}

template <typename F>
F current(F PlatformBindings::*member) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return bindings().*member;
}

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

int no_device() {
    errno = ENODEV;
    return -1;
}

}  // namespace

std::string system_path(std::string_view fixed_path) {
    auto f = current(&PlatformBindings::system_path);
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
    auto f = current(&PlatformBindings::sleep_for);
    if (!f) return duration;
    return f(duration);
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

int ipmi_open(const std::string& node) {
    auto f = current_ipmi(&IpmiDeviceBindings::open);
    return f ? f(node) : no_device();
}

int ipmi_send(int fd, ipmi_req* request) {
    auto f = current_ipmi(&IpmiDeviceBindings::send);
    return f ? f(fd, request) : no_device();
}

int ipmi_wait_readable(int fd, const timespec& limit, short& revents) {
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

PlatformBindings install_platform(PlatformBindings b) {
    std::lock_guard<std::mutex> lock(bindings_mutex());
    return std::exchange(bindings(), std::move(b));
}

}  // namespace kp
