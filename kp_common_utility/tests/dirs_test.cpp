/*
 * Tests the directory helpers against real temporary folders: secure and exclusive creation with
 * their modes, stdout messages and refusals, folder-spelling resolution as the kernel would walk
 * it, newline trimming, and the emptiness, existence and UTF-8 path-text checks. Most cases sit in
 * tables walked by a loop or by a parameterized suite, and each run gets its own TempDir, so no
 * case sees another's files. Tests that check modes first set the process umask to 027 through
 * ScopedUmask, because the created bits are the requested ones less that mask.
 */
#include "dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kp::test::TempDir;

// Sets the process-wide umask for one scope and puts the previous mask back on destruction, so
// later tests keep the umask they started with.
class ScopedUmask {
public:
    // umask returns the mask it replaces, and the destructor restores that mask.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// lstat does not follow a final link, so a link reports its own mode. Masking with 07777 drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits. A failed lstat fails
// the expectation and returns 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct ModeCase {
    kp::DirMode mode;
    mode_t expected;  // bits less the umask 027
};

// Lets gtest print a parameter in failure messages as its expected octal mode instead of raw
// bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << "mode 0" << std::oct << c.expected;
}

class CreateDirSecureModes : public testing::TestWithParam<ModeCase> {};

TEST_P(CreateDirSecureModes, CreatesEveryMissingLevelWithTheModeLessTheUmask) {
    const ModeCase& c = GetParam();
    // A Temp level has no write bit for its owner: only root can create the next one inside.
    if (c.mode == kp::DirMode::Temp && ::geteuid() != 0)
        GTEST_SKIP() << "nested Temp-mode folders can only be created by root";
    ScopedUmask mask(027);
    TempDir base;
    const std::string leaf = base / "one/two/three";
    // One call must create all three missing levels, and each level, not just the leaf, is checked
    // against the expected mode.
    ASSERT_TRUE(kp::create_dir_secure(leaf, c.mode));
    for (const char* level : {"one", "one/two", "one/two/three"})
        EXPECT_EQ(mode_of(base / level), c.expected) << level;
}

// The name generator turns each mode into the suffix gtest shows in test names. The return after
// the switch only covers a value the switch does not name.
INSTANTIATE_TEST_SUITE_P(Modes, CreateDirSecureModes,
                         testing::Values(ModeCase{kp::DirMode::Temp, 01550},
                                         ModeCase{kp::DirMode::Extract, 01750},
                                         ModeCase{kp::DirMode::Log, 0750}),
                         [](const testing::TestParamInfo<ModeCase>& test_info) {
                             switch (test_info.param.mode) {
                                 case kp::DirMode::Temp: return std::string("Temp");
                                 case kp::DirMode::Extract: return std::string("Extract");
                                 case kp::DirMode::Log: return std::string("Log");
                             }
                             return std::string("Other");
                         });

// One existing-path case. setup builds something inside a fresh TempDir and returns the path to
// pass to create_dir_secure in Log mode.
struct ExistingCase {
    const char* name;
    std::function<std::string(const TempDir&)> setup;  // returns the path to pass
    bool result;
    const char* stdout_prefix;  // followed by the path and a line feed; empty: no output
};

