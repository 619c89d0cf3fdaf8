#include "zip_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_file.h"
#include "fd_io.h"
#include "files.h"
#include "isal_library.h"
#include "temp_dir.h"
#include "zip_writer.h"

#ifndef KP_EXTRACT_EXHAUSTED
#error "KP_EXTRACT_EXHAUSTED must name the helper that extracts with the descriptors used up"
#endif

namespace {

namespace tz = kp::test::zip;
using kp::zip::entry_path;

TEST(EntryPath, StaysBelowTheDestination) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"ok", "ok"},
        {"a/../b", "b"},
        {"./a//b/", "a/b"},
        {"a/b/../../c/", "c"},
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {"...", "..."},
        {"a\\..\\..\\b", "a\\..\\..\\b"},  // a backslash is part of a name here
        {"../evil", std::nullopt},
        {"/abs", std::nullopt},
        {"a/../../b", std::nullopt},
        {"a/b/../../../c", std::nullopt},
        {"..", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_path(c.name), c.path) << c.name;
}

TEST(RecordedMode, FollowsTheSystemThatMadeTheEntry) {
    struct Case {
        const char* name;
        const char* entry_name;
        uint8_t system;
        uint32_t attributes;
        std::optional<mode_t> mode;
    };
    const Case cases[] = {
        {"Unix file with set-user-id", "f", kp::zip::kMadeByUnix, 0104755u << 16, 0755},
        {"Unix folder", "d/", kp::zip::kMadeByUnix, 040750u << 16 | 0x10, 0750},
        {"Unix file writable by all", "f", kp::zip::kMadeByUnix, 0100666u << 16, 0644},
        {"Unix folder writable by all", "d/", kp::zip::kMadeByUnix, 040777u << 16, 0755},
        {"Unix sticky file writable by the group", "f", kp::zip::kMadeByUnix, 0101775u << 16, 0755},
        {"Unix link", "l", kp::zip::kMadeByUnix, 0120777u << 16, std::nullopt},
        {"Unix entry without bits", "f", kp::zip::kMadeByUnix, 0x20, std::nullopt},
        {"attributes 0", "f", kp::zip::kMadeByDos, 0, std::nullopt},
        {"DOS file", "f", kp::zip::kMadeByDos, 0x20, 0644},
        {"DOS read-only file", "f", kp::zip::kMadeByDos, 0x21, 0444},
        {"DOS folder", "d/", kp::zip::kMadeByDos, 0x10, 0755},
        {"DOS read-only folder", "d/", kp::zip::kMadeByDos, 0x11, 0555},
        {"another system", "f", 10, 0x81ED0000u, std::nullopt},
    };
    for (const Case& c : cases) {
        kp::zip::Entry e;
        e.name = c.entry_name;
        e.made_by_system = c.system;
        e.external_attributes = c.attributes;
        EXPECT_EQ(kp::zip::recorded_mode(e), c.mode) << c.name;
    }
}

TEST(TemporaryStem, BeginsNoComponentOfTheArchive) {
    struct Case {
        std::vector<std::string> paths;
        std::string stem;
    };
    const Case cases[] = {
        {{}, ".kpx0."},
        {{"a/b", ".kpx", ".kpx0", ".kpxa.1", ".kpx00.1", ".kpx-1.0"}, ".kpx0."},
        {{".kpx0.5"}, ".kpx1."},
        {{"d/.kpx0.0/f", ".kpx1."}, ".kpx2."},
        {{".kpx2.0", ".kpx0.x", ".kpx1.y.z"}, ".kpx3."},
        {{".kpx0.0", "big.bin", ".kpx99999999999999999999.0", ".kpx18446744073709551616.0"}, ".kpx1."},
    };
    for (const Case& c : cases) {
        const std::string stem = kp::zip::temporary_stem(c.paths);
        EXPECT_EQ(stem, c.stem) << testing::PrintToString(c.paths);
    }
}

