// Removal of a folder tree without following links, at any depth.
#include "file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds a chain of `depth` folders named "d" below `top` (each with a file beside the next
// level) holding one descriptor at a time, so it can outgrow the open-file limit.
bool make_chain(const std::string& top, int depth) {
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; dir >= 0 && level < depth; ++level) {
        const int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0 || ::close(file) != 0 || ::mkdirat(dir, "d", 0755) != 0) break;
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (level == depth - 1) return ::close(dir) == 0;
    }
    if (dir >= 0) ::close(dir);
    return false;
}

// One archive name can make a chain of tens of thousands of levels; the removal must not need
// a descriptor per level. Run in a child whose open-file limit is far below the depth.
TEST(RemoveTree, AChainDeeperThanTheOpenFileLimitGoesWhole) {
    kp::test::TempDir root;
    const std::string top = root / "work";
    constexpr int kLimit = 32;
    constexpr int kDepth = 400;
    fs::create_directory(top);
    ASSERT_TRUE(make_chain(top, kDepth));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit limit{kLimit, kLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        const std::error_code error = kp::remove_tree(top);
        ::_exit(error ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(kp::test::file_exists(top));
}

// A path that names no folder of its own: its error, or the file alone.
TEST(RemoveTree, ReportsWhatItCannotRemove) {
    kp::test::TempDir root;
    EXPECT_EQ(kp::remove_tree(root / "missing"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(kp::remove_tree(root / "."), std::errc::invalid_argument);
    kp::test::write_file(root / "file", "x");
    EXPECT_FALSE(kp::remove_tree(root / "file"));
    EXPECT_FALSE(kp::test::file_exists(root / "file"));
    fs::create_directories(root / "trailing/slash/below");
    EXPECT_FALSE(kp::remove_tree(root / "trailing/"));
    EXPECT_FALSE(kp::test::file_exists(root / "trailing"));
}

}  // namespace