// Only a real directory, named with or without a trailing slash, is accepted. A link to a
// directory is refused with a security message even when a trailing slash would make the kernel
// follow it. A dangling link and a fifo are refused without output. Entries 0 and 1 are reused by
// index in LeavesAnExistingDirectoryAsItIs, so their order matters.
const ExistingCase kExisting[] = {
    {"empty directory",
     [](const TempDir& t) {
         fs::create_directory(t / "d");
         // 0700 differs from every expected DirMode result, so a later mode check shows whether an
         // existing folder was left alone.
         fs::permissions(t / "d", fs::perms(0700));
         return t / "d";
     },
     true, ""},
    {"directory with a file",
     [](const TempDir& t) {
         fs::create_directory(t / "d");
         kp::test::write_file(t / "d/keep", "kept");
         return t / "d";
     },
     true, ""},
    {"directory named with a trailing slash",
     [](const TempDir& t) {
         fs::create_directory(t / "d");
         return t / "d/";
     },
     true, ""},
    {"regular file",
     [](const TempDir& t) {
         kp::test::write_file(t / "f", "x");
         return t / "f";
     },
     false, "File already exists: "},
    {"link to a regular file",
     [](const TempDir& t) {
         kp::test::write_file(t / "f", "x");
         fs::create_symlink(t / "f", t / "l");
         return t / "l";
     },
     false, "File already exists: "},
    {"link to a directory",
     [](const TempDir& t) {
         fs::create_directory(t / "d");
         fs::create_directory_symlink(t / "d", t / "l");
         return t / "l";
     },
     false, "Security risk; directory is a symbolic link: "},
    {"link to a directory named with a trailing slash",
     [](const TempDir& t) {
         fs::create_directory(t / "d");
         fs::create_directory_symlink(t / "d", t / "l");
         return t / "l/";
     },
     false, "Security risk; directory is a symbolic link: "},
    {"dangling link",
     [](const TempDir& t) {
         fs::create_symlink(t / "nowhere", t / "l");
         return t / "l";
     },
     false, ""},
    {"fifo",
     [](const TempDir& t) {
         EXPECT_EQ(::mkfifo((t / "p").c_str(), 0600), 0);
         return t / "p";
     },
     false, ""},
};

TEST(CreateDirSecure, ExistingPathsAreAcceptedOnlyWhenRealDirectories) {
    for (const ExistingCase& c : kExisting) {
        TempDir t;
        // Captured stdout is compared whole. For "regular file" the expected text is the prefix,
        // the path and one line feed; for an empty prefix the output must be empty.
        const std::string path = c.setup(t);
        testing::internal::CaptureStdout();
        bool result = kp::create_dir_secure(path, kp::DirMode::Log);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.name;
        std::string expected = *c.stdout_prefix ? c.stdout_prefix + path + "\n" : "";
        EXPECT_EQ(out, expected) << c.name;
        // For the dangling link, this checks that the call did not create the folder the link
        // points to. In the other cases nothing named nowhere is ever made.
        EXPECT_FALSE(kp::test::file_exists(t / "nowhere")) << c.name;
    }
}

TEST(CreateDirSecure, LeavesAnExistingDirectoryAsItIs) {
    const ExistingCase& empty = kExisting[0];
    const ExistingCase& filled = kExisting[1];
    TempDir t;
    // The folder starts at 0700, which differs from what Temp mode would give, so reading 0700
    // back shows that an existing folder's mode is not changed.
    ASSERT_TRUE(kp::create_dir_secure(empty.setup(t), kp::DirMode::Temp));
    EXPECT_EQ(mode_of(t / "d"), 0700u);
    TempDir u;
    ASSERT_TRUE(kp::create_dir_secure(filled.setup(u), kp::DirMode::Temp));
    // An existing folder with content is accepted, and its file survives.
    EXPECT_EQ(kp::test::read_file(u / "d/keep"), "kept");
}

TEST(CreateDirSecure, RelativePathsAreCreatedInTheWorkingFolderEmptyOnesRefused) {
    TempDir t;
    // ScopedChdir moves the process into t for this scope, so relative paths land below t.
    kp::test::ScopedChdir inside(t.path());
    EXPECT_TRUE(kp::create_dir_secure("out/sub", kp::DirMode::Extract));
    EXPECT_TRUE(fs::is_directory(t / "out/sub"));
    // The log folders are named with their trailing slash, missing levels included.
    EXPECT_TRUE(kp::create_dir_secure("log/support/", kp::DirMode::Log));
    EXPECT_TRUE(fs::is_directory(t / "log/support"));
    // An empty path is refused rather than taken as the working folder.
    EXPECT_FALSE(kp::create_dir_secure("", kp::DirMode::Log));
}

