/*
 * Tests how the extraction work folder is chosen, created and removed, with the fixture's root
 * standing in for / in every path. The base is /tmp unless the first /tmp line of /proc/mounts
 * lists noexec, /tmp lacks the execute bit, or /tmp is missing; then it is /opt/vesk, which is
 * created if absent. Each call makes a fresh version-4 UUID folder below the base and refuses a
 * path that already exists, even through a symlink. On failure it returns kWorkFolderNotCreated
 * and still fills in the path. Deletion removes links without following them and stops at mount
 * points. That last rule is checked in forked children with a private mount namespace and a
 * seccomp filter that hides newer system calls.
 */
#include "extract.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "archive_fixture.h"

namespace {

namespace fs = std::filesystem;
using kp::test::kTestUmask;
using Names = std::vector<std::string>;

using WorkFolder = kp::test::ArchiveTest;

TEST_F(WorkFolder, BaseFolderFollowsTheMountTableAndTheModeOfTmp) {
    // The options of the first case's /tmp line, in the bracketed form the log line uses.
    const char* five = R"(["rw", "nosuid", "nodev", "noexec", "relatime"])";
    struct Case {
        const char* name;
        std::optional<std::string> mounts;  // nullopt: no /proc/mounts
        std::optional<mode_t> tmp_mode;     // nullopt: no /tmp
        const char* base;
        const char* noexec_options;  // as the log line lists them; nullptr: no line
    };
    // Only a line whose second field is exactly /tmp counts, and only the first such line. Its
    // fourth field is split on commas, and fields may be separated by spaces or tabs. A line with
    // three fields has no options field, so the "noexec" there is its type and is ignored. An
    // unreadable mount table with an executable /tmp keeps /tmp.
    const Case cases[] = {
        {"tmpfs noexec", "proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw,nosuid,nodev,noexec,relatime 0 0\n",
         01777, "/opt/vesk", five},
        {"tmpfs exec", "tmpfs /tmp tmpfs rw,nosuid,nodev,exec,relatime 0 0\n", 01777, "/tmp", nullptr},
        {"no /tmp line", "/dev/sda1 / ext4 rw 0 0\n", 01777, "/tmp", nullptr},
        {"noexec folder below /tmp", "tmpfs /tmp/x tmpfs rw,noexec 0 0\n", 01777, "/tmp", nullptr},
        {"other mount point starting with /tmp", "tmpfs /tmpfs tmpfs noexec 0 0\n", 01777, "/tmp",
         nullptr},
        {"only the first /tmp line counts",
         "tmpfs /tmp tmpfs rw 0 0\ntmpfs /tmp tmpfs rw,noexec 0 0\n", 01777, "/tmp", nullptr},
        {"line with three fields", "tmpfs /tmp noexec\n", 01777, "/tmp", nullptr},
        {"tabs between the fields", "tmpfs\t/tmp\ttmpfs\trw,noexec 0 0\n", 01777, "/opt/vesk",
         R"(["rw", "noexec"])"},
        {"no execute bit on /tmp", "", 01660, "/opt/vesk", nullptr},
        {"no /tmp", "", std::nullopt, "/opt/vesk", nullptr},
        {"mount table unreadable", std::nullopt, 0755, "/tmp", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "proc");
        fs::remove_all(root / "tmp");
        if (c.mounts) {
            fs::create_directory(root / "proc");
            kp::test::write_file(root / "proc/mounts", *c.mounts);
        }
        if (c.tmp_mode) {
            fs::create_directory(root / "tmp");
            ASSERT_EQ(::chmod((root / "tmp").c_str(), *c.tmp_mode), 0);
        }
        // The fixture's logger keeps entries from earlier cases, so only the entries added by this
        // call are compared.
        const size_t before = logger.debug_entries().size();
        EXPECT_EQ(kp::get_temporary_folder_path(), c.base);
        const Names all = logger.debug_entries();
        // The index is cast to a signed type because iterator arithmetic takes a difference_type.
        const Names lines(all.begin() + static_cast<long>(before), all.end());
        // The whole sequence must match exactly: the mount-point line appears only when noexec
        // made /opt/vesk the base.
        Names expected = {"get_temporary_folder_path() - Begin"};
        if (c.noexec_options)
            expected.push_back("get_temporary_folder_path() - /tmp folder is a mount point: " +
                               std::string(c.noexec_options));
        expected.push_back("get_temporary_folder_path() - Tempory folder for extraction is: " +
                           std::string(c.base));
        expected.push_back("get_temporary_folder_path() - End");
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(WorkFolder, IsANewUuidFolderBelowTheBase) {
    std::string slot;
    kp::WorkFolder first = kp::compuate_space_and_extract(slot);
    ASSERT_EQ(first.code, 0);
    EXPECT_EQ(first.path, slot);
    // Version-4 layout: the third group starts with 4 and the fourth with 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // rfind(prefix, 0) == 0 is a starts-with test; the folder must sit directly below the fake
    // /tmp.
    ASSERT_EQ(slot.rfind(root / "tmp/", 0), 0u) << slot;
    EXPECT_TRUE(std::regex_match(slot.substr((root / "tmp/").size()), uuid4)) << slot;
    // 041555 is the directory type bit plus sticky, read and execute for all, no write. The test
    // umask still applies to it.
    EXPECT_EQ(mode_of(slot), 041555u & ~kTestUmask);
    EXPECT_NE(logger.support_log().find("Unique Temporary Folder Path << " + slot + " >> is Created"),
              std::string::npos);
    // A second call must produce a different name, not reuse the first folder.
    std::string other;
    EXPECT_EQ(kp::compuate_space_and_extract(other).code, 0);
    EXPECT_NE(other, slot);
}

TEST_F(WorkFolder, MissingOptVeskIsCreatedWithTheWorkFolder) {
    // Without /tmp the base becomes /opt/vesk, which does not exist yet below the fresh root; it
    // is created together with the work folder.
    fs::remove_all(root / "tmp");
    std::string slot;
    ASSERT_EQ(kp::compuate_space_and_extract(slot).code, 0);
    EXPECT_EQ(slot.rfind(root / "opt/vesk/", 0), 0u) << slot;
    EXPECT_TRUE(fs::is_directory(slot));
}

TEST_F(WorkFolder, FailedCreationGives114AndStillThePath) {
    struct Case {
        const char* name;
        const char* file;  // made a regular file, 0755
        const char* base;
    };
    // The file at tmp has mode 0755, so its execute bit passes the mode check and /tmp is still
    // chosen as the base. Only the folder creation below it fails.
    const Case cases[] = {{"parent of /opt/vesk is a file", "opt", "opt/vesk/"},
                          {"/tmp is an executable file", "tmp", "tmp/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "tmp");
        fs::remove_all(root / "opt");
        kp::test::write_file(root / c.file, "a file where a folder should be");
        ASSERT_EQ(::chmod((root / c.file).c_str(), 0755), 0);
        std::string slot;
        kp::WorkFolder result = kp::compuate_space_and_extract(slot);
        EXPECT_EQ(result.code, kp::kWorkFolderNotCreated);
        // Even on failure the returned path and the out parameter agree and begin with the chosen
        // base.
        EXPECT_EQ(result.path, slot);
        EXPECT_EQ(slot.rfind(root / c.base, 0), 0u) << slot;
        EXPECT_TRUE(debug_has("create_temporary_folder() - Directory creation failed"));
        // The "is Created" support line is written only after a successful creation.
        EXPECT_EQ(logger.support_log().find("Unique Temporary Folder Path"), std::string::npos);
    }
}

TEST_F(WorkFolder, AnExistingFolderIsNeverTakenOver) {
    // A folder that already exists, with a planted file, is refused, and so is a symlink leading
    // to it. Only a new name gives 0.
    fs::create_directory(root / "tmp/taken");
    kp::test::write_file(root / "tmp/taken/planted", "");
    EXPECT_EQ(kp::create_temporary_folder(root / "tmp/taken"), kp::kWorkFolderNotCreated);
    fs::create_directory_symlink(root / "tmp/taken", root / "tmp/link");
    EXPECT_EQ(kp::create_temporary_folder(root / "tmp/link"), kp::kWorkFolderNotCreated);
    EXPECT_EQ(kp::create_temporary_folder(root / "tmp/new"), 0);
}

// work and its l64 folder are left without write permission (01555 and 0500), so deletion must
// cope with read-only folders. The two links into outside must be removed without emptying their
// targets.
TEST_F(WorkFolder, DeletionRemovesLinksButNeverWhatTheyPointTo) {
    const std::string outside = root / "outside";
    fs::create_directories(outside + "/inner");
    kp::test::write_file(outside + "/inner/keep", "keep");
    const std::string work = root / "tmp/work";
    fs::create_directories(work + "/l64/deep/er");
    kp::test::write_file(work + "/l64/deep/er/f", "f");
    fs::create_directory_symlink(outside, work + "/dir_link");
    fs::create_symlink(outside + "/inner/keep", work + "/file_link");
    ASSERT_EQ(::chmod((work + "/l64").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(work.c_str(), 01555), 0);
    kp::delete_tmp_folder(work);
    EXPECT_FALSE(kp::test::file_exists(work));
    EXPECT_TRUE(debug_has("delete_tmp_folder() - Deleting the temp path is successful"));
    EXPECT_EQ(tree(outside), (Names{"inner/", "inner/keep"}));

    fs::create_directory_symlink(outside, root / "tmp/link");
    // When the path itself is a link, the link goes and the folder it names stays.
    kp::delete_tmp_folder(root / "tmp/link");
    EXPECT_FALSE(kp::test::file_exists(root / "tmp/link"));
    EXPECT_EQ(tree(outside), (Names{"inner/", "inner/keep"}));

    // A missing folder is not an exception: the failure is logged with the system's error text.
    kp::delete_tmp_folder(root / "tmp/missing");
    EXPECT_TRUE(debug_has(
        "delete_tmp_folder() - Failed to delete temp folder. Error type is: No such file or directory"));
}

// Makes the listed system calls fail with ENOSYS in this process, as on a kernel without them.
bool without_system_calls(const std::vector<long>& numbers) {
    // Loads the system call number into the accumulator.
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const long number : numbers) {
        // On a match, jt=0 falls through to the following return of ENOSYS. Otherwise jf=1 skips
        // that return and goes on to the next comparison.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    // Any call not listed is allowed.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // no_new_privs must be set before an unprivileged process may install a filter. The filter
    // cannot be removed again and is inherited by children, which is why it is only used inside a
    // forked child. Either prctl failing yields false.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A plug-in that mounted something inside the work folder and never unmounted it (killed at its
// time-out, say) leaves files there that are not the run's: a disk partition, a host folder bound
// in (on the same file system, so only the mount tells it apart). The removal empties what is the
// run's own and stops at every mount, also on kernels that do not mark mount roots (before 5.8)
// or lack file handles. Run in a child with a mount namespace of its own, so nothing is mounted
// on the host.
TEST_F(WorkFolder, DeletionNeverReachesIntoAFileSystemMountedInside) {
    struct Kernel {
        const char* name;
        std::vector<long> missing;  // system calls that answer ENOSYS
    };
    // An empty list installs a filter that allows everything, so the first entry runs on the
    // kernel as it is.
    const Kernel kernels[] = {
        {"current kernel", {}},
        {"no statx", {SYS_statx}},
        {"neither statx nor file handles", {SYS_statx, SYS_name_to_handle_at}},
    };
    const std::string outside = root / "outside";
    const std::string work = root / "tmp/work";
    const std::string busy =
        "delete_tmp_folder() - Failed to delete temp folder. Error type is: Device or resource busy";
    // The parent counts the child's busy line: one per kernel is expected, since the mounts keep
    // the work folder from being emptied.
    auto busy_lines = [&] {
        const Names entries = logger.debug_entries();
        return std::count(entries.begin(), entries.end(), busy);
    };
    // The child exits with this status when it cannot set up the namespace, the mounts or the
    // filter.
    constexpr int kNoNamespace = 77;
    for (const Kernel& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        fs::create_directories(outside + "/host");
        kp::test::write_file(outside + "/host/keep", "keep");
        fs::create_directories(work + "/mounted");
        fs::create_directories(work + "/l64/bound");
        fs::create_directories(work + "/l64/own");
        kp::test::write_file(work + "/l64/own/f", "the run's own");
        const auto busy_before = busy_lines();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The private recursive remount keeps the two mounts from propagating to the host's
            // namespace. The tmpfs gives a file system of its own. The bind mount puts host files
            // on the same file system, where only the mount tells them apart.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("kp-test", (work + "/mounted").c_str(), "tmpfs", 0, nullptr) != 0 ||
                ::mount((outside + "/host").c_str(), (work + "/l64/bound").c_str(), nullptr,
                        MS_BIND, nullptr) != 0)
                ::_exit(kNoNamespace);
            // Written after the mount, so the file lives on the tmpfs and not in the folder
            // underneath it.
            kp::test::write_file(work + "/mounted/image", "a file system of its own");
            // Installed after the mounts and just before the deletion, so only delete_tmp_folder
            // runs without the hidden calls.
            if (!without_system_calls(kernel.missing)) ::_exit(kNoNamespace);
            kp::delete_tmp_folder(work);
            // Bit 1 means the tmpfs file was lost, 2 the bound host file, 4 the run's own folder
            // survived. An exit of 0 means all three held.
            int lost = 0;
            if (!kp::test::file_exists(work + "/mounted/image")) lost |= 1;
            if (!kp::test::file_exists(work + "/l64/bound/keep")) lost |= 2;
            if (kp::test::file_exists(work + "/l64/own")) lost |= 4;  // the run's own is gone
            ::_exit(lost);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Skipping ends the whole test, including the kernels not yet tried.
        if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Seen from the host namespace, the bound-in folder's file is untouched.
        EXPECT_EQ(kp::test::read_file(outside + "/host/keep"), "keep");
        EXPECT_EQ(busy_lines(), busy_before + 1);
        // The child's mounts vanished with its namespace, so remove_all here meets only plain
        // folders.
        fs::remove_all(work);  // the mounts went with the child's namespace
    }
}

}  // namespace
