/*
 * Tests the platform layer through which the rest of the code reaches the machine: each kp:: call
 * goes to whichever implementation is installed. FakePlatform installs itself for its lifetime and
 * routes fixed paths below its root. It answers through scripted on_* callbacks and records
 * commands, shell lines, sleeps, starts, waits and SCSI accesses for the test to read back. A
 * nested fake hands the outer one back when it is destroyed. A call the fake has no answer for, or
 * a call made with no fake at all, fails the test non-fatally and returns the same failure value
 * the layer gives with nothing installed.
 */
#include "platform.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

#include <cerrno>
#include <thread>

namespace {

TEST(Platform, FakeRoutesFixedPathsUnderItsRoot) {
    kp::test::FakePlatform fake("/tmp/root", "/opt/pkg/Pkg.BIN");
    EXPECT_EQ(kp::system_path("/var/log/vesk/"), "/tmp/root/var/log/vesk/");
    EXPECT_EQ(kp::executable_path(), "/opt/pkg/Pkg.BIN");
    // The handler receives the argv, and its return value becomes run_program's result. The call
    // is recorded in commands either way.
    fake.on_run([](const std::vector<std::string>&) { return 7; });
    EXPECT_EQ(kp::run_program({"chmod", "-R", "+x", "."}), 7);
    ASSERT_EQ(fake.commands().size(), 1u);
    EXPECT_EQ(fake.commands()[0][0], "chmod");
}

TEST(Platform, FakeNamesTheSystemCountsSleepsAndScriptsShellLinesAndRestarts) {
    using std::chrono::milliseconds;
    kp::test::FakePlatform fake("/tmp/root");
    // The fake clock starts at zero, and the fake reports Linux on x86_64 until the test sets
    // other names.
    EXPECT_EQ(kp::monotonic_now(), milliseconds(0));
    EXPECT_EQ(kp::system_name(), "Linux");
    fake.set_system_name("VMkernel");
    EXPECT_EQ(kp::system_name(), "VMkernel");
    EXPECT_EQ(kp::machine_name(), "x86_64");
    fake.set_machine_name("i686");
    EXPECT_EQ(kp::machine_name(), "i686");
    // A fake sleep returns 0 at once and records the request, whereas with nothing installed
    // sleep_for returns the full request.
    EXPECT_EQ(kp::sleep_for(milliseconds(60000)), milliseconds(0));
    EXPECT_EQ(kp::sleep_for(milliseconds(5)), milliseconds(0));
    EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{milliseconds(60000), milliseconds(5)}));
    // The clock moves by what was slept, and by nothing else.
    EXPECT_EQ(kp::monotonic_now(), milliseconds(60005));
    // Statuses pass through unchanged, so the handler's 256 is what run_shell returns. Shell lines
    // go to shell_lines and never to commands.
    fake.on_shell([](const std::string& line) { return line.starts_with("lsmod") ? 0 : 256; });
    EXPECT_EQ(kp::run_shell("lsmod | grep x"), 0);
    EXPECT_EQ(kp::run_shell("modprobe x"), 256);
    EXPECT_EQ(fake.shell_lines(), (std::vector<std::string>{"lsmod | grep x", "modprobe x"}));
    EXPECT_TRUE(fake.commands().empty());
    fake.on_restart([] { return -1; });
    EXPECT_EQ(kp::restart_system(), -1);
    EXPECT_EQ(fake.restarts(), 1);
}

TEST(Platform, FakeWithoutAnAnswerFailsTheTestNamingTheShellLineOrTheRestart) {
    kp::test::FakePlatform fake("/tmp/root");
    // With no on_shell handler, the call returns -1, and the failure message names the shell line.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_shell("rmmod usb_storage"), -1),
                            "shell command rmmod usb_storage");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::restart_system(), -1), "restart");
    // A restart without an answer is still counted.
    EXPECT_EQ(fake.restarts(), 1);
}

