// The udev rules around the disk work and the HAL daemon on SUSE hosts.
#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

// The three folders install writes into, each getting both rule files; with two files per folder,
// that makes the six names counted at 409 and removed at 549.
const std::vector<std::string> kFolders = {"/etc/udev/rules.d/", "/lib/udev/rules.d/",
                                           "/run/udev/rules.d/"};
// Expected content of the first rule file, compared byte for byte; its length is pinned at 395, so
// an edit here fails there before the content checks.
const std::string kVesk =
    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL001\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL002\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL021\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL022\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL101\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"VXL102\", OPTIONS+=\"last_rule\"\n";
// Expected content of the second rule file, ending in an empty line; 156 bytes, as 396 requires.
const std::string kUsb =
    "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
    "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "\n";

class Udev : public SecureUpdateTest {
protected:
    // Without these folders, install skips every copy but still succeeds, as the test at 404
    // shows.
    void rule_folders() {
        for (const auto& f : kFolders) fs::create_directories(at(f));
    }
    // Makes the script executable and sets what its capture prints; tests set the run answer for
    // stop and start separately.
    void hal_script(const std::string& status_output) {
        file("/etc/init.d/haldaemon", "#!/bin/sh\n", fs::perms(0755));
        output("/etc/init.d/haldaemon", status_output);
    }
    // Every recorded command, run or captured, that starts with the script path, in order of
    // issue.
    std::vector<std::string> hal_commands() const {
        return commands_named("/etc/init.d/haldaemon");
    }
};

TEST_F(Udev, TheRuleFilesAreExactlyTheseBytes) {
    ASSERT_EQ(kVesk.size(), 420u);
    ASSERT_EQ(kUsb.size(), 156u);
    const auto files = CreateUdevRuleFiles();
    EXPECT_EQ(files[0].name, "00-secupd-vesk.rules");
    EXPECT_EQ(files[0].content, kVesk);
    EXPECT_EQ(files[1].name, "98-secupdusb.rules");
    EXPECT_EQ(files[1].content, kUsb);
}

// No folder exists, so each of the two files fails in each of the three folders (2 × 3 = 6
// messages), no reload or HAL command is issued, and nothing is staged in /tmp.
TEST_F(Udev, AHostWithoutRuleFoldersInstallsNothingAndSucceeds) {
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    const auto lines = messages(err.text());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " Path does not exists to copy udev file"), 6);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fs::is_empty(at("/tmp")));
}

// Only udevadm exists and there is no SuSE-release file, so both install and removal reload
// through udevadm once each, and HAL is never asked.
TEST_F(Udev, InstallWritesEachFolderAndRemovalTakesThemAway) {
    rule_folders();
    file("/sbin/udevadm", "", fs::perms(0755));
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    for (const auto& folder : kFolders) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(kp::test::read_file(at(folder + "00-secupd-vesk.rules")), kVesk);
        EXPECT_EQ(kp::test::read_file(at(folder + "98-secupdusb.rules")), kUsb);
        // Only the second rule file's mode is checked.
        EXPECT_EQ(fs::status(at(folder + "98-secupdusb.rules")).permissions(), fs::perms(0755));
        // Nothing else is left behind in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(at(folder)), fs::directory_iterator()), 2);
    }
    EXPECT_TRUE(device.UninstallUdevRules());
    for (const auto& folder : kFolders) EXPECT_TRUE(fs::is_empty(at(folder))) << folder;
    EXPECT_EQ(commands_named("/sbin/"),
              (std::vector<std::string>{"/sbin/udevadm control --reload-rules",
                                        "/sbin/udevadm control --reload-rules"}));
    EXPECT_TRUE(hal_commands().empty());
}

// Which reload runs depends only on which executables exist under /sbin: udevadm wins over
// udevcontrol, and with neither, none runs. A status of 1 << 8 is a wait status with exit code 1,
// and it makes install return false.
TEST_F(Udev, ReloadTakesUdevadmThenUdevcontrol) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        int status;
        std::vector<std::string> expected;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"both",
         {"/sbin/udevadm", "/sbin/udevcontrol"},
         0,
         {"/sbin/udevadm control --reload-rules"},
         true},
        {"udevcontrol only", {"/sbin/udevcontrol"}, 0, {"/sbin/udevcontrol reload_rules"}, true},
        {"none", {}, 0, {}, true},
        {"reload exits 1",
         {"/sbin/udevadm"},
         1 << 8,
         {"/sbin/udevadm control --reload-rules"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's executables; their registered answers stay, but a missing
        // file is never chosen.
        fs::remove_all(at("/sbin"));
        for (const auto& p : c.programs) {
            file(p, "", fs::perms(0755));
            program(p, [status = c.status](const Argv&) { return status; });
        }
        // Events accumulate over all cases in one fixture, so only the tail after `before` belongs
        // to this case.
        const size_t before = commands_named("/sbin/").size();
        USBDevice device;
        EXPECT_EQ(device.InstallUdevRules(), c.installed);
        const auto all = commands_named("/sbin/");
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.expected);
    }
}

