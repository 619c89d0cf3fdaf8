/*
 * Gives tests two replacements for the platform seam. forbidding_platform builds bindings whose
 * every slot records a gtest failure and answers with an error or a neutral value. FakePlatform's
 * constructor installs bindings that route each call to a scripted answer, a record, a simulated
 * BMC, a simulated host network, or real files under a root; its destructor reinstalls the
 * bindings it displaced. Each slot takes mutex_, appends to its record, copies the shared_ptr of
 * its answer and releases the lock before running the answer, so answers can call back into the
 * fake or run on other threads.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kp::test {
namespace {

// Joins the arguments with single spaces for failure messages, e.g. {"ip", "link", "show"} gives
// "ip link show"; an empty list gives "".
std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Makes a failed device call look like a failed system call: -1 with errno ENODEV. It is shared by
// the forbidding bindings and by FakePlatform's slots when no simulated device exists yet.
int no_device() {
    errno = ENODEV;
    return -1;
}

// Device calls that fail the test, naming the call.
IpmiDeviceBindings forbidding_ipmi_device() {
    // Each slot is replaced by a lambda that records a non-fatal failure, so the test carries on
    // and the caller gets an ordinary error to handle.
    IpmiDeviceBindings d;
    d.open = [](const std::string& node) {
        ADD_FAILURE() << "un-faked platform call: IPMI device open of " << node;
        return no_device();
    };
    d.send = [](int, ipmi_req*) {
        ADD_FAILURE() << "un-faked platform call: IPMI device send";
        return no_device();
    };
    // Because the call fails, the revents out-parameter is left as the caller passed it.
    d.wait_readable = [](int, const timespec&, short&) {
        ADD_FAILURE() << "un-faked platform call: IPMI device wait";
        return no_device();
    };
    d.receive_trunc = [](int, ipmi_recv*) {
        ADD_FAILURE() << "un-faked platform call: IPMI device receive";
        return no_device();
    };
    d.close = [](int) {
        ADD_FAILURE() << "un-faked platform call: IPMI device close";
        return no_device();
    };
    return d;
}

// Host-network calls that fail the test, naming the call.
HostNetworkBindings forbidding_host_network() {
    HostNetworkBindings n;
    // Only the address family goes into the message; type and protocol are ignored.
    n.socket = [](int domain, int, int) {
        ADD_FAILURE() << "un-faked platform call: socket of family " << domain;
        return no_device();
    };
    n.bind_netlink = [](int, uint32_t) {
        ADD_FAILURE() << "un-faked platform call: netlink bind";
        return no_device();
    };
    n.send_netlink = [](int, const void*, size_t) -> long {
        ADD_FAILURE() << "un-faked platform call: netlink send";
        return no_device();
    };
    n.receive = [](int, void*, size_t) -> long {
        ADD_FAILURE() << "un-faked platform call: socket receive";
        return no_device();
    };
    n.wait_readable = [](int, std::chrono::milliseconds&) {
        ADD_FAILURE() << "un-faked platform call: socket wait";
        return no_device();
    };
    n.interface_request = [](int, unsigned long request, ifreq*) {
        ADD_FAILURE() << "un-faked platform call: interface request " << request;
        return no_device();
    };
    n.close = [](int) {
        ADD_FAILURE() << "un-faked platform call: socket close";
        return no_device();
    };
    // This slot returns a list rather than an int, so it sets errno itself and answers with no
    // interfaces.
    n.interfaces = [] {
        ADD_FAILURE() << "un-faked platform call: interface list";
        errno = ENODEV;
        return std::vector<NetworkInterface>{};
    };
    // Answers index 0 with ENODEV; the unsigned literal keeps the lambda's return type unsigned,
    // matching the slot.
    n.name_to_index = [](const std::string& name) {
        ADD_FAILURE() << "un-faked platform call: interface index of " << name;
        errno = ENODEV;
        return 0u;
    };
    return n;
}

// SCSI node calls that fail the test, naming the call.
ScsiDeviceBindings forbidding_scsi_device() {
    ScsiDeviceBindings d;
    d.open = [](const std::string& node) {
        ADD_FAILURE() << "un-faked platform call: SCSI node open of " << node;
        return no_device();
    };
    d.emulated_host = [](int, int&) {
        ADD_FAILURE() << "un-faked platform call: SCSI emulated-host request";
        return no_device();
    };
    d.scsi_id = [](int, sg_scsi_id&) {
        ADD_FAILURE() << "un-faked platform call: SCSI id request";
        return no_device();
    };
    d.id_lun = [](int, ScsiIdLun&) {
        ADD_FAILURE() << "un-faked platform call: SCSI id and LUN request";
        return no_device();
    };
    d.bus_number = [](int, int&) {
        ADD_FAILURE() << "un-faked platform call: SCSI bus number request";
        return no_device();
    };
    // The explicit ssize_t return type widens the int from no_device to the slot's type.
    d.read = [](int, void*, size_t, off_t) -> ssize_t {
        ADD_FAILURE() << "un-faked platform call: SCSI node read";
        return no_device();
    };
    d.close = [](int) {
        ADD_FAILURE() << "un-faked platform call: SCSI node close";
        return no_device();
    };
    return d;
}

// Like no_device, but with a chosen errno; the SCSI fake uses it for ENOENT, EBADF and EINVAL.
int fail_with(int error) {
    errno = error;
    return -1;
}

}  // namespace

// Unlike the device helpers, several slots answer with neutral values (nullopt, empty strings, a
// zero clock, an empty output), so code under test goes on after the recorded failure rather than
// tripping over a missing value.
PlatformBindings forbidding_platform() {
    PlatformBindings b;
    b.system_path = [](std::string_view p) {
        ADD_FAILURE() << "un-faked platform call: system path " << p;
        // Maps the path under /dev/null, e.g. "/etc/hostname" becomes "/dev/null/etc/hostname".
        // /dev/null is not a directory, so opening that path fails rather than reaching the real
        // file.
        return "/dev/null" + std::string(p);
    };
    b.executable_path = []() -> std::optional<std::string> {
        ADD_FAILURE() << "un-faked platform call: path of the running executable";
        return std::nullopt;
    };
    b.run_program = [](const std::vector<std::string>& argv) {
        ADD_FAILURE() << "un-faked platform call: command " << joined(argv);
        return -1;
    };
    b.run_shell = [](const std::string& line) {
        ADD_FAILURE() << "un-faked platform call: shell command " << line;
        return -1;
    };
    b.run_shell_capture = [](const std::string& line) {
        ADD_FAILURE() << "un-faked platform call: shell command with output " << line;
        return ShellOutput{};
    };
    b.system_name = [] {
        ADD_FAILURE() << "un-faked platform call: system name";
        return std::string();
    };
    b.machine_name = [] {
        ADD_FAILURE() << "un-faked platform call: machine name";
        return std::string();
    };
    // Hands back the full duration asked for, whereas FakePlatform's sleeper answers zero.
    b.sleep_for = [](std::chrono::milliseconds d) {
        ADD_FAILURE() << "un-faked platform call: sleep of " << d.count() << " ms";
        return d;
    };
    b.monotonic_now = [] {
        ADD_FAILURE() << "un-faked platform call: monotonic clock";
        return std::chrono::milliseconds(0);
    };
    b.restart = [] {
        ADD_FAILURE() << "un-faked platform call: restart of the machine";
        return -1;
    };
    b.start_program = [](const ChildStart& child) {
        ADD_FAILURE() << "un-faked platform call: start without waiting of " << joined(child.argv);
        // errno is chosen to match the slot: ENOSYS for a start that cannot happen, ECHILD below
        // for a wait with no child.
        errno = ENOSYS;
        return -1;
    };
    b.wait_child = [](int pid) {
        ADD_FAILURE() << "un-faked platform call: wait for child " << pid;
        errno = ECHILD;
        return -1;
    };
    b.run_program_capture = [](const std::vector<std::string>& argv, size_t) {
        ADD_FAILURE() << "un-faked platform call: command with output " << joined(argv);
        return ShellOutput{};
    };
    b.silence_stderr = [] {
        ADD_FAILURE() << "un-faked platform call: standard error reopened on /dev/null";
        return false;
    };
    b.effective_uid = [] {
        ADD_FAILURE() << "un-faked platform call: effective uid";
        // (uid_t)-1 is the largest uid_t value, so the answer is never root's 0.
        return static_cast<uid_t>(-1);
    };
    // The device and network groups come from the helpers above, so a forgotten fake is reported
    // with the name of the exact call.
    b.ipmi = forbidding_ipmi_device();
    b.scsi = forbidding_scsi_device();
    b.network = forbidding_host_network();
    return b;
}

// install() runs in the body, after every member is initialised, because the installed lambdas
// capture this and read root_ and the records straight away.
FakePlatform::FakePlatform(std::string root, std::optional<std::string> exe_path)
    : root_(std::move(root)), exe_path_(std::move(exe_path)) {
    install();
}

// The outer bindings go back first, so later platform calls stop reaching this object. Then each
// SCSI descriptor still tracked is reported and really closed, so no descriptor outlives the test.
FakePlatform::~FakePlatform() {
    install_platform(std::move(outer_));
    for (const auto& [fd, node] : scsi_fds_) {
        ADD_FAILURE() << "SCSI node " << node << " left open";
        ::close(fd);
    }
}

// A fresh shared_ptr is made rather than assigning into the old function, so a call that has
// already copied the old pointer finishes with the old answer while this one replaces it. The
// other on_* setters work the same way.
void FakePlatform::on_run(std::function<int(const std::vector<std::string>&)> runner) {
    std::lock_guard<std::mutex> lock(mutex_);
    runner_ = std::make_shared<std::function<int(const std::vector<std::string>&)>>(
        std::move(runner));
}

void FakePlatform::on_shell(std::function<int(const std::string&)> runner) {
    std::lock_guard<std::mutex> lock(mutex_);
    shell_runner_ = std::make_shared<std::function<int(const std::string&)>>(std::move(runner));
}

void FakePlatform::on_shell_capture(std::function<ShellOutput(const std::string&)> runner) {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_runner_ =
        std::make_shared<std::function<ShellOutput(const std::string&)>>(std::move(runner));
}

void FakePlatform::on_capture(std::function<ShellOutput(const std::vector<std::string>&)> runner) {
    std::lock_guard<std::mutex> lock(mutex_);
    program_capture_ =
        std::make_shared<std::function<ShellOutput(const std::vector<std::string>&)>>(
            std::move(runner));
}

void FakePlatform::on_restart(std::function<int()> restart) {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_ = std::make_shared<std::function<int()>>(std::move(restart));
}

void FakePlatform::on_start(std::function<int(const ChildStart&)> starter) {
    std::lock_guard<std::mutex> lock(mutex_);
    starter_ = std::make_shared<std::function<int(const ChildStart&)>>(std::move(starter));
}

void FakePlatform::on_wait(std::function<int(int pid)> waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiter_ = std::make_shared<std::function<int(int)>>(std::move(waiter));
}

// The BMC is made lazily under the lock, and bmc_ is never reset afterwards, so the returned
// reference stays valid for the fake's lifetime. Its USB NIC callback takes mutex_ only to copy
// network_ and calls the network outside the lock. A switch that happens before host_network() has
// made a network is dropped.
SimBmc& FakePlatform::bmc() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bmc_) {
        bmc_ = std::make_shared<SimBmc>();
        bmc_->on_usb_nic_switch([this](bool on) {
            std::shared_ptr<FakeHostNetwork> network;
            {
                std::lock_guard<std::mutex> inner(mutex_);
                network = network_;
            }
            if (network) network->usb_nic_switched(on);
        });
    }
    return *bmc_;
}

// Made lazily like the BMC; the reference stays valid because network_ is only ever set once.
FakeHostNetwork& FakePlatform::host_network() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!network_) network_ = std::make_shared<FakeHostNetwork>();
    return *network_;
}

void FakePlatform::on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleep_hook_ = std::make_shared<std::function<void(std::chrono::milliseconds)>>(std::move(hook));
}

// The hook receives the wait's limit and its result (0 on timeout), after the simulated clock has
// been advanced.
void FakePlatform::on_ipmi_wait(std::function<void(const timespec& limit, int result)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    ipmi_wait_hook_ = std::make_shared<std::function<void(const timespec&, int)>>(std::move(hook));
}

// Unlike the other answers, an unset hook here is not a failure: the slot in install() simply does
// nothing.
void FakePlatform::on_piece_extracted(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    piece_hook_ = std::make_shared<std::function<void()>>(std::move(hook));
}

// Each call goes to the host network made by host_network(), or fails the test naming it.
HostNetworkBindings FakePlatform::host_network_slots() {
    // Copies network_ under the lock, so each forwarded call runs with mutex_ released. When
    // host_network() has not been called yet, it reports the named call and returns null.
    auto network = [this](const char* call) {
        std::shared_ptr<FakeHostNetwork> n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            n = network_;
        }
        if (!n) ADD_FAILURE() << "un-faked platform call: host network " << call;
        return n;
    };
    HostNetworkBindings slots;
    // Each slot forwards to the FakeHostNetwork's own bindings. The slots look network_ up on
    // every call, so a network made after install() is still reached.
    slots.socket = [network](int domain, int type, int protocol) {
        auto n = network("socket");
        return n ? n->bindings().socket(domain, type, protocol) : no_device();
    };
    slots.bind_netlink = [network](int fd, uint32_t groups) {
        auto n = network("bind");
        return n ? n->bindings().bind_netlink(fd, groups) : no_device();
    };
    slots.send_netlink = [network](int fd, const void* message, size_t length) -> long {
        auto n = network("send");
        return n ? n->bindings().send_netlink(fd, message, length) : no_device();
    };
    slots.receive = [network](int fd, void* buffer, size_t length) -> long {
        auto n = network("receive");
        return n ? n->bindings().receive(fd, buffer, length) : no_device();
    };
    slots.wait_readable = [network](int fd, std::chrono::milliseconds& remaining) {
        auto n = network("wait");
        return n ? n->bindings().wait_readable(fd, remaining) : no_device();
    };
    slots.interface_request = [network](int fd, unsigned long request, ifreq* record) {
        auto n = network("interface request");
        return n ? n->bindings().interface_request(fd, request, record) : no_device();
    };
    slots.close = [network](int fd) {
        auto n = network("close");
        return n ? n->bindings().close(fd) : no_device();
    };
    slots.interfaces = [network] {
        auto n = network("interface list");
        // With no network these two report the failure and answer an empty list or index 0,
        // leaving errno as it was.
        return n ? n->bindings().interfaces() : std::vector<NetworkInterface>{};
    };
    slots.name_to_index = [network](const std::string& name) {
        auto n = network("interface index");
        return n ? n->bindings().name_to_index(name) : 0u;
    };
    return slots;
}

// Copying the pointer under the lock and returning it lets the caller use the BMC with mutex_
// released; the shared_ptr keeps it alive for the call.
std::shared_ptr<SimBmc> FakePlatform::bmc_for(const char* call) {
    std::shared_ptr<SimBmc> bmc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bmc = bmc_;
    }
    if (!bmc) ADD_FAILURE() << "un-faked platform call: IPMI device " << call;
    return bmc;
}

// The simulated BMC is called outside the fake's lock; it has its own.
IpmiDeviceBindings FakePlatform::ipmi_device() {
    IpmiDeviceBindings d;
    d.open = [this](const std::string& node) {
        // The temporary message string lives until the end of this full expression, which covers
        // the whole bmc_for call that streams it.
        auto bmc = bmc_for(("open of " + node).c_str());
        return bmc ? bmc->open(node) : no_device();
    };
    d.send = [this](int fd, ipmi_req* request) {
        auto bmc = bmc_for("send");
        return bmc ? bmc->send(fd, request) : no_device();
    };
    d.wait_readable = [this](int fd, const timespec& limit, short& revents) {
        auto bmc = bmc_for("wait");
        if (!bmc) return no_device();
        const int result = bmc->wait_readable(fd, limit, revents);
        const int error = errno;
        std::shared_ptr<std::function<void(const timespec&, int)>> hook;
        {
            // Only a timeout (result 0) advances the clock. For example, a limit of {2 s,
            // 500000000 ns} adds 2500 ms. A ready descriptor or an error leaves the clock
            // unchanged, because the fake cannot know how long those took.
            std::lock_guard<std::mutex> lock(mutex_);
            // A wait that timed out took its whole limit.
            if (result == 0)
                clock_ += std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::seconds(limit.tv_sec) + std::chrono::nanoseconds(limit.tv_nsec));
            hook = ipmi_wait_hook_;
        }
        // The hook runs outside the lock, so it may call back into the fake, for example to stop
        // the run.
        if (hook && *hook) (*hook)(limit, result);
        errno = error;
        return result;
    };
    d.receive_trunc = [this](int fd, ipmi_recv* answer) {
        auto bmc = bmc_for("receive");
        return bmc ? bmc->receive_trunc(fd, answer) : no_device();
    };
    d.close = [this](int fd) {
        auto bmc = bmc_for("close");
        return bmc ? bmc->close(fd) : no_device();
    };
    return d;
}

void FakePlatform::set_executable_path(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(mutex_);
    exe_path_ = std::move(path);
}

void FakePlatform::set_system_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    system_name_ = std::move(name);
}

void FakePlatform::set_machine_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    machine_name_ = std::move(name);
}

// Replaces the default of 0 that effective_uid answers.
void FakePlatform::set_effective_uid(uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    effective_uid_ = uid;
}

// stderr_silencing_ is an optional: until this is called, silence_stderr records a test failure
// instead of answering.
void FakePlatform::set_stderr_silencing(bool succeeds) {
    std::lock_guard<std::mutex> lock(mutex_);
    stderr_silencing_ = succeeds;
}

// Counts every silence_stderr call, including those that failed the test because no answer was
// set.
int FakePlatform::stderr_silencings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_silencings_;
}

// Keyed by the node's fixed path (e.g. "/dev/sg0"), which is the same key open stores. Setting a
// node again replaces all four answers at once.
void FakePlatform::set_scsi_answers(const std::string& node, FakeScsiAnswers answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    scsi_answers_[node] = answers;
}

// Uses find rather than operator[], so asking about a node never opened answers 0 without adding
// an entry.
int FakePlatform::scsi_opens(const std::string& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scsi_opens_.find(node);
    return it != scsi_opens_.end() ? it->second : 0;
}

int FakePlatform::scsi_reads(const std::string& node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scsi_reads_.find(node);
    return it != scsi_reads_.end() ? it->second : 0;
}

// Answers nullopt only for a descriptor not opened through the fake. An opened node with no table
// entry gets a default FakeScsiAnswers whose fields are all empty, so its requests fail with
// EINVAL rather than EBADF. A copy is returned so the caller reads it outside the lock.
std::optional<FakeScsiAnswers> FakePlatform::scsi_answers_for(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto node = scsi_fds_.find(fd);
    if (node == scsi_fds_.end()) return std::nullopt;
    auto answers = scsi_answers_.find(node->second);
    return answers != scsi_answers_.end() ? answers->second : FakeScsiAnswers{};
}

// Nodes are the root's own files, opened and read for real; requests answer from the table.
ScsiDeviceBindings FakePlatform::scsi_device() {
    ScsiDeviceBindings d;
    // Requires the prefix root_ + "/". With root "/tmp/r", "/tmp/r/dev/sg0" passes, while
    // "/tmp/rx/dev/sg0" and "/tmp/r" itself fail with ENOENT.
    d.open = [this](const std::string& path) {
        if (path.compare(0, root_.size() + 1, root_ + "/") != 0) {
            ADD_FAILURE() << "SCSI node outside the fake root: \"" << path << "\"";
            return fail_with(ENOENT);
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A failed real open keeps the errno set by open and leaves no record or count behind.
        if (fd < 0) return -1;
        std::lock_guard<std::mutex> lock(mutex_);
        // Strips the root to get the fixed path, e.g. "/tmp/r/dev/sg0" becomes "/dev/sg0",
        // matching the keys given to set_scsi_answers.
        const std::string node = path.substr(root_.size());
        scsi_fds_[fd] = node;
        ++scsi_opens_[node];
        return fd;
    };
    // Each request answers EBADF for a descriptor the fake did not open and EINVAL when the node
    // has no answer for it. The out-parameter is written only on success; the three requests below
    // follow the same pattern.
    d.emulated_host = [this](int fd, int& emulated) {
        auto answers = scsi_answers_for(fd);
        if (!answers) return fail_with(EBADF);
        if (!answers->emulated_host) return fail_with(EINVAL);
        emulated = *answers->emulated_host;
        return 0;
    };
    d.scsi_id = [this](int fd, sg_scsi_id& id) {
        auto answers = scsi_answers_for(fd);
        if (!answers) return fail_with(EBADF);
        if (!answers->scsi_id) return fail_with(EINVAL);
        id = *answers->scsi_id;
        return 0;
    };
    d.id_lun = [this](int fd, ScsiIdLun& id_lun) {
        auto answers = scsi_answers_for(fd);
        if (!answers) return fail_with(EBADF);
        if (!answers->id_lun) return fail_with(EINVAL);
        id_lun = *answers->id_lun;
        return 0;
    };
    d.bus_number = [this](int fd, int& host) {
        auto answers = scsi_answers_for(fd);
        if (!answers) return fail_with(EBADF);
        if (!answers->bus_number) return fail_with(EINVAL);
        host = *answers->bus_number;
        return 0;
    };
    // The read is counted under the lock before pread runs, so the count includes reads whose
    // pread then fails.
    d.read = [this](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto node = scsi_fds_.find(fd);
            if (node == scsi_fds_.end()) return fail_with(EBADF);
            ++scsi_reads_[node->second];
        }
        // pread reads at the given offset without moving the descriptor's position, and the file
        // I/O runs outside the lock.
        return ::pread(fd, buffer, count, offset);
    };
    // The record is erased first. An unknown descriptor answers EBADF without closing anything
    // real, so the fake never closes a descriptor it did not open.
    d.close = [this](int fd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (scsi_fds_.erase(fd) == 0) return fail_with(EBADF);
        }
        return ::close(fd);
    };
    return d;
}

// Each getter returns a copy taken under the lock, so a test can inspect the records while the
// code under test keeps running on other threads.
std::vector<std::vector<std::string>> FakePlatform::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> FakePlatform::shell_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shell_lines_;
}

std::vector<std::chrono::milliseconds> FakePlatform::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

int FakePlatform::restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

std::vector<ChildStart> FakePlatform::starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

std::vector<int> FakePlatform::waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

// The runners are called outside the lock: a scripted answer may itself reach the fake.
void FakePlatform::install() {
    PlatformBindings b;
    // No lock is taken here because root_ is only set in the constructor. The mapping is plain
    // concatenation: root "/tmp/r" and "/etc/os-release" give "/tmp/r/etc/os-release".
    b.system_path = [this](std::string_view p) { return root_ + std::string(p); };
    b.executable_path = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return exe_path_;
    };
    // The argument list is recorded before the runner is looked up, so commands() also shows
    // commands that had no answer.
    b.run_program = [this](const std::vector<std::string>& argv) {
        std::shared_ptr<std::function<int(const std::vector<std::string>&)>> runner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(argv);
            runner = runner_;
        }
        // Both a pointer never set and a set but empty std::function count as unanswered.
        if (!runner || !*runner) {
            ADD_FAILURE() << "un-faked platform call: command " << joined(argv);
            return -1;
        }
        return (*runner)(argv);
    };
    b.run_shell = [this](const std::string& line) {
        std::shared_ptr<std::function<int(const std::string&)>> runner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shell_lines_.push_back(line);
            runner = shell_runner_;
        }
        if (!runner || !*runner) {
            ADD_FAILURE() << "un-faked platform call: shell command " << line;
            return -1;
        }
        return (*runner)(line);
    };
    b.run_shell_capture = [this](const std::string& line) {
        std::shared_ptr<std::function<ShellOutput(const std::string&)>> runner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shell_lines_.push_back(line);
            runner = capture_runner_;
        }
        if (!runner || !*runner) {
            ADD_FAILURE() << "un-faked platform call: shell command with output " << line;
            return ShellOutput{};
        }
        return (*runner)(line);
    };
    b.system_name = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return system_name_;
    };
    b.machine_name = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return machine_name_;
    };
    // Every duration is recorded, but only positive ones advance the clock: sleeps of 100, 0 and
    // -5 ms add 100 ms. The answer is zero, and nothing really sleeps.
    b.sleep_for = [this](std::chrono::milliseconds d) {
        std::shared_ptr<std::function<void(std::chrono::milliseconds)>> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeps_.push_back(d);
            if (d.count() > 0) clock_ += d;
            hook = sleep_hook_;
        }
        if (hook && *hook) (*hook)(d);
        return std::chrono::milliseconds(0);
    };
    // The clock starts at 0 and moves only through recorded sleeps and timed-out IPMI waits.
    b.monotonic_now = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return clock_;
    };
    b.piece_extracted = [this] {
        std::shared_ptr<std::function<void()>> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = piece_hook_;
        }
        if (hook && *hook) (*hook)();
    };
    // The restart is counted even when no answer is set, so restarts() includes calls that failed
    // the test.
    b.restart = [this] {
        std::shared_ptr<std::function<int()>> restart;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++restarts_;
            restart = restart_;
        }
        if (!restart || !*restart) {
            ADD_FAILURE() << "un-faked platform call: restart of the machine";
            return -1;
        }
        return (*restart)();
    };
    b.start_program = [this](const ChildStart& child) {
        std::shared_ptr<std::function<int(const ChildStart&)>> starter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_.push_back(child);
            starter = starter_;
        }
        if (!starter || !*starter) {
            ADD_FAILURE() << "un-faked platform call: start without waiting of "
                          << joined(child.argv);
            errno = ENOSYS;
            return -1;
        }
        return (*starter)(child);
    };
    b.wait_child = [this](int pid) {
        std::shared_ptr<std::function<int(int)>> waiter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waits_.push_back(pid);
            waiter = waiter_;
        }
        if (!waiter || !*waiter) {
            ADD_FAILURE() << "un-faked platform call: wait for child " << pid;
            errno = ECHILD;
            return -1;
        }
        return (*waiter)(pid);
    };
    // The runner's output is cut to the caller's limit: for example, output of 10 elements with a
    // limit of 4 keeps the first 4. Shorter output is left unchanged.
    b.run_program_capture = [this](const std::vector<std::string>& argv, size_t limit) {
        std::shared_ptr<std::function<ShellOutput(const std::vector<std::string>&)>> runner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(argv);
            runner = program_capture_;
        }
        if (!runner || !*runner) {
            ADD_FAILURE() << "un-faked platform call: command with output " << joined(argv);
            return ShellOutput{};
        }
        ShellOutput out = (*runner)(argv);
        if (out.output.size() > limit) out.output.resize(limit);
        return out;
    };
    // The lock is held for the whole call. The call is counted before the unset case is checked,
    // so stderr_silencings() includes calls that failed the test.
    b.silence_stderr = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stderr_silencings_;
        if (!stderr_silencing_) {
            ADD_FAILURE() << "un-faked platform call: standard error reopened on /dev/null";
            return false;
        }
        return *stderr_silencing_;
    };
    b.effective_uid = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return effective_uid_;
    };
    // The device and network slots are built here so they capture this, like the other slots.
    b.ipmi = ipmi_device();
    b.scsi = scsi_device();
    b.network = host_network_slots();
    // install_platform's return value is kept in outer_, and the destructor installs it again.
    outer_ = install_platform(std::move(b));
}

}  // namespace kp::test