TEST(Platform, FakeScriptsCapturedShellOutputAndRecordsTheLineWithTheOthers) {
    kp::test::FakePlatform fake("/tmp/root");
    // This first, unanswered call is recorded too, and captured and plain shell lines share one
    // list, which is why three lines are expected later.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_shell_capture("ldconfig -p").status, -1),
                            "shell command with output ldconfig -p");
    fake.on_shell_capture([](const std::string& line) {
        return kp::ShellOutput{line == "ldconfig -p" ? 0 : 256, "\tlibx.so.1 (libc6)\n"};
    });
    kp::ShellOutput out = kp::run_shell_capture("ldconfig -p");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, "\tlibx.so.1 (libc6)\n");
    EXPECT_EQ(kp::run_shell_capture("false").status, 256);
    EXPECT_EQ(fake.shell_lines(),
              (std::vector<std::string>{"ldconfig -p", "ldconfig -p", "false"}));
}

TEST(Platform, NestedFakeHandsTheOuterOneBackWhenItGoesAway) {
    kp::test::FakePlatform outer("/tmp/outer");
    outer.on_run([](const std::vector<std::string>&) { return 3; });
    {
        // The inner fake takes over path routing. When it goes away at the end of the block, the
        // outer fake comes back together with its on_run handler.
        kp::test::FakePlatform inner("/tmp/inner");
        EXPECT_EQ(kp::system_path("/sys"), "/tmp/inner/sys");
    }
    EXPECT_EQ(kp::system_path("/sys"), "/tmp/outer/sys");
    EXPECT_EQ(kp::run_program({"true"}), 3);
    EXPECT_EQ(outer.commands().size(), 1u);
}

TEST(Platform, FakeRecordsCallsFromSeveralThreads) {
    kp::test::FakePlatform fake("/tmp/root");
    fake.on_shell([](const std::string&) { return 0; });
    std::vector<std::thread> threads;
    // Four threads each make 200 shell calls and 200 sleeps, so 800 of each must be recorded with
    // none lost.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                kp::run_shell("lsmod");
                kp::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.shell_lines().size(), 800u);
    EXPECT_EQ(fake.sleeps().size(), 800u);
}

TEST(Platform, UnfakedCallsFailTheTestAndNeverReachTheMachine) {
    // With no fake installed, each call fails the test with a message naming it and returns the
    // value shown in NothingInstalledFailsSafely.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::system_path("/var/log/x"), "/dev/null/var/log/x"),
                            "system path /var/log/x");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::executable_path(), std::nullopt),
                            "running executable");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_program({"sudo", "shutdown"}), -1),
                            "command sudo shutdown");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_shell("modprobe usb_storage"), -1),
                            "shell command modprobe usb_storage");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_shell_capture("ldconfig -p").status, -1),
                            "shell command with output ldconfig -p");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::system_name(), ""), "system name");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::machine_name(), ""), "machine name");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(kp::sleep_for(std::chrono::milliseconds(7)), std::chrono::milliseconds(7)),
        "sleep of 7 ms");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::monotonic_now(), std::chrono::milliseconds(0)),
                            "monotonic clock");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::restart_system(), -1), "restart of the machine");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::run_program_capture({"lsusb"}, 10).status, -1),
                            "command with output lsusb");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(kp::silence_stderr()), "standard error reopened");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::effective_uid(), static_cast<uid_t>(-1)), "effective uid");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::scsi_open("/dev/sda"), -1), "SCSI node open of /dev/sda");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::start_program({.argv = {"sudo", "shutdown"}}), -1),
                            "start without waiting of sudo shutdown");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::wait_child(4321), -1), "wait for child 4321");
}

TEST(Platform, FakeRecordsStartsWithTheirDescriptorsAndEnvironmentAndTheWaits) {
    kp::test::FakePlatform fake("/tmp/root");
    // The unanswered start is still recorded, so the scripted start becomes starts[1].
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::start_program({.argv = {"less"}}), -1),
                            "start without waiting of less");
    fake.on_start([](const kp::ChildStart& child) { return child.argv[0] == "less" ? 77 : -1; });
    fake.on_wait([](int pid) { return pid == 77 ? 0 : -1; });
    EXPECT_EQ(kp::start_program({.argv = {"less"}, .stdin_fd = 9, .environment = {{"LESS", "-P"}}}),
              77);
    EXPECT_EQ(kp::wait_child(77), 0);
    std::vector<kp::ChildStart> starts = fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].argv, std::vector<std::string>{"less"});
    EXPECT_EQ(starts[1].stdin_fd, 9);
    // A descriptor that was not given stays at -1.
    EXPECT_EQ(starts[1].stdout_fd, -1);
    EXPECT_EQ(starts[1].environment,
              (std::vector<std::pair<std::string, std::string>>{{"LESS", "-P"}}));
    EXPECT_EQ(fake.waits(), std::vector<int>{77});
}

