/*
 * Checks the platform layer's free functions (file tests, working and process folders, library
 * loading, shell commands, listings, the usb_storage check and unload, Zuno install) against a
 * FakePlatform and temporary folders. Each fixture test starts by clearing the debug log, the
 * Linux implementation's remembered state and any replaced implementation, then opens a fresh log,
 * so results and exact log lines can both be compared. Small CLinuxImpl subclasses replace one
 * method each through SetPlatformImplForTesting to record what the layer asks for. Shell lines are
 * answered by a scripted callable, so the order of grep, lsmod, modprobe and rmmod calls can be
 * checked.
 */
#include "PlatformImpl.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "DebugLog.h"
#include "DebugLog_testing.h"
#include "LinuxImpl.h"
#include "PlatformImpl_testing.h"
#include "debug_log_lines.h"
#include "fake_platform.h"
#include "files.h"
#include "open_watch.h"
#include "stop_latch.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kp::test::write_file;
using Lines = std::vector<std::string>;

// Path set by the build; the tests expect it to export kp_sample_answer returning 42.
const std::string kSampleLibrary = KP_SAMPLE_LIBRARY;

// Clears every global the layer keeps. It runs in both the constructor and the destructor, so
// remembered answers such as the usb_storage check cannot carry from one test into the next.
void reset_layer() {
    ResetDebugLogForTesting();
    ResetLinuxImplStateForTesting();
    SetPlatformImplForTesting(nullptr);
}

// Fresh root, current folder and debug log per test; the machine only through the fake.
class PlatformLayerTest : public ::testing::Test {
protected:
    // Reset comes before Open, so the log file holds only this test's lines and messages() can
    // compare them whole.
    PlatformLayerTest() {
        reset_layer();
        DebugLog::Instance().Open(logs / kBaseUtilsLogName);
    }
    ~PlatformLayerTest() override { reset_layer(); }

    Lines messages() const { return kp::test::debug_log_messages(logs / kBaseUtilsLogName); }
    // The layer logs absolute names, so expected log lines are built from the real current folder
    // plus a slash.
    static std::string cwd_slash() { return fs::current_path().string() + "/"; }
    long rmmod_count() const;

    // Members are built in declaration order: the temporary folders exist before in_cwd enters cwd
    // and before the fake is handed root.
    kp::test::TempDir root, cwd, logs;
    kp::test::ScopedChdir in_cwd{cwd.path()};
    // The second argument is the executable path the fake reports; the process-folder test expects
    // "/opt/pkg/" from it.
    kp::test::FakePlatform platform{root.str(), "/opt/pkg/Pkg.BIN"};
};

// Loader stand-in: records what the layer asks to load and answers from a set, so the Zuno
// steps run without the machine's loader.
class ScriptedLoader final : public CLinuxImpl {
public:
    // Answers with this object as the handle for any path in loadable and with null otherwise;
    // every request is kept in order.
    void* LoadSharedLibrary(const std::string& path) override {
        loads.push_back(path);
        return loadable.count(path) != 0 ? this : nullptr;
    }
    // Adds 1 for a handle it gave out and 100 for anything else, so a total of exactly 1 means one
    // free of a real handle and no stray ones.
    void FreeSharedLibrary(void* handle) override { freed += handle == this ? 1 : 100; }

    std::set<std::string> loadable;
    Lines loads;
    int freed = 0;
};

// Says no to every file test, so a load that still happened bypassed it.
class RefusingFileTests final : public CLinuxImpl {
public:
    // Records each asked path and refuses it, so the list shows which file tests were consulted.
    bool IsFileExistsAbs(const std::string& path) override {
        asked.push_back(path);
        return false;
    }
    Lines asked;
};

