// The last step of a run: the work folder removed for the reboot states, the reboot started
// without waiting, nothing touched in a debug build.
#include "cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "files.h"
#include "scoped_stop.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// KP_RELEASE_BEHAVIOUR comes from the build. The reboot test needs release behaviour and skips
// itself otherwise.
constexpr bool kReleaseBehaviour = KP_RELEASE_BEHAVIOUR != 0;
const Lines kReboot = {"sudo", "shutdown", "-r", "now"};

// Codes 14 and 2 remove the work folder without a reboot, 13 and 0 leave it, and 6 removes it and
// starts the reboot. A reboot start answering -1 turns the result into 1 and logs the error text.
TEST(CleanupReboot, RemovesTheWorkFolderForRebootStatesAndRebootsFor6) {
    if (!kReleaseBehaviour) GTEST_SKIP() << "built without release behaviour";
    struct Case {
        uint8_t code;
        int launcher;  // the start's answer: a pid, or -1 (ENOENT)
        uint8_t result;
        bool removed;
        bool reboot_started;
        Lines lines;  // in this order among the debug entries
    };
    const Case cases[] = {
        {14,
         0,
         14,
         true,
         false,
         {"cleanup_n_exit() - In release mode", "cleanup_n_exit() - Exit code = 14",
          "cleanup_n_exit_utility() - Begin", "cleanup_n_exit_utility() - End",
          "cleanup_n_exit() - End"}},
        {2, 0, 2, true, false, {"cleanup_n_exit() - Exit code = 2"}},
        {13,
         0,
         13,
         false,
         false,
         {"cleanup_n_exit() - In release mode", "cleanup_n_exit() - Else case. Exit code = 13",
          "cleanup_n_exit() - End"}},
        {0, 0, 0, false, false, {"cleanup_n_exit() - Else case. Exit code = 0"}},
        {6,
         4242,
         6,
         true,
         true,
         {"cleanup_n_exit() - Exit code = 6", "cleanup_n_exit_utility() - EXIT_REBOOT is required",
          "shutdown() - Begin", "shutdown() - End", "cleanup_n_exit_utility() - End"}},
        {6,
         -1,
         1,
         true,
         true,
         {"shutdown() - Begin", "Restart Failed, error : No such file or directory",
          "shutdown() - End"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        kp::test::TempDir root;
        kp::test::FakePlatform platform(root.str(), "/opt/pkg/Pkg_A00.BIN");
        // errno is set before every answer, so a -1 reads as a start failed with "No such file or
        // directory". A positive pid reads as a started child.
        platform.on_start([&](const kp::ChildStart&) {
            errno = ENOENT;
            return c.launcher;
        });
        kp::test::ScopedTestLogger logger;
        kp::SelfExtractableController controller;
        controller.work_folder = root / "work";
        fs::create_directories(controller.work_folder + "/payload");
        kp::test::write_file(controller.work_folder + "/payload/F", "firmware");
        // The process starts inside the folder to be removed. After removal it must have moved to
        // the logger's current folder (checked below).
        kp::test::ScopedChdir inside(controller.work_folder);

        EXPECT_EQ(kp::cleanup_n_exit(controller, c.code), c.result);
        EXPECT_EQ(fs::exists(controller.work_folder), !c.removed);
        if (c.removed) {
            EXPECT_EQ(fs::current_path(), logger.logger().current_dir());
        }
        std::vector<kp::ChildStart> starts = platform.starts();
        ASSERT_EQ(starts.size(), c.reboot_started ? 1u : 0u);
        if (c.reboot_started) {
            // The reboot is started detached: no stdin or stdout descriptors and an empty
            // environment.
            EXPECT_EQ(starts[0].argv, kReboot);
            EXPECT_EQ(starts[0].stdin_fd, -1);
            EXPECT_EQ(starts[0].stdout_fd, -1);
            EXPECT_TRUE(starts[0].environment.empty());
        }
        EXPECT_TRUE(platform.waits().empty());  // the reboot runs on its own
        const Lines entries = logger.debug_entries();
        auto at = entries.begin();
        // Each search starts where the previous line was found, so the listed lines must appear in
        // this order.
        for (const std::string& line : c.lines) {
            at = std::find(at, entries.end(), line);
            EXPECT_NE(at, entries.end()) << line;
        }
    }
}

// A work folder below a fresh root, the machine faked, the logs started.
struct WorkFolderScene {
    // The fake platform is given the executable path, which the debug test uses to select debug
    // behaviour.
    explicit WorkFolderScene(const char* executable) : platform(root.str(), executable) {
        controller.work_folder = root / "work";
        fs::create_directories(controller.work_folder);
    }
    kp::test::TempDir root;
    kp::test::FakePlatform platform;
    kp::test::ScopedTestLogger logger;
    kp::SelfExtractableController controller;
};

// A stopped run ends through the exit steps, which keep the work folder's logs before they
// remove it: the reboot states neither remove it early nor reboot.
TEST(CleanupReboot, AStoppedRunNeitherRemovesTheFolderNorReboots) {
    WorkFolderScene scene("/opt/pkg/Pkg_A00.BIN");
    kp::test::ScopedStop stop;
    // The stop is requested before any call, so every exit code, including 6 and 0, answers 1 and
    // keeps the folder.
    kp::test::ScopedStop::request(SIGTERM);
    for (uint8_t code : {uint8_t{6}, uint8_t{14}, uint8_t{2}, uint8_t{0}}) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(kp::cleanup_n_exit(scene.controller, code), 1);
        EXPECT_TRUE(fs::exists(scene.controller.work_folder));
    }
    // shutdown() under a pending stop also answers 1 and starts no child.
    EXPECT_EQ(kp::shutdown(), 1);
    EXPECT_TRUE(scene.platform.starts().empty());
}

TEST(CleanupReboot, DebugBuildTouchesNothing) {
    // With this executable path cleanup_n_exit reports debug mode. Each code comes back unchanged,
    // the folder stays, and the second debug entry is the debug-mode line.
    WorkFolderScene scene("/opt/pkg/SelfExtractable_deb");
    for (uint8_t code : {uint8_t{6}, uint8_t{14}, uint8_t{2}}) {
        EXPECT_EQ(kp::cleanup_n_exit(scene.controller, code), code);
        EXPECT_TRUE(fs::exists(scene.controller.work_folder));
    }
    EXPECT_TRUE(scene.platform.starts().empty());
    EXPECT_EQ(scene.logger.debug_entries()[1],
              "cleanup_n_exit() - In debug mode, nothing to clean");
}

}  // namespace