TEST(Platform, FakeCutsCapturedOutputAndKeepsScsiNodesUnderItsRoot) {
    kp::test::TempDir root;
    kp::test::FakePlatform fake(root.str());
    fake.on_capture([](const std::vector<std::string>&) { return kp::ShellOutput{0, "0123456789"}; });
    // Captured output is cut to the byte limit: ten bytes with a limit of 4 give "0123". The
    // command is recorded in commands, like run_program's.
    EXPECT_EQ(kp::run_program_capture({"ps", "aux"}, 4).output, "0123");
    EXPECT_EQ(fake.commands(), (std::vector<std::vector<std::string>>{{"ps", "aux"}}));
    EXPECT_EQ(kp::effective_uid(), 0u);
    fake.set_effective_uid(1000);
    EXPECT_EQ(kp::effective_uid(), 1000u);

    // scsi_open refuses a node outside the fake root.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::scsi_open("/dev/sda"), -1), "outside the fake root");
    kp::test::write_file(root / "sda", "boot");
    const int fd = kp::scsi_open(root / "sda");
    ASSERT_GE(fd, 0);
    char buffer[8] = {};
    // The read starts at offset 1 of "boot" and stops at its end, giving 3 bytes. The zeroed
    // buffer ends the string right after them.
    EXPECT_EQ(kp::scsi_read(fd, buffer, sizeof buffer, 1), 3);
    EXPECT_EQ(std::string(buffer), "oot");
    kp::ScsiIdLun id_lun;
    EXPECT_EQ(kp::scsi_get_id_lun(fd, id_lun), -1);  // no answers for the node
    // Answers are keyed by the node's path below the root. The third entry fills scsi_get_id_lun,
    // and the fourth fills scsi_get_bus_number.
    fake.set_scsi_answers("/sda", {std::nullopt, std::nullopt, kp::ScsiIdLun{0x10203, 0}, 4});
    EXPECT_EQ(kp::scsi_get_id_lun(fd, id_lun), 0);
    EXPECT_EQ(id_lun.dev_id, 0x10203);
    int host = 0;
    EXPECT_EQ(kp::scsi_get_bus_number(fd, host), 0);
    EXPECT_EQ(host, 4);
    int emulated = 0;
    // scsi_emulated_host still returns -1 after the answers are set.
    EXPECT_EQ(kp::scsi_emulated_host(fd, emulated), -1);
    EXPECT_EQ(kp::scsi_close(fd), 0);
    // Opens and reads are counted per node.
    EXPECT_EQ(fake.scsi_opens("/sda"), 1);
    EXPECT_EQ(fake.scsi_reads("/sda"), 1);
}

TEST(Platform, NothingInstalledFailsSafely) {
    // An empty install leaves no implementation. Every call returns its failure value without
    // failing the test; start_program sets errno to ENOSYS, and scsi_open sets it to ENODEV.
    kp::install_platform({});
    EXPECT_EQ(kp::system_path("/var/log/x"), "/dev/null/var/log/x");
    EXPECT_EQ(kp::executable_path(), std::nullopt);
    EXPECT_EQ(kp::run_program({"true"}), -1);
    EXPECT_EQ(kp::run_shell("true"), -1);
    EXPECT_EQ(kp::run_shell_capture("true").status, -1);
    EXPECT_EQ(kp::system_name(), "");
    EXPECT_EQ(kp::machine_name(), "");
    EXPECT_EQ(kp::sleep_for(std::chrono::milliseconds(3)), std::chrono::milliseconds(3));
    EXPECT_EQ(kp::monotonic_now(), std::chrono::milliseconds(0));
    EXPECT_EQ(kp::restart_system(), -1);
    EXPECT_EQ(kp::start_program({.argv = {"true"}}), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(kp::wait_child(1), -1);
    EXPECT_EQ(kp::run_program_capture({"true"}, 10).status, -1);
    EXPECT_FALSE(kp::silence_stderr());
    EXPECT_EQ(kp::effective_uid(), static_cast<uid_t>(-1));
    EXPECT_EQ(kp::scsi_open("/dev/sda"), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
