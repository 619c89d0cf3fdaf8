// The recursive lister and folder copy of payload staging.
#include "folder_copy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"
#include "umask_guard.h"

namespace {

// While set, closing a descriptor of a file whose path begins with it fails with EIO after the
// descriptor is closed, as a network file system reports a write-back that failed.
std::atomic<const char*> g_failing_close_below{nullptr};

bool close_should_fail(int fd) {
    const char* below = g_failing_close_below.load();
    if (below == nullptr) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link, path, sizeof path);
    return n > 0 && std::string_view(path, static_cast<size_t>(n)).starts_with(below);
}

}  // namespace

// Every close() of this test program comes here first (the C library's is found next in line);
// only a test that sets the path above sees a failure.
extern "C" int close(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    const bool fail = close_should_fail(fd);
    const int rc = next(fd);
    if (!fail) return rc;
    errno = EIO;
    return -1;
}

namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

Set as_set(const std::vector<std::string>& list) {
    return Set(list.begin(), list.end());
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// Names in a folder, hidden ones included.
Set names_in(const fs::path& dir) {
    Set names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// Everything below a folder, links not followed: path -> "dir", "file:" + bytes or "link:" + target.
using Tree = std::map<std::string, std::string>;
Tree tree(const fs::path& dir) {
    Tree found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir);
        if (entry.is_symlink())
            found[name] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            found[name] = "dir";
        else
            found[name] = "file:" + kp::test::read_file(entry.path());
    }
    return found;
}

class FolderCopy : public ::testing::Test {
public:
    void file(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories(fs::path(root / relative).parent_path());
        kp::test::write_file(root / relative, bytes);
        ::chmod((root / relative).c_str(), mode);
    }
    kp::test::TempDir root;
    kp::test::ScopedTestLogger logger;
};

TEST_F(FolderCopy, ListsFilesBelowAndNeverEntersLinks) {
    file("payload/F", "f");
    file("payload/d/G", "g");
    file("payload/d/e/H", "h");
    fs::create_directory_symlink("..", root / "payload/d/loop");  // a loop when followed
    std::vector<std::string> files{"kept"};
    EXPECT_EQ(kp::list_files_recursive(root / "payload", files), 0);
    const std::string p = root / "payload";
    EXPECT_EQ(as_set(files), (Set{"kept", p + "/F", p + "/d/G", p + "/d/e/H", p + "/d/loop"}));
}

TEST_F(FolderCopy, ListingAMissingFolderFailsAndKeepsTheList) {
    std::vector<std::string> files{"kept"};
    EXPECT_EQ(kp::list_files_recursive(root / "missing", files), -1);
    EXPECT_EQ(files, std::vector<std::string>{"kept"});
}

TEST_F(FolderCopy, ListingShowsUndecodableNamesReadably) {
    file("payload/caf\xE9", "x");
    std::vector<std::string> files;
    EXPECT_EQ(kp::list_files_recursive(root / "payload", files), 0);
    EXPECT_EQ(files, std::vector<std::string>{root / "payload/caf\xEF\xBF\xBD"});
}

TEST_F(FolderCopy, CopiesTreesReplacingFilesWithTheSourcesMode) {
    file("src/F", "new firmware", 0750);
    file("src/d/G", "g", 0600);
    file("dst/F", "old", 0644);
    EXPECT_FALSE(kp::copy_dir(root / "src", root / "dst"));
    EXPECT_EQ(kp::test::read_file(root / "dst/F"), "new firmware");
    EXPECT_EQ(mode_of(root / "dst/F"), 0750u);
    EXPECT_EQ(kp::test::read_file(root / "dst/d/G"), "g");
    EXPECT_EQ(mode_of(root / "dst/d/G"), 0600u);
    EXPECT_EQ(names_in(root / "dst"), (Set{"F", "d"}));  // no temporary left behind
    EXPECT_EQ(kp::test::read_file(root / "src/F"), "new firmware");
}

TEST_F(FolderCopy, AMissingSourceCopiesNothing) {
    EXPECT_FALSE(kp::copy_dir(root / "missing", root / "dst"));
    EXPECT_FALSE(kp::test::file_exists(root / "dst"));
}

TEST_F(FolderCopy, AFileThatCannotReplaceItsTargetFails) {
    file("src/F", "f");
    fs::create_directories(root / "dst/F");  // a folder where the file goes
    EXPECT_TRUE(kp::copy_dir(root / "src", root / "dst"));
    EXPECT_EQ(names_in(root / "dst"), (Set{"F"}));
    EXPECT_NE(logger.debug_log().find("copy_dir() - Copy file from " + (root / "src/F") + " to " +
                                      (root / "dst/F") + " failed."),
              std::string::npos);
}