// The HAL script is consulted only when SuSE-release exists. Status output "running" alone already
// leads to a stop, while "stopped" does not. A failed stop makes install return false, yet removal
// still starts the daemon.
TEST_F(Udev, TheHalDaemonIsStoppedOnlyOnSuseWhenRunning) {
    struct Case {
        const char* name;
        bool suse;
        std::string status_output;
        int stop_status;
        bool installed;
        std::vector<std::string> during;  // HAL commands of the install
        std::vector<std::string> after;   // and of the removal
    };
    const std::vector<Case> cases = {
        {"SuSE, running",
         true,
         "haldaemon is running\n",
         0,
         true,
         {"/etc/init.d/haldaemon status", "/etc/init.d/haldaemon stop"},
         {"/etc/init.d/haldaemon start"}},
        {"SuSE, not running",
         true,
         "haldaemon is stopped\n",
         0,
         true,
         {"/etc/init.d/haldaemon status"},
         {}},
        {"SuSE, the stop fails",
         true,
         "running",
         1 << 8,
         false,
         {"/etc/init.d/haldaemon status", "/etc/init.d/haldaemon stop"},
         {"/etc/init.d/haldaemon start"}},
        {"not SuSE", false, "running", 0, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing /etc keeps one case's SuSE-release file from carrying into the next.
        fs::remove_all(at("/etc"));
        if (c.suse) file("/etc/SuSE-release", "");
        hal_script(c.status_output);
        program("/etc/init.d/haldaemon",
                [&c](const Argv& argv) { return argv[1] == "stop" ? c.stop_status : 0; });
        const size_t before = hal_commands().size();
        USBDevice device;
        EXPECT_EQ(device.InstallUdevRules(), c.installed);
        auto all = hal_commands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.during);
        // Splits the install's HAL commands from the removal's.
        const size_t middle = all.size();
        EXPECT_TRUE(device.UninstallUdevRules());
        all = hal_commands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(middle), all.end()),
                  c.after);
    }
}

// A script without execute bits is skipped even on SuSE, and install still succeeds.
TEST_F(Udev, AHalScriptThatCannotRunIsNotAsked) {
    file("/etc/SuSE-release", "");
    file("/etc/init.d/haldaemon", "", fs::perms(0644));
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    EXPECT_TRUE(hal_commands().empty());
}

// A symlink at a rule name is replaced by a regular file; the link target keeps its content
// through both install and removal.
TEST_F(Udev, ALinkPlantedAtARuleNameIsReplacedNotFollowed) {
    rule_folders();
    kp::test::write_file(dir_ / "victim", "keep me");
    fs::create_symlink(dir_ / "victim", at("/etc/udev/rules.d/00-secupd-vesk.rules"));
    USBDevice device;
    EXPECT_TRUE(device.InstallUdevRules());
    EXPECT_EQ(kp::test::read_file(dir_ / "victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink(at("/etc/udev/rules.d/00-secupd-vesk.rules")));
    EXPECT_EQ(kp::test::read_file(at("/etc/udev/rules.d/00-secupd-vesk.rules")), kVesk);
    device.UninstallUdevRules();
    EXPECT_EQ(kp::test::read_file(dir_ / "victim"), "keep me");
}

// Removal deletes both names in every folder whatever they hold and leaves other rule files alone.
TEST_F(Udev, RemovalDeletesTheSixNamesEvenWithoutAnInstall) {
    rule_folders();
    for (const auto& folder : kFolders) {
        file(folder + "00-secupd-vesk.rules", "old");
        file(folder + "98-secupdusb.rules", "old");
        file(folder + "10-other.rules", "other");
    }
    USBDevice device;
    // Capture starts after the device is built, so only the removal's output is examined.
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    EXPECT_TRUE(device.UninstallUdevRules());
    EXPECT_TRUE(has_message(messages(err.text()), "Udev  successfully Uninstalled"));
    for (const auto& folder : kFolders) {
        EXPECT_EQ(std::distance(fs::directory_iterator(at(folder)), fs::directory_iterator()), 1)
            << folder;
        EXPECT_TRUE(fs::exists(at(folder + "10-other.rules")));
    }
}

}  // namespace
}  // namespace secupd_test
