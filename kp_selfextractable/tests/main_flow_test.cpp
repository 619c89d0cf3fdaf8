// The main flow's own steps in process: the single-instance lock with the root check, the
// free-space rule and the archive size, and the exit steps (log copy, folder removal, debug-log
// merge).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/archive_fixture.h"
#include "exit_codes.h"
#include "exit_steps.h"
#include "logger.h"
#include "single_instance.h"
#include "space_check.h"

namespace kp::test {
namespace {

namespace fs = std::filesystem;
// Set from the KP_RELEASE_BEHAVIOUR build definition; a nonzero value skips the test that relies
// on reading the package from the current folder.
constexpr bool kReleaseBehaviour = KP_RELEASE_BEHAVIOUR != 0;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Test names from the rows' own names.
struct ParamName {
    // Parameterised test names must be valid identifiers, which is why the rows' names use
    // underscores, as in "not_utf8".
    template <typename Info>
    std::string operator()(const Info& param_info) const {
        return std::string(param_info.param.name);
    }
};

// A socket name of this test process alone: test processes share the host's network namespace.
std::string test_socket_name(const char* what) {
    // With process id 4242 and "live", this gives "Global\\KP_KOB_test-4242-live". Each test thus
    // asks for a name no other run of these tests holds.
    return "Global\\KP_KOB_test-" + std::to_string(::getpid()) + "-" + what;
}

// Stands for another running instance. It binds a Unix socket under the name, and the name stays
// taken for as long as the returned descriptor is held.
UniqueFd hold_name(const std::string& name) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialisation, which puts the name in the abstract
    // namespace; the name's bytes follow without a terminating zero.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The address length counts only the family field, the leading zero and the name's bytes. On
    // Linux, where sun_path starts at offset 2, a 20-byte name gives 2 + 1 + 20 = 23.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    return sock;
}

// Creates the lock folder under the fixture's root, so the lock code finds its folder there and
// never touches the host's real log folder.
class LockTest : public ArchiveTest {
public:
    LockTest() { fs::create_directories(root / "var/log/vesk/updatepackage"); }
    std::string lock_file() const { return root / "var/log/vesk/updatepackage/.lock"; }
    std::string own_pid() const { return std::to_string(::getpid()); }
};

struct StaleLock {
    const char* name;
    const char* content;
};

class StaleLockTest : public LockTest, public ::testing::WithParamInterface<StaleLock> {};

// Each stale content (a process id with no /proc entry, text, empty, bytes that are not UTF-8, a
// negative number) must be replaced by this process's id alone, with code 0 and a valid socket.
TEST_P(StaleLockTest, IsTakenOverAndHoldsOnlyTheOwnProcessId) {
    write_file(lock_file(), GetParam().content);
    InstanceLock lock = take_single_instance_lock(test_socket_name(GetParam().name));
    EXPECT_EQ(lock.code, 0);
    EXPECT_TRUE(lock.socket.valid());
    EXPECT_EQ(read_file(lock_file()), own_pid());
}

INSTANTIATE_TEST_SUITE_P(Contents, StaleLockTest,
                         ::testing::Values(StaleLock{"dead", "1234567"},
                                           StaleLock{"text", "abc"},
                                           StaleLock{"empty", ""},
                                           StaleLock{"not_utf8", "\xff\xfe"},
                                           StaleLock{"negative", "-5"}),
                         ParamName());

// The file must hold the bare digits, with no trailing line feed.
TEST_F(LockTest, NewLockFileHoldsTheProcessIdWithoutLineFeed) {
    InstanceLock lock = take_single_instance_lock(test_socket_name("new"));
    EXPECT_EQ(lock.code, 0);
    EXPECT_EQ(read_file(lock_file()), own_pid());
}

// Creating proc/777 under root makes process 777 look alive, so the run is refused, no socket is
// kept, and the other owner's file keeps its content.
TEST_F(LockTest, LiveOwnerRefusesTheRunAndItsFileStaysUntouched) {
    fs::create_directories(root / "proc/777");
    write_file(lock_file(), "777");
    InstanceLock lock = take_single_instance_lock(test_socket_name("live"));
    EXPECT_EQ(lock.code, ALREADY_RUNNING);
    EXPECT_FALSE(lock.socket.valid());
    EXPECT_EQ(read_file(lock_file()), "777");
    EXPECT_TRUE(debug_has("KOB is already running and its PID is [777]"));
}

// The socket name alone is enough to refuse the run: no lock file exists in this test.
TEST_F(LockTest, NameHeldByAnotherProcessRefusesTheRunEvenWithoutALockFile) {
    const std::string name = test_socket_name("held");
    UniqueFd other = hold_name(name);
    InstanceLock lock = take_single_instance_lock(name);
    EXPECT_EQ(lock.code, ALREADY_RUNNING);
}

// A link at the lock path refuses the run, and the file it points to keeps its content, so the
// lock never writes through the link.
TEST_F(LockTest, LinkAtTheLockPathIsNeitherFollowedNorTaken) {
    write_file(root / "elsewhere", "precious");
    fs::create_symlink(root / "elsewhere", lock_file());
    InstanceLock lock = take_single_instance_lock(test_socket_name("link"));
    EXPECT_EQ(lock.code, ALREADY_RUNNING);
    EXPECT_EQ(read_file(root / "elsewhere"), "precious");
}

// One admission row: the effective uid, whether another instance holds the name, the expected
// code, whether the lock is kept, and text that stdout must contain.
struct Admit {
    const char* name;
    uid_t uid;
    bool other_instance;
    uint8_t code;
    bool lock_held;
    const char* printed;
};

class AdmitTest : public LockTest, public ::testing::WithParamInterface<Admit> {};

// Stdout is captured around admit_run, so the printed error can be checked against the row.
TEST_P(AdmitTest, RootCheckComesAfterTheLockAndDecidesFirst) {
    const Admit& a = GetParam();
    platform.set_effective_uid(a.uid);
    const std::string name = test_socket_name(a.name);
    UniqueFd other;
    if (a.other_instance) other = hold_name(name);
    testing::internal::CaptureStdout();
    const Admission admission = admit_run(name);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(admission.code, a.code);
    EXPECT_EQ(admission.lock_held, a.lock_held);
    EXPECT_THAT(out, HasSubstr(a.printed));
}

// "user_while_running" gets NOT_ROOT_USER rather than ALREADY_RUNNING, so the root check decides
// first. No refused row keeps the lock. The "root" row's empty text matches any output, so that
// row checks no printing.
INSTANTIATE_TEST_SUITE_P(
    Users, AdmitTest,
    ::testing::Values(
        Admit{"root", 0, false, 0, true, ""},
        Admit{"user", 1000, false, NOT_ROOT_USER, false,
              "Pkg_A00.BIN Error: Package execution requires 'root' user privileges.\n"},
        Admit{"user_while_running", 1000, true, NOT_ROOT_USER, false,
              "Error: Package execution requires 'root' user privileges.\n"},
        Admit{"root_while_running", 0, true, ALREADY_RUNNING, false,
              "Exit code = 1 (An update package is already running. Wait until it is completed "
              "before proceeding with another update.)\n"}),
    ParamName());

// The first argument is the package size and the second the free space, in MiB. Free must be more
// than size plus margin: equality fails and one more passes. An unknown value on either side
// fails, and so do equal huge values.
TEST(SpaceRule, FreeSpaceMustExceedSizeAndMarginStrictly) {
    EXPECT_FALSE(space_suffices(10, 10 + kSpaceMarginMiB));
    EXPECT_TRUE(space_suffices(10, 10 + kSpaceMarginMiB + 1));
    EXPECT_FALSE(space_suffices(std::nullopt, 1000));
    EXPECT_FALSE(space_suffices(10, std::nullopt));
    EXPECT_FALSE(space_suffices(UINT64_MAX >> 20, UINT64_MAX >> 20));
}

// A sum that lands exactly on UINT64_MAX is still a size; one more makes it no size at all.
TEST(SpaceRule, SumThatWouldWrapIsNoSize) {
    EXPECT_EQ(checked_sum({1, 2, 3}), 6u);
    EXPECT_EQ(checked_sum({UINT64_MAX - 1, 1}), UINT64_MAX);
    EXPECT_EQ(checked_sum({UINT64_MAX - 1, 1, 1}), std::nullopt);
}

using KobSizeTest = ArchiveTest;

// 3 MiB and 1 MiB plus 5 bytes give 4, so the part below a whole MiB is dropped.
TEST_F(KobSizeTest, SumsTheDeclaredSizesInMiB) {
    zip::ZipWriter archive;
    archive.file("a", std::string(3u << 20, 'a')).file("b", std::string((1u << 20) + 5, 'b'));
    record(archive, zip::ArchiveOptions{.stub = "stub"});
    EXPECT_EQ(get_kob_size(), 4u);
}

// Each entry's declared size becomes about 2^63 - 9 (the one real byte plus INT64_MAX - 10). Two
// of them still fit in 64 bits; the third makes the sum wrap, so three are needed. Zip64 lets the
// directory declare sizes that large.
TEST_F(KobSizeTest, DirectoryWhoseSizesOverflowFailsTheCheck) {
    zip::ZipWriter archive;
    const zip::Damage huge{.declared_size_delta = INT64_MAX - 10};
    archive.add({.name = "a", .data = "x", .method = zip::Method::Stored, .damage = huge})
        .add({.name = "b", .data = "x", .method = zip::Method::Stored, .damage = huge})
        .add({.name = "c", .data = "x", .method = zip::Method::Stored, .damage = huge});
    // The space check reports the package as unreadable, not as short of space.
    record(archive, zip::ArchiveOptions{.stub = "stub", .zip64 = true});
    EXPECT_EQ(get_kob_size(), std::nullopt);
    EXPECT_TRUE(debug_has("get_kob_size() - the entry sizes add up beyond 64 bits"));
    EXPECT_EQ(check_space_compatibility(), SpaceCheck::PackageUnreadable);
}

TEST_F(KobSizeTest, NoArchiveIsNoSize) {
    write_file(package_path(), "just an executable");
    record_executable();
    EXPECT_EQ(get_kob_size(), std::nullopt);
    // The text is compared letter for letter with what get_kob_size logs.
    EXPECT_TRUE(debug_has("get_kob_size() - failed to create new instance of ZipArhcive"));
}

// A package cut short in transfer, or an executable without its archive, is a package that
// cannot be read: telling the administrator to free disk space would send them the wrong way.
TEST_F(KobSizeTest, UnreadablePackageIsNotReportedAsLackOfSpace) {
    struct Case {
        const char* what;
        size_t cut;  // bytes taken off the end of the written package
        SpaceCheck result;
    };
    // The end record is at least 22 bytes long, so cutting 10 bytes damages it. Cutting 60 bytes
    // removes it entirely and reaches into the central directory.
    const Case cases[] = {
        {"whole", 0, SpaceCheck::Enough},
        {"end record cut off", 10, SpaceCheck::PackageUnreadable},
        {"central directory cut into", 60, SpaceCheck::PackageUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zip::ZipWriter archive;
        archive.file("a", std::string(4096, 'a')).file("b", "b");
        // Written with write and then recorded after the cut, so the check reads the truncated
        // package.
        archive.write(package_path(), zip::ArchiveOptions{.stub = "stub"});
        fs::resize_file(package_path(), fs::file_size(package_path()) - c.cut);
        record_executable();
        EXPECT_EQ(check_space_compatibility(), c.result);
    }
    // Named by the system but not there to be opened: a package that cannot be read.
    platform.set_executable_path(root / "gone.BIN");
    record_executable();
    EXPECT_EQ(check_space_compatibility(), SpaceCheck::PackageUnreadable);
    // Not named at all (no /proc): the administrator is told that, not sent after the package.
    platform.set_executable_path(std::nullopt);
    record_executable();
    EXPECT_EQ(check_space_compatibility(), SpaceCheck::ExecutableUnknown);
    EXPECT_TRUE(
        debug_has("check_space_compatibility() - The running executable cannot be located"));

    // The unreadable-package text must say nothing about space, so an administrator is not sent to
    // free disk space.
    EXPECT_EQ(space_check_failure_text(SpaceCheck::ExecutableUnknown),
              "The update package cannot locate its own executable: is /proc mounted?");
    EXPECT_EQ(space_check_failure_text(SpaceCheck::NotEnough),
              "Not enough space available in Temp folder.");
    EXPECT_THAT(std::string(space_check_failure_text(SpaceCheck::PackageUnreadable)),
                AllOf(HasSubstr("cannot be read"), Not(HasSubstr("space"))));
}

// Without release behaviour the package is read from the current folder, not from the archive
// the executable carries: a system that cannot name the executable does not stop it.
TEST_F(KobSizeTest, WithoutReleaseBehaviourTheExecutableIsNotNeeded) {
    // Under release behaviour the check needs the executable, so this case would not hold there.
    if (kReleaseBehaviour) GTEST_SKIP() << "built with release behaviour";
    platform.set_executable_path(std::nullopt);
    record_executable();
    EXPECT_EQ(check_space_compatibility(), SpaceCheck::Enough);
}

// The work folder holds plug-in logs (.log, .txt), files that must not reach the support log
// (Version.txt, .xml), and link.log pointing at a file outside the folder. It is made the temp
// folder before every test.
class ExitStepsTest : public ArchiveTest {
public:
    ExitStepsTest() {
        fs::create_directories(work);
        write_file(work + "/a.log", "plug-in log a");
        write_file(work + "/b.txt", "plug-in text b");
        write_file(work + "/Version.txt", "version text");
        write_file(work + "/c.xml", "<document/>");
        write_file(root / "secret", "not for the support log");
        fs::create_symlink(root / "secret", work + "/link.log");
        set_temp_dir(work);
    }
    std::string work = root / "tmp/0f1e2d3c";
};

// Exit code 5 counts as a failed run. The .log and .txt contents are copied into the debug log,
// but Version.txt, the .xml and the link's target are not. The folder goes, and the link's target
// outside it survives.
TEST_F(ExitStepsTest, FailedRunKeepsThePluginLogsButNoLinkedFileThenRemovesTheFolder) {
    delete_temp_dir(5);
    const std::string debug = logger.debug_log();
    EXPECT_THAT(debug, HasSubstr("plug-in log a"));
    EXPECT_THAT(debug, HasSubstr("plug-in text b"));
    EXPECT_THAT(debug, Not(HasSubstr("version text")));
    EXPECT_THAT(debug, Not(HasSubstr("<document/>")));
    EXPECT_THAT(debug, Not(HasSubstr("not for the support log")));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(read_file(root / "secret"), "not for the support log");
}

// Code 0 copies nothing and still removes the folder.
TEST_F(ExitStepsTest, SuccessfulRunOnlyRemovesTheFolder) {
    delete_temp_dir(0);
    EXPECT_THAT(logger.debug_log(), Not(HasSubstr("plug-in log a")));
    EXPECT_FALSE(fs::exists(work));
}

// keep_temp_logs makes the copy happen even with code 0.
TEST_F(ExitStepsTest, KeptLogsAreCopiedWhateverTheCode) {
    logger.logger().keep_temp_logs();
    delete_temp_dir(0);
    EXPECT_THAT(logger.debug_log(), HasSubstr("plug-in log a"));
}

TEST_F(ExitStepsTest, DebugLogIsMergedByteForByteAndDeleted) {
    const std::string debug_path = logger.logger().debug_log_path();
    // The length 13 is given explicitly so the string is built from exactly those bytes, 0xFF and
    // 0xFE included, and the merge is checked on bytes that are not text.
    append_log_entry(debug_path, std::string("raw \xff\xfe bytes\n", 13));
    const std::string debug = read_file(debug_path);
    const std::string support_before = logger.support_log();
    merge_debug_log();
    // The support log must gain the whole debug file unchanged, appended after what it held
    // before, and the debug file must then be gone.
    EXPECT_EQ(logger.support_log(), support_before + debug);
    EXPECT_FALSE(fs::exists(debug_path));
}

TEST_F(ExitStepsTest, FooterCarriesTheMappedExitCode) {
    // ALREADY_RUNNING maps to 1, the same value the admission row prints. The footer ends with two
    // line feeds.
    write_log_footer(map_exit_code(ALREADY_RUNNING));
    EXPECT_THAT(logger.main_log(), HasSubstr("Update Package finished.  Exit code = 1\n\n"));
    EXPECT_THAT(logger.main_log(), HasSubstr("<< PACKAGE LOG (Pkg_A00) >>"));
}

}  // namespace
}  // namespace kp::test