// Merging would put payload files among the package's own and replace them.
TEST_F(FolderCopy, AFolderNeverLandsOnANameAlreadyTaken) {
    struct Case {
        const char* name;
        void (*take)(const fs::path& taken, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& taken, const fs::path&) {
             fs::create_directory(taken);
             kp::test::write_file(taken / "G", "the package's own");
         }},
        {"a link to a folder", [](const fs::path& taken, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, taken);
         }},
        {"a file", [](const fs::path& taken, const fs::path&) {
             kp::test::write_file(taken, "the package's own");
         }},
    };
    file("src/d/G", "g");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "dst");
        fs::remove_all(root / "elsewhere");
        fs::create_directories(root / "dst");
        fs::create_directories(root / "elsewhere");
        c.take(root / "dst/d", root / "elsewhere");
        const Tree before = tree(root / "dst");
        EXPECT_TRUE(kp::copy_dir(root / "src", root / "dst"));
        EXPECT_EQ(tree(root / "dst"), before);
        EXPECT_TRUE(names_in(root / "elsewhere").empty());
        EXPECT_NE(logger.debug_log().find("copy_dir() - Create folder " + (root / "dst/d") +
                                          " failed. Error code is:File exists"),
                  std::string::npos);
        EXPECT_EQ(kp::test::read_file(root / "src/d/G"), "g");
    }
}

// Staged folders take the source's bits without write bits for the group or others, whatever
// the file-creation mask: root runs the update from them.
TEST_F(FolderCopy, FoldersTakeTheSourcesBitsWithoutSharedWrite) {
    kp::test::ScopedUmask no_mask(0);
    struct Case {
        mode_t source;
        mode_t staged;
    };
    const Case cases[] = {{0700, 0700}, {0750, 0750}, {0777, 0755}, {0775, 0755},
                          {02770, 0750}, {0555, 0555}};
    for (const Case& c : cases) {
        SCOPED_TRACE(octal(c.source));
        fs::remove_all(root / "src");
        fs::remove_all(root / "dst");
        file("src/d/G", "g", 0644);
        ASSERT_EQ(::chmod((root / "src/d").c_str(), c.source), 0);
        ASSERT_EQ(::chmod((root / "src").c_str(), c.source), 0);
        EXPECT_FALSE(kp::copy_dir(root / "src", root / "dst"));  // made, as the folders below
        EXPECT_EQ(octal(mode_of(root / "dst")), octal(c.staged));
        EXPECT_EQ(octal(mode_of(root / "dst/d")), octal(c.staged));
        EXPECT_EQ(kp::test::read_file(root / "dst/d/G"), "g");
        EXPECT_EQ(octal(mode_of(root / "dst/d/G")), "644");
    }
    // A target that is there already keeps its own bits.
    fs::remove_all(root / "dst");
    fs::create_directory(root / "dst");
    ASSERT_EQ(::chmod((root / "dst").c_str(), 0711), 0);
    EXPECT_FALSE(kp::copy_dir(root / "src", root / "dst"));
    EXPECT_EQ(octal(mode_of(root / "dst")), "711");
}

// A write that fails at the close never lands as the file: the one there stays, and no
// temporary is left behind.
TEST_F(FolderCopy, AFailedCloseLeavesTheTargetAsItWas) {
    file("src/F", "new firmware");
    file("dst/F", "old");
    const std::string below = root / "dst/";
    g_failing_close_below = below.c_str();
    const bool failed = kp::copy_dir(root / "src", root / "dst");
    g_failing_close_below = nullptr;
    EXPECT_TRUE(failed);
    EXPECT_EQ(kp::test::read_file(root / "dst/F"), "old");
    EXPECT_EQ(names_in(root / "dst"), (Set{"F"}));
    EXPECT_NE(logger.debug_log().find("copy_dir() - Copy file from " + (root / "src/F") + " to " +
                                      (root / "dst/F") + " failed."),
              std::string::npos);
}

TEST_F(FolderCopy, LinksAreCopiedAsLinksNeverFollowed) {
    file("elsewhere/secret", "not the payload's");
    fs::create_directories(root / "src/d");
    fs::create_symlink(root / "elsewhere/secret", root / "src/file_link");
    fs::create_directory_symlink(root / "elsewhere", root / "src/d/folder_link");
    fs::create_symlink("dangling", root / "src/dangling");
    EXPECT_FALSE(kp::copy_dir(root / "src", root / "dst"));
    for (const char* link : {"file_link", "d/folder_link", "dangling"}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(fs::is_symlink(root / ("dst/" + std::string(link))));
        EXPECT_EQ(fs::read_symlink(root / ("dst/" + std::string(link))),
                  fs::read_symlink(root / ("src/" + std::string(link))));
    }
    EXPECT_EQ(names_in(root / "elsewhere"), (Set{"secret"}));
    // A payload folder that is itself a link is not copied through either.
    fs::create_directory_symlink(root / "elsewhere", root / "linked_src");
    EXPECT_TRUE(kp::copy_dir(root / "linked_src", root / "dst2"));
    EXPECT_FALSE(kp::test::file_exists(root / "dst2"));
}

}  // namespace
