#pragma once

#include <scsi/sg.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_host_network.h"
#include "platform.h"
#include "sim_bmc.h"

namespace kp::test {

// Bindings that fail the running test on every call, naming what was asked. The test main
// installs them before each test, so a test that forgot to fake a platform call never reaches
// the machine.
PlatformBindings forbidding_platform();

// What a fake SCSI node answers; nullopt makes that request fail with EINVAL.
struct FakeScsiAnswers {
    std::optional<int> emulated_host;
    std::optional<sg_scsi_id> scsi_id;
    std::optional<ScsiIdLun> id_lun;
    std::optional<int> bus_number;
};

// Scoped fake of the machine: fixed system paths under `root`, a chosen executable path, a
// fixed system name ("Linux" unless set) and machine name ("x86_64" unless set), a sleeper that
// only counts, a monotonic clock that advances by the sleeps counted and the limits of the IPMI
// device's waits that time out (and nothing else), and
// recording runners for argument lists and shell lines. Restores the bindings it
// replaced when it goes away, so a fake nested in another hands the outer one back. Records are
// guarded: code under test may reach the seam from several threads.
class FakePlatform {
public:
    explicit FakePlatform(std::string root, std::optional<std::string> exe_path = std::nullopt);
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Answer for run_program; by default every command fails the test.
    void on_run(std::function<int(const std::vector<std::string>&)> runner);
    // Answer for run_shell; by default every shell line fails the test.
    void on_shell(std::function<int(const std::string&)> runner);
    // Answer for run_shell_capture; by default every such line fails the test. Its lines are
    // recorded with the others in shell_lines().
    void on_shell_capture(std::function<ShellOutput(const std::string&)> runner);
    // Answer for run_program_capture, cut to the caller's limit; by default every such command
    // fails the test. Its argument lists are recorded with the others in commands().
    void on_capture(std::function<ShellOutput(const std::vector<std::string>&)> runner);
    // Answer for restart_system; by default a restart fails the test.
    void on_restart(std::function<int()> restart);
    // Answer for start_program (a pid, or -1 with errno); by default every start fails the test.
    // The answer may use the request's descriptors while it runs (write to stdout_fd, read
    // stdin_fd): the caller owns them and closes them after the call.
    void on_start(std::function<int(const ChildStart&)> starter);
    // Answer for wait_child; by default every wait fails the test.
    void on_wait(std::function<int(int pid)> waiter);
    // The simulated BMC behind the IPMI device, made on first use; until then every device call
    // fails the test as un-faked.
    SimBmc& bmc();
    // The simulated host network, made on first use; until then every host-network call fails
    // the test as un-faked. Switching the simulated BMC's USB NIC on or off makes its link come
    // or go here.
    FakeHostNetwork& host_network();
    // Called after each sleep is recorded, outside the lock, with the duration asked for: lets a
    // test change the world while the code under test "sleeps".
    void on_sleep(std::function<void(std::chrono::milliseconds)> hook);
    // Called after each wait of the IPMI device is answered, outside the lock, with its limit and
    // result: lets a test stop the run while a request waits, or make a silent device's waits
    // take real time.
    void on_ipmi_wait(std::function<void(const timespec& limit, int result)> hook);
    // Called after each piece the extraction writes (unset: nothing happens), outside the lock:
    // lets a test stop the run in the middle of an extraction.
    void on_piece_extracted(std::function<void()> hook);
    void set_executable_path(std::optional<std::string> path);
    void set_system_name(std::string name);
    void set_machine_name(std::string name);
    // The effective user id; 0 unless set.
    void set_effective_uid(uid_t uid);
    // What reopening standard error on /dev/null answers (nothing is reopened); until set, the
    // call fails the test.
    void set_stderr_silencing(bool succeeds);
    int stderr_silencings() const;

    // SCSI nodes: a node opens when its file exists under the root (device nodes are image files
    // there; reads read the file), and answers the requests as set for its fixed path
    // ("/dev/sg0"); a node without answers fails every request. Opening a path outside the root
    // fails the test.
    void set_scsi_answers(const std::string& node, FakeScsiAnswers answers);
    // Successful opens and reads of a node, by fixed path.
    int scsi_opens(const std::string& node) const;
    int scsi_reads(const std::string& node) const;

    // Copies of the records, taken under the lock.
    std::vector<std::vector<std::string>> commands() const;
    std::vector<std::string> shell_lines() const;
    // Every sleep asked for, in order; none of them slept.
    std::vector<std::chrono::milliseconds> sleeps() const;
    int restarts() const;
    // Every start_program request, in order (the descriptors as they were at the call).
    std::vector<ChildStart> starts() const;
    // Every pid wait_child was asked for, in order.
    std::vector<int> waits() const;

private:
    void install();
    IpmiDeviceBindings ipmi_device();
    ScsiDeviceBindings scsi_device();
    // The fixed path of an open fake SCSI descriptor, and its answers when it has any.
    std::optional<FakeScsiAnswers> scsi_answers_for(int fd);
    HostNetworkBindings host_network_slots();
    // The BMC for one device call, or a test failure naming the call.
    std::shared_ptr<SimBmc> bmc_for(const char* call);

    mutable std::mutex mutex_;
    PlatformBindings outer_;
    std::string root_;
    std::optional<std::string> exe_path_;
    std::string system_name_ = "Linux";
    std::string machine_name_ = "x86_64";
    // Shared so that a call can run the answer outside the lock while the answer keeps its own
    // state (a script that moves on at each call) in one place.
    std::shared_ptr<std::function<int(const std::vector<std::string>&)>> runner_;
    std::shared_ptr<std::function<int(const std::string&)>> shell_runner_;
    std::shared_ptr<std::function<ShellOutput(const std::string&)>> capture_runner_;
    std::shared_ptr<std::function<ShellOutput(const std::vector<std::string>&)>> program_capture_;
    std::shared_ptr<std::function<int()>> restart_;
    std::shared_ptr<std::function<int(const ChildStart&)>> starter_;
    std::shared_ptr<std::function<int(int)>> waiter_;
    std::shared_ptr<SimBmc> bmc_;
    std::shared_ptr<FakeHostNetwork> network_;
    std::shared_ptr<std::function<void(std::chrono::milliseconds)>> sleep_hook_;
    std::shared_ptr<std::function<void()>> piece_hook_;
    std::shared_ptr<std::function<void(const timespec&, int)>> ipmi_wait_hook_;
    std::vector<std::vector<std::string>> commands_;
    std::vector<std::string> shell_lines_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::chrono::milliseconds clock_{0};
    int restarts_ = 0;
    std::vector<ChildStart> starts_;
    std::vector<int> waits_;
    uid_t effective_uid_ = 0;
    std::optional<bool> stderr_silencing_;
    int stderr_silencings_ = 0;
    std::map<std::string, FakeScsiAnswers> scsi_answers_;
    std::map<int, std::string> scsi_fds_;
    std::map<std::string, int> scsi_opens_;
    std::map<std::string, int> scsi_reads_;
};

}  // namespace kp::test