// Entries start as the memory budget lets them: several zstd entries with large windows never
// hold more than the budget at once, an entry needing more than the whole budget still runs
// (alone), and entries whose later frames need more wait for it too, never for ever.
TEST(ExtractAll, EntriesStartWithinTheMemoryBudget) {
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t kDefault = kp::zip::kExtractionMemoryBudget;
    const std::string data = kp::test::mixed_bytes(6 * kMiB);
    const std::string head = kp::test::mixed_bytes(1000);
    // A 4 MiB window, alone or after a frame with a 1 KiB one.
    const std::string one_frame = tz::zstd_frame(data, 22);
    const std::string two_frames = tz::zstd_frame(head, 10) + one_frame;
    struct Case {
        const char* name;
        const std::string& compressed;
        const std::string& content;
        uint64_t budget;
        uint64_t peak_high;
        size_t holders_high;
    };
    const std::string both = head + data;
    const Case cases[] = {
        {"large windows", one_frame, data, kDefault, kDefault, 1},
        {"each beyond the whole budget", one_frame, data, 1 * kMiB, 5 * kMiB, 1},
        {"large windows after small ones", two_frames, both, kDefault, kDefault, 4},
        {"every entry waits to grow", two_frames, both, 1 * kMiB, 6 * kMiB, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tz::ZipWriter w;
        for (const char* name : {"a", "b", "c", "d"})
            w.add({.name = name, .data = c.content, .method = tz::Method::Zstd,
                   .compressed = c.compressed});
        kp::test::ArchiveFile file(w.bytes());
        kp::zip::Result<kp::zip::Archive> archive = file.open();
        ASSERT_TRUE(archive.ok());
        kp::test::TempDir dest;
        kp::UniqueFd dest_fd(::open(dest.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        kp::zip::MemoryBudget budget(c.budget);
        const std::optional<kp::zip::Error> error =
            kp::zip::extract_all(*archive, dest_fd.get(), budget);
        ASSERT_FALSE(error) << error->text();
        for (const char* name : {"a", "b", "c", "d"})
            EXPECT_TRUE(kp::test::read_file(dest / name) == c.content) << name;
        // Each entry's 4 MiB window was accounted for, and no more than allowed was held.
        EXPECT_GE(budget.peak(), 4 * kMiB);
        EXPECT_LE(budget.peak(), c.peak_high);
        EXPECT_GE(budget.peak_holders(), 1u);
        EXPECT_LE(budget.peak_holders(), c.holders_high);
    }
}

// The soft limit on open descriptors, for the lifetime of the object.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &previous_), 0);
        struct rlimit lowered = previous_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    struct rlimit previous_ {};
};

// 300 folders (two files each, one a folder deeper), every tenth recorded with its bits.
struct ManyFolders {
    ManyFolders() {
        for (size_t i = 0; i < 300; ++i) {
            const std::string folder = "folder" + std::to_string(i);
            if (i % 10 == 0) {
                archive.add({.name = folder + "/",
                             .data = "",
                             .external_attributes = tz::unix_attributes(S_IFDIR | 0750)});
            }
            for (const std::string& name : {folder + "/image.bin", folder + "/notes/readme.txt"}) {
                files.emplace_back(name, name + "\n" + kp::test::mixed_bytes(1000 + 37 * i));
                archive.file(files.back().first, files.back().second);
            }
        }
    }

    // Every file came out whole, and the folders' bits were set last.
    void expect_whole_below(const kp::test::TempDir& dest) const {
        for (const auto& [name, content] : files)
            EXPECT_TRUE(kp::test::read_file(dest / name) == content) << name;
        struct stat st {};
        ASSERT_EQ(::stat((dest / "folder290").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }

    tz::ZipWriter archive;
    std::vector<std::pair<std::string, std::string>> files;
};

// Few descriptors: the folders kept open are as many as the free ones allow, and all come out.
TEST(ExtractAll, ManyFoldersUnderALowDescriptorLimit) {
    const ManyFolders many;
    kp::test::ArchiveFile file(many.archive.bytes());
    kp::zip::Result<kp::zip::Archive> archive = file.open();
    ASSERT_TRUE(archive.ok());
    // Loaded (where it is used) before descriptors are scarce, as a package's first read does.
    const bool with_isal = kp::zip::isal_library() != nullptr;
    kp::test::TempDir dest;
    kp::UniqueFd dest_fd(::open(dest.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<kp::zip::Error> error;
    {
        DescriptorLimit limit(16);
        error = kp::zip::extract_all(*archive, dest_fd.get());
    }
    ASSERT_FALSE(error) << error->text();
    EXPECT_EQ(kp::zip::isal_library() != nullptr, with_isal);
    many.expect_whole_below(dest);
}

// Where descriptors run out all the same (taken above the first 1024, which the extraction does
// not count), it lets go of the folders it keeps open and walks again. With 16 free below 1024
// and none above, it means to keep more folders open than there are descriptors, so it always
// runs out. Run by a helper process (built without UBSan's vptr check, which needs a descriptor
// of its own): the test judges the extraction, not the sanitizer's want of a descriptor.
TEST(ExtractAll, ManyFoldersWhenTheDescriptorsRunOut) {
    constexpr rlim_t kLimit = 1024 + 64;
    constexpr size_t kFree = 16;
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    ASSERT_TRUE(now.rlim_max == RLIM_INFINITY || now.rlim_max >= kLimit)
        << "the hard limit is below " << kLimit;
    const ManyFolders many;
    kp::test::TempDir work;
    kp::test::TempDir dest;
    many.archive.write(work / "pkg.bin");
    const std::string decoder = kp::zip::isal_library() != nullptr ? "isal" : "zlib";
    const std::string limit = std::to_string(kLimit);
    const std::string free_count = std::to_string(kFree);
    const std::string stderr_file = work / "stderr";
    const std::string archive_path = work / "pkg.bin";
    const std::string dest_path = dest.str();
    std::vector<char*> args = {const_cast<char*>(KP_EXTRACT_EXHAUSTED),
                               const_cast<char*>(archive_path.c_str()),
                               const_cast<char*>(dest_path.c_str()),
                               const_cast<char*>(limit.c_str()),
                               const_cast<char*>(free_count.c_str()),
                               const_cast<char*>(decoder.c_str()),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << KP_EXTRACT_EXHAUSTED;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << kp::test::read_file(stderr_file);
    many.expect_whole_below(dest);
}

}  // namespace
