// The payload's rollback tool: its list file and what its end means.
#include "cmd_rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each test gets its own work folder and a logger that captures debug lines. tool() writes a shell
// script named UpdRollBack there and makes it executable.
class FrameworkRollbackTool : public ::testing::Test {
public:
    void tool(const std::string& body) {
        const std::string path = work / "UpdRollBack";
        kp::test::write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // True when any captured debug line equals `line` exactly, so the tests check that a line is
    // present, not the order of lines.
    bool logged(const std::string& line) const {
        const Lines entries = logger.debug_entries();
        return std::find(entries.begin(), entries.end(), line) != entries.end();
    }

    kp::test::TempDir work;
    kp::test::ScopedTestLogger logger;
};

TEST_F(FrameworkRollbackTool, ListHasOneDotSlashLinePerPayloadFileAndReplacesAnOldOne) {
    // The stale list is longer than the new one, so the exact match below shows that the old file
    // was replaced, not overwritten in place.
    kp::test::write_file(work / "UpdRollBack.lst", "./stale\n./stale2\n./stale3\n");
    EXPECT_FALSE(kp::write_rollback_list(work.str(), {"F1", "sub/F2", "payload/F3"}));
    EXPECT_EQ(kp::test::read_file(work / "UpdRollBack.lst"), "./F1\n./sub/F2\n./payload/F3\n");
}

TEST_F(FrameworkRollbackTool, ListFailuresCreateNothing) {
    EXPECT_TRUE(kp::write_rollback_list(work.str(), {}));
    EXPECT_FALSE(fs::exists(work / "UpdRollBack.lst"));
    // The folder "missing" does not exist, so the list cannot be created there.
    EXPECT_TRUE(kp::write_rollback_list(work / "missing", {"F1"}));
    EXPECT_TRUE(logged("Error creating file UpdRollBack.lst"));
    // A name that cannot stand on one line is refused, never split into two.
    for (const char* name : {"F2\n./F3", "F2\r"}) {
        EXPECT_TRUE(kp::write_rollback_list(work.str(), {"F1", name}));
        EXPECT_FALSE(fs::exists(work / "UpdRollBack.lst"));
    }
    EXPECT_TRUE(logged("UpdRollBack.lst: the payload file name \"F2\\n./F3\" cannot stand on one line"));
    // A link planted under the name is replaced, never written through.
    kp::test::TempDir outside;
    kp::test::write_file(outside / "target", "keep");
    fs::create_symlink(outside / "target", work / "UpdRollBack.lst");
    EXPECT_FALSE(kp::write_rollback_list(work.str(), {"F1"}));
    EXPECT_FALSE(fs::is_symlink(work / "UpdRollBack.lst"));
    EXPECT_EQ(kp::test::read_file(outside / "target"), "keep");
}

TEST_F(FrameworkRollbackTool, OnlyAToolThatExitsWithZeroSucceeds) {
    struct Case {
        const char* what;
        std::string body;  // empty: no tool
        uint8_t result;
        std::string line;
    };
    // In the "missing" case the runner itself reports failure, so the line carries the runner's
    // code rather than the tool's exit code.
    const Case cases[] = {
        {"exit 0", "exit 0\n", 0, "UpdRollBack through framework: Sucessful with exit code: 0"},
        {"exit 3", "exit 3\n", 12,
         "UpdRollBack through framework: Command Failed with exit Code:  12"},
        {"SIGSEGV", "kill -SEGV $$\n", 12,
         "UpdRollBack through framework: Command Failed with exit Code:  12 (signal: 11 "
         "(SIGSEGV))"},
        {"missing", "", 12, "UpdRollBack through framework: Command Failed. Return Code:  35"},
    };
    for (const Case& c : cases) {
        // The previous case's script is removed first so that the "missing" case really has no
        // tool; removing a file that is absent just returns false.
        fs::remove(work / "UpdRollBack");
        if (!c.body.empty()) tool(c.body);
        EXPECT_EQ(kp::run_upd_rollback(work.str()), c.result) << c.what;
        EXPECT_TRUE(logged(c.line)) << c.what;
    }
}

TEST_F(FrameworkRollbackTool, ToolRunsInTheFolderBesideItsListWithTheLibraryPath) {
    // The script writes `ran` only when LD_LIBRARY_PATH is "." and the list sits in its current
    // folder. pwd -P resolves links as fs::canonical does, so a matching `ran` proves the tool ran
    // in the work folder with that library path.
    tool("[ \"$LD_LIBRARY_PATH\" = . ] && [ -f UpdRollBack.lst ] && pwd -P > ran\n");
    ASSERT_FALSE(kp::write_rollback_list(work.str(), {"F1"}));
    EXPECT_EQ(kp::run_upd_rollback(work.str()), 0);
    EXPECT_EQ(kp::test::read_file(work / "ran"), fs::canonical(work.path()).string() + "\n");
}

}  // namespace