// Binding leaves a socket file under name in the current folder after the descriptor is closed: a
// name that exists but is neither a regular file nor a folder. snprintf cuts a name too long for
// sun_path.
void make_socket(const char* name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Whether cwd + "/" + name could be opened for reading, answered without opening anything: the
// names tested (a marker file in the start folder) may be links planted to a device that acts
// on being opened, or to a FIFO whose waiting writer an open would release.
TEST_F(PlatformLayerTest, FileTestAsksWhetherCwdSlashNameOpensForReadingAndLogsIt) {
    write_file("present", "x");
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    ASSERT_EQ(::mkfifo("kobdebuglog", 0600), 0);
    make_socket("socket");
    fs::create_symlink(cwd / "present", "link-to-present");
    fs::create_symlink(cwd / "folder", "link-to-folder");
    fs::create_symlink(cwd / "missing", "link-to-nothing");
    // Folders, a FIFO and links to either count as present; a socket and a dangling link do not.
    // An absolute name is still joined to the folder, giving cwd + "//etc/hostname", which is
    // missing.
    const std::pair<std::string, bool> cases[] = {
        {"present", true},         {"missing", false},        {"/etc/hostname", false},
        {"socket", false},         {"folder", true},          {"kobdebuglog", true},
        {"link-to-present", true}, {"link-to-folder", true},  {"link-to-nothing", false}};
    // Records opens under cwd; the final check that it saw none shows the answers came without
    // opening the FIFO or any other name.
    kp::test::OpenWatch opens(cwd.str());
    Lines expected;
    for (const auto& [name, exists] : cases) {
        EXPECT_EQ(PlatformIsFileExists(name), exists) << name;
        expected.push_back("CLinuxImpl::IsFileExistsAbs() File name " + cwd_slash() + name +
                           (exists ? " exist" : " doesnt exist"));
    }
    EXPECT_EQ(messages(), expected);
    // The Abs form takes its argument as given, and a folder counts as present there as well.
    EXPECT_TRUE(PlatformIsFileExistsAbs(cwd / "present"));
    EXPECT_FALSE(PlatformIsFileExistsAbs("present-not-here"));
    EXPECT_TRUE(PlatformIsFileExistsAbs(cwd.str()));
    EXPECT_EQ(opens.opened(), Lines{});
}

TEST_F(PlatformLayerTest, FileTestFollowsTheCurrentFolder) {
    write_file("present", "x");
    kp::test::TempDir other;
    EXPECT_TRUE(PlatformIsFileExists("present"));
    EXPECT_TRUE(PlatformChangeDirectory(other.str()));
    EXPECT_FALSE(PlatformIsFileExists("present"));
    // A missing target still returns true, and the current folder stays where the previous change
    // left it.
    EXPECT_TRUE(PlatformChangeDirectory("/no/such/folder"));
    EXPECT_EQ(fs::current_path(), other.path());
}

TEST_F(PlatformLayerTest, WorkingDirectoryEndsInSlashOrIsSlashWhenUnreadable) {
    EXPECT_EQ(PlatformGetCurrentWorkingDirectory(), cwd.str() + "/");
    ASSERT_EQ(::mkdir("gone", 0700), 0);
    // Removing the folder the process is in makes the working directory unreadable, and the layer
    // then answers "/".
    ASSERT_EQ(::chdir("gone"), 0);
    ASSERT_EQ(::rmdir((cwd / "gone").c_str()), 0);
    EXPECT_EQ(PlatformGetCurrentWorkingDirectory(), "/");
    ASSERT_EQ(::chdir(cwd.str().c_str()), 0);
    const std::string part(100, 'd');
    // Nests 100-character folders until the path passes 2100 characters; such a long current
    // folder also gives "/".
    while (fs::current_path().string().size() < 2100) {
        ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
        ASSERT_EQ(::chdir(part.c_str()), 0);
    }
    EXPECT_EQ(PlatformGetCurrentWorkingDirectory(), "/");
}

TEST_F(PlatformLayerTest, ProcessDirectoryIsTheExecutablesFolderElseTheCurrentOne) {
    EXPECT_EQ(PlatformGetCurrentProcessDirectory(), "/opt/pkg/");
    EXPECT_TRUE(messages().empty());
    // Without an executable path the layer logs the readlink failure and falls back to the current
    // folder with a trailing slash.
    platform.set_executable_path(std::nullopt);
    EXPECT_EQ(PlatformGetCurrentProcessDirectory(), cwd_slash());
    EXPECT_EQ(messages(), Lines{"CLinuxImpl::getCurrentProcessDirectory() failed via readlink"});
}

TEST_F(PlatformLayerTest, LoadsLibrariesByCheckedPathOrBareNameAndFindsSymbols) {
    ::dlerror();
    EXPECT_EQ(PlatformLoadSharedLibraryWithFlags("/no/such.so"), nullptr);
    EXPECT_EQ(::dlerror(), nullptr) << "the loader must not be asked for a missing path";
    EXPECT_EQ(messages(),
              Lines{"CLinuxImpl::IsFileExistsAbs() File name /no/such.so doesnt exist"});

    // Flags passed explicitly here; the call above relies on the default.
    void* sample = PlatformLoadSharedLibraryWithFlags(kSampleLibrary, RTLD_LAZY);
    ASSERT_NE(sample, nullptr);
    void* symbol = PlatformGetSharedLibrarySymbol(sample, "kp_sample_answer");
    auto answer = reinterpret_cast<int (*)()>(symbol);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(PlatformGetSharedLibrarySymbol(sample, "kp_no_such_symbol"), nullptr);
    PlatformFreeSharedLibrary(sample);

    // A bare library name also loads; the test expects the machine to provide libz.so.1.
    void* zlib = PlatformLoadSharedLibraryWithFlags("libz.so.1");
    ASSERT_NE(zlib, nullptr);
    EXPECT_NE(PlatformGetSharedLibrarySymbol(zlib, "zlibVersion"), nullptr);
    PlatformFreeSharedLibrary(zlib);

    // A null handle gives no symbol, an empty name loads nothing, and freeing null must return
    // without failing.
    EXPECT_EQ(PlatformGetSharedLibrarySymbol(nullptr, "zlibVersion"), nullptr);
    EXPECT_EQ(PlatformLoadSharedLibrary(""), nullptr);
    PlatformFreeSharedLibrary(nullptr);
}

TEST_F(PlatformLayerTest, ReplacedFileTestGatesEveryLoadByPathThroughTheProcessInstance) {
    RefusingFileTests refusing;
    // The setter returns the instance it replaces, and passing null afterwards brings that same
    // one back.
    IPlatformImpl* own = SetPlatformImplForTesting(&refusing);
    EXPECT_EQ(GetPlatformImpl(), &refusing);
    EXPECT_EQ(PlatformLoadSharedLibraryWithFlags(kSampleLibrary), nullptr);
    EXPECT_EQ(PlatformLoadZunoLibrary("libzunipm.so"), nullptr);
    // Both the direct load and the Zuno load went through the replaced file test. With the fake's
    // default system name the Zuno library is looked for under root + "/opt/vesk/kob64/lib/".
    EXPECT_EQ(refusing.asked,
              (Lines{kSampleLibrary, root.str() + "/opt/vesk/kob64/lib/libzunipm.so"}));
    SetPlatformImplForTesting(nullptr);
    EXPECT_EQ(GetPlatformImpl(), own);
    EXPECT_EQ(GetPlatformImpl(), GetPlatformImpl());
}

TEST_F(PlatformLayerTest, ShellCommandsReturnTheirStatusAndSleepsAreCounted) {
    // 256 is the wait status for exit code 1, returned unchanged by the layer.
    platform.on_shell([](const std::string& line) { return line == "false" ? 256 : 0; });
    EXPECT_EQ(PlatformExecuteShellCommand("false", true, 5), 256);
    EXPECT_EQ(PlatformExecuteShellCommandInBackground("daemon", false, 0), 0);
    // The background form is sent as the line with " &" appended.
    EXPECT_EQ(platform.shell_lines(), (Lines{"false", "daemon &"}));
    EXPECT_EQ(PlatformSleepSeconds(5), 0u);
    EXPECT_EQ(platform.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    // commands() holds argument-list runs, such as the Zuno script, apart from shell lines, so no
    // shell call ended up there.
    EXPECT_TRUE(platform.commands().empty());
}

TEST_F(PlatformLayerTest, ListingsLeaveOutDotEntriesAndGiveNothingForAMissingFolder) {
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    write_file("dir/a", "");
    ASSERT_EQ(::mkdir("dir/b", 0700), 0);
    auto sorted = [](Lines v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(sorted(PlatformListDirectory("dir")), (Lines{"a", "b"}));
    EXPECT_EQ(sorted(PlatformListDirectoryPaths("dir")), (Lines{"dir/a", "dir/b"}));
    // An empty folder name lists the current folder, with entries prefixed "./".
    EXPECT_EQ(sorted(PlatformListDirectoryPaths("")), (Lines{"./dir"}));
    EXPECT_TRUE(PlatformListDirectory("missing").empty());
    EXPECT_TRUE(PlatformListDirectoryPaths("missing").empty());
}

// Without a fixture there is no fake, so any shell call fails the test with the command in its
// message and returns -1.
TEST(PlatformLayerUnfaked, ARunnerCallFailsTheTestNamingTheCommand) {
    reset_layer();
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(PlatformExecuteShellCommand("modprobe usb_storage", false, 0), -1),
        "shell command modprobe usb_storage");
}

// --- usb_storage -----------------------------------------------------------------------------

const std::string kBuiltin =
    "grep -i 'usb[-_]storage.ko' /lib/modules/$(uname -r)/modules.builtin > /dev/null 2>&1";
// The lines, double spaces included, must equal what the layer sends, since ScriptedShell looks
// them up by exact text.
const std::string kLsmod = "lsmod | grep usb_storage  > /dev/null 2>&1";
const std::string kModprobe = "modprobe usb_storage  > /dev/null 2>&1";
const std::string kRmmod = "rmmod usb_storage  > /dev/null 2>&1";

// Answers each shell line with the next status scripted for it (the last one repeats).
class ScriptedShell {
public:
    explicit ScriptedShell(std::map<std::string, std::vector<int>> script)
        : script_(std::move(script)) {}
    int operator()(const std::string& line) {
        // at() throws std::out_of_range for a line with no script, which fails the test.
        auto& answers = script_.at(line);
        int status = answers.front();
        // The last answer stays, so it repeats for every later call.
        if (answers.size() > 1) answers.erase(answers.begin());
        return status;
    }

private:
    std::map<std::string, std::vector<int>> script_;
};

// Counts rmmod lines over the whole test, not since the last call.
long PlatformLayerTest::rmmod_count() const {
    const Lines lines = platform.shell_lines();
    return std::count(lines.begin(), lines.end(), kRmmod);
}

struct UsbCase {
    const char* name;
    const char* system_name;
    const char* release_file;  // first line of /etc/vmware-release, or null
    std::map<std::string, std::vector<int>> script;
    bool blocklisted;
    // Shell lines the check is expected to send, in order.
    Lines lines;
};

// Trace of "modprobe loads it": grep answers 1 (not built in), lsmod 1 (not listed), modprobe 0,
// lsmod 0, so the module is usable and not blocklisted. The VMkernel and ESX 4.1 cases send no
// shell line at all.
TEST_F(PlatformLayerTest, UsbBlocklistCheckFollowsLsmodAndModprobe) {
    const UsbCase cases[] = {
        {"listed", "Linux", nullptr, {{kBuiltin, {1}}, {kLsmod, {0}}}, false, {kBuiltin, kLsmod}},
        {"modprobe loads it", "Linux", nullptr,
         {{kBuiltin, {1}}, {kLsmod, {1, 0}}, {kModprobe, {0}}}, false,
         {kBuiltin, kLsmod, kModprobe, kLsmod}},
        {"modprobe fails", "Linux", nullptr, {{kBuiltin, {1}}, {kLsmod, {1}}, {kModprobe, {1}}},
         true, {kBuiltin, kLsmod, kModprobe}},
        {"still not listed", "Linux", nullptr,
         {{kBuiltin, {1}}, {kLsmod, {1}}, {kModprobe, {0}}}, true,
         {kBuiltin, kLsmod, kModprobe, kLsmod}},
        {"built into the kernel", "Linux", nullptr, {{kBuiltin, {0}}}, false, {kBuiltin}},
        {"VMkernel", "VMkernel", nullptr, {}, false, {}},
        {"ESX 4.1", "Linux", "VMware ESX 4.1 (Kandinsky)\nmore", {}, false, {}},
    };
    for (const UsbCase& c : cases) {
        SCOPED_TRACE(c.name);
        kp::test::TempDir case_root;
        kp::test::FakePlatform fake(case_root.str());
        // The layer remembers its answer, so each case clears that state before asking again.
        ResetLinuxImplStateForTesting();
        fake.set_system_name(c.system_name);
        if (c.release_file) {
            fs::create_directories(case_root / "etc");
            write_file(case_root / "etc/vmware-release", c.release_file);
        }
        fake.on_shell(ScriptedShell(c.script));
        EXPECT_EQ(PlatformIsUSBBlocklisted(), c.blocklisted);
        EXPECT_EQ(fake.shell_lines(), c.lines);
    }
}

TEST_F(PlatformLayerTest, UsbCheckIsRememberedUntilUnloadRemovesWhatThisProcessLoaded) {
    // Trace: the first check runs grep 1, lsmod 1, modprobe 0, lsmod 0 and remembers that this
    // process loaded the module. The second check repeats only the grep. Unload then gets rmmod 1,
    // 1, 0: three attempts with a 1-second pause after each failure. The check after that gets
    // lsmod 1 and modprobe 1, so it reports blocklisted.
    platform.on_shell(ScriptedShell(
        {{kBuiltin, {1}}, {kLsmod, {1, 0, 1}}, {kModprobe, {0, 1}}, {kRmmod, {1, 1, 0}}}));
    EXPECT_FALSE(PlatformIsUSBBlocklisted());
    EXPECT_FALSE(PlatformIsUSBBlocklisted());
    EXPECT_EQ(platform.shell_lines(), (Lines{kBuiltin, kLsmod, kModprobe, kLsmod, kBuiltin}));
    PlatformUnloadUSB();
    EXPECT_EQ(rmmod_count(), 3);
    EXPECT_EQ(platform.sleeps(),
              std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1)));
    Lines log = messages();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(Lines(log.end() - 6, log.end()),
              (Lines{" CLinuxImpl::unloadUSB Start",
                     " CLinuxImpl::unloadUSB usb module need be unloaded",
                     "CLinuxImpl::unloadUSB unloading usb module is not successful.",
                     "CLinuxImpl::unloadUSB unloading usb module is not successful.",
                     "CLinuxImpl::unloadUSB unloading usb module is successful.",
                     " CLinuxImpl::unloadUSB End"}));
    // Values cleared: the check runs again, and now nothing is left to unload.
    EXPECT_TRUE(PlatformIsUSBBlocklisted());
    // Nothing was loaded by this process since the last unload, so no rmmod is sent and the log
    // says none is required.
    PlatformUnloadUSB();
    EXPECT_EQ(rmmod_count(), 3);
    EXPECT_EQ(messages().end()[-2], " CLinuxImpl::unloadUSB is not required.");
}