// Each ".." goes with the step before it only where the kernel would take it so: after a real
// folder. After a link it stays (the kernel goes to the target's parent); after a missing step
// or a file the kernel reaches nothing.
TEST(ResolveFolderSpelling, EndsWithTheFolderItselfAsTheKernelReachesIt) {
    TempDir t;
    fs::create_directories(t / "user/real");
    kp::test::write_file(t / "file", "");
    fs::create_directory_symlink(t / "user/real", t / "link");
    struct Case {
        const char* spelling;  // below t, or as it is when it starts with '/' or is ""
        const char* path;      // below t; "" is t itself (when reached)
        const char* unreachable;  // below t; "" when it is reached
    };
    // "link/../real/.." gives "link/..": the first ".." stays because it follows a link, and the
    // kernel takes it to user. real is then a real folder there, so the last ".." cancels it.
    const Case cases[] = {
        {"new/.", "new", ""},
        {"new/./", "new", ""},
        {"new//sub/", "new/sub", ""},
        {"user/real/..", "user", ""},
        {"user/real/../../user/./real", "user/real", ""},
        {"user/missing/..", "", "user/missing"},
        {"user/missing/../new", "", "user/missing"},
        {"file/..", "", "file"},
        {"link/.", "link", ""},
        {"link/..", "link/..", ""},
        {"link/../real/..", "link/..", ""},
        {"link/../..", "link/../..", ""},
        {"user/..", "", ""},
    };
    for (const Case& c : cases) {
        const kp::FolderSpelling got = kp::resolve_folder_spelling(t / c.spelling);
        // When the path column is non-empty, the expected path is t joined with it. Otherwise, a
        // non-empty unreachable column means an empty path, and both columns empty means t itself.
        // So "user/.." gives t, and "file/.." gives "" with t/file as unreachable.
        EXPECT_EQ(got.path, *c.path ? t / c.path : *c.unreachable ? "" : t.path().string())
            << c.spelling;
        EXPECT_EQ(got.unreachable, *c.unreachable ? t / c.unreachable : "") << c.spelling;
    }
    // Here no real folder comes before a "..". A relative spelling keeps the "..", while at the
    // root it goes, since the parent of / is / itself. "." and "./" both give ".", and none of
    // these spellings has an unreachable part.
    const std::pair<const char*, const char*> plain[] = {
        {"/..", "/"}, {"//", "/"}, {"/../x/", "/x"}, {".", "."}, {"./", "."},
        {"../x", "../x"}, {"../..", "../.."}, {"x", "x"}};
    for (const auto& [spelling, path] : plain) {
        EXPECT_EQ(kp::resolve_folder_spelling(spelling).path, path) << spelling;
        EXPECT_EQ(kp::resolve_folder_spelling(spelling).unreachable, "") << spelling;
    }
}

