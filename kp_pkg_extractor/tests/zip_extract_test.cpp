#include "zip_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_file.h"
#include "fd_io.h"
#include "files.h"
#include "isal_library.h"
#include "temp_dir.h"
#include "zip_writer.h"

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

// Every free descriptor but the `left` lowest, taken for the lifetime of the object.
class TakenDescriptors {
public:
    explicit TakenDescriptors(size_t left) {
        for (;;) {
            kp::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) break;
            taken_.push_back(std::move(fd));
        }
        EXPECT_EQ(errno, EMFILE);
        EXPECT_GE(taken_.size(), left);
        taken_.erase(taken_.begin(), taken_.begin() + static_cast<ptrdiff_t>(left));
    }

private:
    std::vector<kp::UniqueFd> taken_;
};

// Few descriptors: the folders kept open are as many as the free ones allow, and where they run
// out all the same (descriptors taken above the first 1024, which the extraction does not count,
// say), it lets go of its own and walks again. 300 folders (two files each, one a folder deeper)
// come out whole, their folders' bits set last.
TEST(ExtractAll, ManyFoldersUnderALowDescriptorLimit) {
    constexpr size_t kFolders = 300;
    tz::ZipWriter w;
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < kFolders; ++i) {
        const std::string folder = "folder" + std::to_string(i);
        if (i % 10 == 0) {
            w.add({.name = folder + "/",
                   .data = "",
                   .external_attributes = tz::unix_attributes(S_IFDIR | 0750)});
        }
        for (const std::string& name : {folder + "/image.bin", folder + "/notes/readme.txt"}) {
            files.emplace_back(name, name + "\n" + kp::test::mixed_bytes(1000 + 37 * i));
            w.file(files.back().first, files.back().second);
        }
    }
    kp::test::ArchiveFile file(w.bytes());
    kp::zip::Result<kp::zip::Archive> archive = file.open();
    ASSERT_TRUE(archive.ok());
    // Loaded (where it is used) before descriptors are scarce, as a package's first read does.
    const bool with_isal = kp::zip::isal_library() != nullptr;
    struct Case {
        const char* name;
        rlim_t limit;
        std::optional<size_t> left;  // when set, only this many descriptors are free
    };
    const Case cases[] = {
        {"a limit of 16", 16, std::nullopt},
        {"24 free below 1024, none above", 1024 + 64, 24},
    };
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < c.limit) {
            ADD_FAILURE() << "the hard limit is below " << c.limit;
            continue;
        }
        kp::test::TempDir dest;
        kp::UniqueFd dest_fd(::open(dest.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::optional<kp::zip::Error> error;
        {
            DescriptorLimit limit(c.limit);
            std::optional<TakenDescriptors> taken;
            if (c.left) taken.emplace(*c.left);
            error = kp::zip::extract_all(*archive, dest_fd.get());
        }
        ASSERT_FALSE(error) << error->text();
        EXPECT_EQ(kp::zip::isal_library() != nullptr, with_isal);
        for (const auto& [name, content] : files)
            EXPECT_TRUE(kp::test::read_file(dest / name) == content) << name;
        struct stat st {};
        ASSERT_EQ(::stat((dest / "folder290").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
}

}  // namespace