TEST_F(PlatformLayerTest, UnloadGivesUpAfterFiftyNineAttempts) {
    // rmmod always fails here: 59 attempts, each followed by a 1-second pause, then the End line.
    platform.on_shell(ScriptedShell(
        {{kBuiltin, {1}}, {kLsmod, {1, 0}}, {kModprobe, {0}}, {kRmmod, {1}}}));
    ASSERT_FALSE(PlatformIsUSBBlocklisted());
    PlatformUnloadUSB();
    EXPECT_EQ(rmmod_count(), 59);
    EXPECT_EQ(platform.sleeps().size(), 59u);
    EXPECT_EQ(messages().back(), " CLinuxImpl::unloadUSB End");
}

// The module this process loaded is removed even when the run is stopping; its pauses are then
// taken only within the undo's budget.
TEST_F(PlatformLayerTest, UnloadAfterAStopStillPausesWithinTheUndoBudget) {
    platform.on_shell(ScriptedShell(
        {{kBuiltin, {1}}, {kLsmod, {1, 0}}, {kModprobe, {0}}, {kRmmod, {1}}}));
    ASSERT_FALSE(PlatformIsUSBBlocklisted());
    // With a stop requested rmmod is still tried 59 times, but the pauses stop once
    // kUndoPauseBudget is used up, one second each.
    kp::request_stop(SIGTERM);
    PlatformUnloadUSB();
    // Cleared right after the unload, so the stop does not reach any later test.
    kp::clear_stop_for_tests();
    EXPECT_EQ(rmmod_count(), 59);
    EXPECT_EQ(platform.sleeps(), std::vector<std::chrono::milliseconds>(
                                     kp::kUndoPauseBudget / std::chrono::seconds(1),
                                     std::chrono::seconds(1)));
}