TEST(TrimNewline, RemovesOneLineFeedAndOnlyThenOneCarriageReturn) {
    // Only a final line feed is removed, then at most one carriage return before it. So "yes\r"
    // keeps its CR because no LF follows it, "yes\r\r\n" loses just one CR, and "yes\n\r" stays
    // whole because it does not end in LF.
    const std::pair<std::string, std::string> cases[] = {
        {"yes\r\n", "yes"},     {"yes\n", "yes"},       {"yes\r", "yes\r"}, {"yes\n\n", "yes\n"},
        {"yes\r\r\n", "yes\r"}, {"yes\n\r", "yes\n\r"}, {"\n", ""},         {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        kp::trim_newline(text);
        EXPECT_EQ(text, expected) << testing::PrintToString(input);
    }
}

TEST(IsDirEmpty, TrueOnlyForAReadableDirectoryWithoutEntries) {
    TempDir t;
    fs::create_directory(t / "empty");
    fs::create_directory(t / "hidden");
    kp::test::write_file(t / "hidden/.x", "");
    kp::test::write_file(t / "file", "");
    fs::create_directory_symlink(t / "empty", t / "link");
    // A link to an empty folder counts as empty, so the check follows links. A hidden entry makes
    // a folder non-empty, and a file or a missing path gives false.
    const std::pair<const char*, bool> cases[] = {
        {"empty", true}, {"link", true}, {"hidden", false}, {"file", false}, {"missing", false}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(kp::is_dir_empty(t / name), expected) << name;
}

// Root reads any folder whatever its bits, so the check runs in a child that gave up root.
TEST(IsDirEmpty, FalseForAFolderThatCannotBeRead) {
    TempDir t;
    // 0711 lets a user other than the owner search t and reach the two folders by name.
    fs::permissions(t.path(), fs::perms(0711));
    fs::create_directory(t / "open");
    fs::create_directory(t / "closed");
    fs::permissions(t / "open", fs::perms(0755));
    // 0311 gives nobody a read bit, so any user without root is refused a listing of "closed",
    // while "open" at 0755 stays readable.
    fs::permissions(t / "closed", fs::perms(0311));
    const std::string open = t / "open", closed = t / "closed";
    // EXPECT_EXIT runs the block in a child process, so dropping root affects only that child.
    // Exit code 3 marks a failed drop, and 1 marks a wrong answer.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
            _exit(kp::is_dir_empty(open) && !kp::is_dir_empty(closed) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PathTests, ExistsFollowsLinksMissingMeansNothingAtAll) {
    TempDir t;
    kp::test::write_file(t / "file", "");
    fs::create_symlink(t / "nowhere", t / "dangling");
    struct Case {
        const char* name;
        bool exists;
        bool missing;
    };
    // A dangling link does not exist, because the check follows the link, yet it is not missing
    // either, because the link itself is there. A path below a regular file counts as missing.
    const Case cases[] = {{"file", true, false},
                          {"dangling", false, false},
                          {"nowhere", false, true},
                          {"file/below", false, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(kp::path_exists(t / c.name), c.exists) << c.name;
        // path_join_exists takes the folder and the name separately and must agree with
        // path_exists on the joined path.
        EXPECT_EQ(kp::path_join_exists(t.path(), c.name), c.exists) << c.name;
        EXPECT_EQ(kp::path_missing(t / c.name), c.missing) << c.name;
    }
}

TEST(PathText, NonUtf8PathsGiveEmptyTextButTheWorkingFolderIsShown) {
    TempDir t;
    EXPECT_EQ(kp::join_path(t.path(), "sp_inv.xml"), t / "sp_inv.xml");
    // A name that is not valid UTF-8 makes join_path give empty text instead of a path.
    EXPECT_EQ(kp::join_path(t.path(), "bad\xff"), "");
    EXPECT_EQ(kp::path_to_string(fs::path("caf\xc3\xa9")), "caf\xc3\xa9");
    fs::create_directory(t / "bad\xff");
    kp::test::ScopedChdir inside(t / "bad\xff");
    // current_dir_string still shows a working folder whose name is not UTF-8, with the bad byte
    // replaced by the sequence shown here, rather than giving empty text.
    EXPECT_EQ(kp::current_dir_string(), t / "bad\xef\xbf\xbd");
}

TEST(CreateDirExclusive, MakesMissingParentsButOnlyANewLastLevel) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;
        const char* path;
        bool result;
    };
    // Missing parents are made, but the last level must not exist in any form. A folder, a file or
    // a link to a folder there gives false, and so does a parent that is a file.
    const Case cases[] = {
        {"new, two missing parents", [](const TempDir&) {}, "a/b/work", true},
        {"new, trailing slash", [](const TempDir&) {}, "work/", true},
        {"folder already there", [](const TempDir& t) { fs::create_directory(t / "work"); },
         "work", false},
        {"file already there", [](const TempDir& t) { kp::test::write_file(t / "work", ""); },
         "work", false},
        {"link to a folder", [](const TempDir& t) {
             fs::create_directory(t / "d");
             fs::create_directory_symlink(t / "d", t / "work");
         }, "work", false},
        {"parent is a file", [](const TempDir& t) { kp::test::write_file(t / "base", ""); },
         "base/work", false},
    };
    ScopedUmask mask(027);
    for (const Case& c : cases) {
        TempDir t;
        c.setup(t);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kp::create_dir_exclusive(t / c.path, kp::DirMode::Temp), c.result) << c.name;
        // Unlike create_dir_secure, this call prints nothing in either outcome.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        if (c.result) {
            // Only the newly made last level is checked: Temp mode under umask 027 gives 01550.
            EXPECT_EQ(mode_of(t / c.path), 01550u) << c.name;
        }
    }
    // An empty path is refused here as well.
    EXPECT_FALSE(kp::create_dir_exclusive("", kp::DirMode::Temp));
}

}  // namespace
