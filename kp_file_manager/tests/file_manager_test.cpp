/*
 * Checks that record_executable takes the path from a fake platform and opens it read-only and
 * close-on-exec. It also checks that filling the record again closes the previous descriptor, and
 * that the arguments keep everything after argv[0]. Both records are process-wide, so each test
 * sets them fresh before checking.
 */
#include "file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

namespace {

using kp::test::TempDir;

struct RecordCase {
    const char* name;
    std::optional<std::string> relative_exe;  // below the temporary folder; nullopt: unknown
    bool file_present;
};

TEST(RecordExecutable, HoldsThePathAndTheFileOpenReadOnlyAndCloseOnExec) {
    // A path to a missing file is still recorded while the file stays absent; an unknown path
    // leaves both empty.
    const RecordCase cases[] = {{"readable executable", "Pkg_A00.BIN", true},
                                {"executable gone", "missing.BIN", false},
                                {"path unknown", std::nullopt, false}};
    for (const RecordCase& c : cases) {
        TempDir t;
        kp::test::write_file(t / "Pkg_A00.BIN", "stub+archive");
        std::optional<std::string> exe;
        if (c.relative_exe) exe = t / *c.relative_exe;
        kp::test::FakePlatform platform(t.str(), exe);
        kp::record_executable();

        kp::with_file_manager([&](kp::FileManager& record) {
            EXPECT_EQ(record.exe_path, exe.value_or("")) << c.name;
            ASSERT_EQ(record.exe_file.valid(), c.file_present) << c.name;
            if (!c.file_present) return;
            int fd = record.exe_file.get();
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buf[16] = {};
            // 12 is the length of "stub+archive". pread at offset 0 leaves the file position
            // unchanged.
            EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 12);
            EXPECT_EQ(std::string(buf), "stub+archive");
        });
    }
}

TEST(RecordExecutable, ARecordedFileIsClosedWhenTheRecordIsFilledAgain) {
    TempDir t;
    kp::test::write_file(t / "a.BIN", "a");
    kp::test::FakePlatform platform(t.str(), t / "a.BIN");
    kp::record_executable();
    int first = kp::FILE_MANAGER.lock()->exe_file.get();
    platform.set_executable_path(std::nullopt);
    kp::record_executable();
    EXPECT_FALSE(kp::FILE_MANAGER.lock()->exe_file.valid());
    // fcntl on a closed descriptor returns -1, which shows that the second record_executable
    // closed the first file.
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
}

TEST(ProgramArguments, KeepsEverythingAfterTheProgramName) {
    const char* argv[] = {"./Pkg.BIN", "-q", "", "--extract=/tmp/x y"};
    kp::set_program_arguments(4, argv);
    EXPECT_EQ(kp::program_arguments(), (std::vector<std::string>{"-q", "", "--extract=/tmp/x y"}));
    // argc 1 leaves only the program name, so the list is empty; argc 0 with a null argv must be
    // accepted too.
    kp::set_program_arguments(1, argv);
    EXPECT_TRUE(kp::program_arguments().empty());
    kp::set_program_arguments(0, nullptr);
    EXPECT_TRUE(kp::program_arguments().empty());
}

}  // namespace