// --- Zuno ----------------------------------------------------------------------------------

TEST_F(PlatformLayerTest, ZunoIsInstalledWhenItsLibraryLoadsFromTheSystemsFolder) {
    // The folder depends on the system name; VMkernel uses the /scratch folder.
    const std::pair<const char*, std::string> cases[] = {
        {"Linux", "/opt/vesk/kob64/lib/"}, {"VMkernel", "/scratch/opt/vesk/kob/lib/"}};
    for (const auto& [system, folder] : cases) {
        SCOPED_TRACE(system);
        platform.set_system_name(system);
        // A fresh log per case, so front() is this case's first load attempt.
        ResetDebugLogForTesting();
        DebugLog::Instance().Open(logs / kBaseUtilsLogName);
        EXPECT_FALSE(PlatformIsZunoInstalled());
        fs::create_directories(root.str() + folder);
        // The sample library copied under the 64-bit name is enough to count as installed; the log
        // shows libzunipm.so is tried before it.
        fs::copy_file(kSampleLibrary, root.str() + folder + "libzunipm64.so");
        EXPECT_TRUE(PlatformIsZunoInstalled());
        Lines log = messages();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "Load library using " + root.str() + folder + "libzunipm64.so"),
                  log.end());
        EXPECT_EQ(log.front(), "Load library using " + root.str() + folder + "libzunipm.so");
    }
}

struct ZunoCase {
    const char* name;
    bool installed_before;
    int script_status;
    bool xrta_copy;
    bool install_failed;
};

TEST_F(PlatformLayerTest, InstallAndUninstallPairUpAndReportFailureAsTrue) {
    const ZunoCase cases[] = {
        {"script installs", false, 0, false, false},
        {"already installed", true, 0, false, false},
        {"script fails, XRTA copy", false, 256, true, false},
        {"script fails, no copy", false, 256, false, true},
    };
    const std::string script = "/opt/pkg/koblarmicinstall.sh";
    for (const ZunoCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLinuxImplStateForTesting();
        kp::test::FakePlatform fake(root.str(), "/opt/pkg/Pkg.BIN");
        // Every script run in this case gets the case's status.
        fake.on_run([&](const std::vector<std::string>&) { return c.script_status; });
        ScriptedLoader loader;
        if (c.installed_before) {
            loader.loadable.insert(root.str() + "/opt/vesk/kob64/lib/libzunipm.so");
        }
        if (c.xrta_copy) loader.loadable.insert("libzunipm64.so");
        SetPlatformImplForTesting(&loader);

        // Failure is reported as true: only the case where the script fails and no copy loads
        // returns true.
        EXPECT_EQ(PlatformInstallZuno(0), c.install_failed);
        // The second install and the first uninstall run no command: the script's uninstall runs
        // only on the uninstall that pairs with the first install.
        EXPECT_FALSE(PlatformInstallZuno(0));
        EXPECT_FALSE(PlatformUninstallZuno());
        const size_t after_install = fake.commands().size();
        // That last uninstall returns true only when the script ran and its install had failed.
        EXPECT_EQ(PlatformUninstallZuno(), !c.installed_before && c.script_status != 0);
        // A library loaded during install is freed exactly once by the end.
        EXPECT_EQ(loader.freed, c.installed_before || c.xrta_copy ? 1 : 0);

        std::vector<std::vector<std::string>> expected;
        // When the library already loads, neither install nor uninstall runs the script.
        if (!c.installed_before) expected = {{script, "install"}, {script, "uninstall"}};
        EXPECT_EQ(fake.commands(), expected);
        EXPECT_EQ(after_install, expected.empty() ? 0u : 1u);
        // Restores the process instance so the next case, and the fixture's teardown, do not keep
        // a pointer to this loop's loader.
        SetPlatformImplForTesting(nullptr);
    }
}

// The fixture's fake has no on_run handler, so running the install script fails the test with the
// command line in the message.
TEST_F(PlatformLayerTest, ZunoScriptWithoutAFakedRunnerFailsTheTestNamingIt) {
    ScriptedLoader loader;
    SetPlatformImplForTesting(&loader);
    EXPECT_NONFATAL_FAILURE(PlatformInstallZuno(0),
                            "command /opt/pkg/koblarmicinstall.sh install");
}

}  // namespace
