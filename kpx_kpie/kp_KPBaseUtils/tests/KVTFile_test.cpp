/*
 * Exercises KVTFile against a real temporary folder. Each fixture test makes a fresh folder and
 * works inside it for its whole lifetime. It builds files, folders, links, sockets and FIFOs with
 * POSIX calls, then checks both what KVTFile returns and what it leaves on disk. The
 * path-splitting and editing tests touch no disk, so they run without the fixture. The tests for
 * commands, executable paths and temporary paths go through a FakePlatform that records each
 * external command's argument list and answers with a status the test can change between calls.
 */
#include "KVTFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kp::test::file_exists;
using kp::test::read_file;
using kp::test::write_file;

// Converts to UTF-8 so results compare against plain string literals and read well in failure
// messages.
std::string utf8(const KVTString& s) {
    return s.ToUTF8String();
}
KVTFile file(const char* path) {
    return KVTFile(KVTString(path));
}

// Takes its argument by value so it can sort and return a copy. Results can then be compared
// without depending on directory order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Lists one level of a folder's entry names in sorted order; directory_iterator never yields "."
// or "..". Tests use it to prove that no temporary or stray entry was left behind.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return sorted(names);
}

// Member order matters: cwd is built before in_cwd and destroyed after it. The process therefore
// changes into the folder only once it exists, and leaves it before the folder is removed. Every
// relative path in a fixture test resolves inside this private folder.
class KVTFileTest : public ::testing::Test {
protected:
    kp::test::TempDir cwd;
    kp::test::ScopedChdir in_cwd{cwd.path()};
};

// Creates a socket file at a relative name by binding a Unix stream socket. Closing the descriptor
// leaves the file on disk. The zeroed address plus the copy limit of size - 1 keep sun_path
// NUL-terminated. Because the ASSERTs sit in a void helper, a failure returns from here, not from
// the calling test.
void make_socket(const char* name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, name, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// The expected values show that Exists follows links and asks nothing of the file itself. A
// dangling link reports false. A file with mode 0 reports true, because stat needs only search
// permission on the folder.
TEST_F(KVTFileTest, ExistsIsAStatOfThePathAsItStands) {
    write_file("file", "x");
    write_file("unreadable", "x");
    ASSERT_EQ(::chmod("unreadable", 0), 0);
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    make_socket("sock");
    // Built from UTF-16 units so that an embedded NUL survives; the narrow-string helper would
    // stop at it.
    KVTString with_nul(u"file");
    with_nul += u'\0';
    with_nul += u"x";
    const struct {
        KVTFile f;
        bool exists;
    } cases[] = {{file(""), false},        {file("."), true},        {file("dir"), true},
                 {file("sock"), true},     {file("file"), true},     {file("unreadable"), true},
                 {file("missing"), false}, {file("dangling"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.f.GetPath()));
        EXPECT_EQ(c.f.Exists(), c.exists);
    }
    // SetPath, unlike the KVTString constructor test below, keeps the NUL unit, so this checks how
    // Exists hands such a path to the system.
    KVTFile nul_path;
    nul_path.SetPath(with_nul);
    EXPECT_FALSE(nul_path.Exists()) << "\"file\" exists: a path cut at the NUL would say yes";
}

// The path stays relative inside the object. It is resolved again on each call, so the same object
// gives a different answer after the current folder changes.
TEST_F(KVTFileTest, RelativePathsAreTakenAgainstTheCurrentFolderOfEachCall) {
    ASSERT_EQ(::mkdir("sub", 0700), 0);
    write_file("sub/inner", "x");
    KVTFile inner = file("inner");
    EXPECT_FALSE(inner.Exists());
    kp::test::ScopedChdir into_sub("sub");
    EXPECT_TRUE(inner.Exists());
}

// Checks that the constructor stops at the first NUL unit, so "a\0b" keeps 1 unit. Copies are
// independent values: changing second leaves first at "x". A default-constructed object has no
// path.
TEST_F(KVTFileTest, IsAValueWhosePathStopsAtTheFirstNul) {
    KVTString units;
    units = std::u16string(u"a\0b", 3);
    EXPECT_EQ(KVTFile(units).GetPath().size(), 1u);
    KVTFile first = file("x");
    KVTFile second = first;
    second.SetPath(KVTString("y"));
    EXPECT_EQ(utf8(first.GetPath()), "x");
    EXPECT_TRUE(first != second);
    second = first;
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(KVTFile().HasPath());
}

struct SplitCase {
    const char* path;
    const char* file_name;
    const char* base_name;
    const char* extension;
    const char* directory;
    const char* directory_with_separator;
};

// Only the last component is split. For "a/b.c/name.tar.gz", the dot inside the folder "b.c" is
// ignored, and only the final ".gz" becomes the extension. A trailing separator is dropped before
// splitting. A path without separators is its own directory part, but gets "" with the separator.
// In ".hidden" the leading dot yields an empty base name and "hidden" as the extension.
TEST(KVTFileSplit, SplitsAtTheLastSeparatorAndDot) {
    const SplitCase cases[] = {
        {"a/b.c/name.tar.gz", "name.tar.gz", "name.tar", "gz", "a/b.c", "a/b.c/"},
        {"dir.x/file", "file", "file", "", "dir.x", "dir.x/"},
        {"a.d/b/", "b", "b", "", "a.d/b", "a.d/b/"},
        {"plain", "plain", "plain", "", "plain", ""},
        {".hidden", ".hidden", "", "hidden", ".hidden", ""},
        {"/\xC3\xA9/\xF0\x9F\x98\x80.t\xC3\xBC", "\xF0\x9F\x98\x80.t\xC3\xBC", "\xF0\x9F\x98\x80",
         "t\xC3\xBC", "/\xC3\xA9", "/\xC3\xA9/"},
        {"", "", "", "", "", ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.path);
        KVTFile f = file(c.path);
        EXPECT_EQ(utf8(f.GetFileName()), c.file_name);
        EXPECT_EQ(utf8(f.GetBaseName()), c.base_name);
        EXPECT_EQ(utf8(f.GetExtension()), c.extension);
        EXPECT_EQ(utf8(f.GetDirectoryPart(false)), c.directory);
        EXPECT_EQ(utf8(f.GetDirectoryPart(true)), c.directory_with_separator);
    }
}

// Each row carries its edit as a callable, so calls with different signatures share one loop. The
// row also records the return value and the path expected afterwards.
struct EditCase {
    const char* path;
    std::function<bool(KVTFile&)> edit;
    bool result;
    const char* after;
};

// Expected results: a refused edit returns false and leaves the path unchanged. With "a/", the
// trailing separator is set aside, "a" is replaced by "c", and the separator is put back, giving
// "c/". AppendName refuses ':' and '%', even though IsValidPath accepts "a/b:c" in the next test.
// RemoveFileName on a single component leaves "", and on "" it fails.
TEST(KVTFileSplit, EditsTheLastComponent) {
    auto change_name = [](const char* n) {
        return [n](KVTFile& f) { return f.ChangeFileName(n); };
    };
    auto change_ext = [](const char* e) {
        return [e](KVTFile& f) { return f.ChangeExtension(e); };
    };
    auto append = [](const char* n) { return [n](KVTFile& f) { return f.AppendName(n); }; };
    auto remove_name = [](KVTFile& f) { return f.RemoveFileName(); };
    const EditCase cases[] = {
        {"a/b.txt", change_name("c.log"), true, "a/c.log"},
        {"a/b", change_name(""), false, "a/b"},
        {"a/", change_name("c"), true, "c/"},
        {"", change_name("c"), false, ""},
        {"a/b.txt", change_ext("log"), true, "a/b.log"},
        {"a.d/b", change_ext("log"), true, "a.d/b.log"},
        {"a/b.txt", change_ext(""), false, "a/b.txt"},
        {"a", append("b.txt"), true, "a/b.txt"},
        {"a/", append("b"), true, "a/b"},
        {"a", append("b:c"), false, "a"},
        {"a", append("b%"), false, "a"},
        {"", append("b"), false, ""},
        {"a/b/c", remove_name, true, "a/b"},
        {"a/b/", remove_name, true, "a"},
        {"c", remove_name, true, ""},
        {"", remove_name, false, ""},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.path);
        KVTFile f = file(c.path);
        EXPECT_EQ(c.edit(f), c.result);
        EXPECT_EQ(utf8(f.GetPath()), c.after);
    }
}

// IsValidName checks only the last component, so "a|x/b" has a valid name but an invalid path. A
// backslash counts as a bad character in both checks. The empty path is invalid in both.
TEST(KVTFileSplit, NameAndPathValidity) {
    const struct {
        const char* path;
        bool valid_path;
        bool valid_name;
    } cases[] = {
        {"a/b.txt", true, true}, {"a/b?c", false, false}, {"a|x/b", false, true},
        {"a\\b", false, false},  {"a/\"b", false, false}, {"", false, false},
        {"a/b:c", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file(c.path).IsValidPath(), c.valid_path);
        EXPECT_EQ(file(c.path).IsValidName(), c.valid_name);
    }
}

// For a folder, GetSize counts its entries: "dir" holds a and b, so 2. For a file it gives the
// byte count, and for a missing path 0. IsEmpty holds for an empty folder and for a zero-byte
// file. ParentExists treats a bare name's parent as the current folder and also accepts an
// absolute path.
TEST_F(KVTFileTest, FolderTestsSizesAndParents) {
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    ASSERT_EQ(::mkdir("empty", 0700), 0);
    write_file("dir/a", "12345");
    write_file("dir/b", "");
    EXPECT_TRUE(file("dir").IsDirectory());
    // A trailing backslash still names the folder.
    EXPECT_TRUE(file("dir\\").IsDirectory());
    EXPECT_FALSE(file("dir/a").IsDirectory());
    EXPECT_FALSE(file("").IsDirectory());
    EXPECT_EQ(file("dir").GetSize(), 2u);
    EXPECT_EQ(file("dir/a").GetSize(), 5u);
    EXPECT_EQ(file("missing").GetSize(), 0u);
    EXPECT_TRUE(file("empty").IsEmpty());
    EXPECT_TRUE(file("dir/b").IsEmpty());
    EXPECT_FALSE(file("dir/a").IsEmpty());
    EXPECT_FALSE(file("").IsEmpty());
    EXPECT_TRUE(file("dir/new").ParentExists());
    EXPECT_TRUE(file("bare").ParentExists());
    EXPECT_TRUE(file((cwd.str() + "/x").c_str()).ParentExists());
    EXPECT_FALSE(file("nope/new").ParentExists());
    EXPECT_FALSE(file("").ParentExists());
}

// Without the parents flag, a missing parent makes the call fail and creates nothing. With it, the
// whole chain is made, and a trailing separator is accepted. An existing folder counts as failure.
TEST_F(KVTFileTest, CreateDirectoryWithAndWithoutParents) {
    EXPECT_FALSE(file("x/y").CreateDirectory(false));
    EXPECT_FALSE(file("x").Exists());
    EXPECT_TRUE(file("x/y/z/").CreateDirectory(true));
    EXPECT_TRUE(file("x/y/z").IsDirectory());
    EXPECT_FALSE(file("x/y/z").CreateDirectory(true)) << "already a folder";
    EXPECT_TRUE(file("x/w").CreateDirectory(false));
    struct stat st {};
    ASSERT_EQ(::stat("x/w", &st), 0);
    // Masks away every bit allowed by 0775. This checks only that no extra permission, such as
    // other-write, was granted, so a stricter umask cannot make the test fail.
    EXPECT_EQ(st.st_mode & 0777 & ~0775u, 0u);
    EXPECT_FALSE(file("").CreateDirectory(true));
}

// Without the flag, CreateFile only succeeds on a new name and leaves existing content as it was.
// With the flag, it creates missing parent folders and truncates an existing file to zero bytes.
TEST_F(KVTFileTest, CreateFileNeverFollowsALink) {
    EXPECT_TRUE(file("new").CreateFile(false));
    write_file("new", "kept");
    EXPECT_FALSE(file("new").CreateFile(false)) << "without the flag the file must not exist";
    EXPECT_EQ(read_file("new"), "kept");
    EXPECT_FALSE(file("nope/f").CreateFile(false));
    EXPECT_TRUE(file("p/q/f").CreateFile(true));
    EXPECT_EQ(read_file("p/q/f"), "");
    EXPECT_TRUE(file("new").CreateFile(true));
    EXPECT_EQ(read_file("new"), "") << "with the flag an existing file is emptied";

    // The link points outside the test folder. Neither mode may write through it, and the
    // untouched "precious" content proves that nothing was written.
    kp::test::TempDir outside;
    write_file(outside / "target", "precious");
    ASSERT_EQ(::symlink((outside / "target").c_str(), "link"), 0);
    EXPECT_FALSE(file("link").CreateFile(true));
    EXPECT_FALSE(file("link").CreateFile(false));
    EXPECT_EQ(read_file(outside / "target"), "precious");
}

// Delete on a folder returns false, yet it still removes the files and empty subfolders directly
// inside it. Here "dir/a" and "dir/hollow" go, while "full" and its file "b" stay. Deleting the
// same file twice fails the second time.
TEST_F(KVTFileTest, DeleteRemovesFilesAndOnlyTheContentOfFolders) {
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    ASSERT_EQ(::mkdir("dir/full", 0700), 0);
    ASSERT_EQ(::mkdir("dir/hollow", 0700), 0);
    write_file("dir/a", "x");
    write_file("dir/full/b", "x");
    write_file("f", "x");
    EXPECT_TRUE(file("f").Delete());
    EXPECT_FALSE(file_exists("f"));
    EXPECT_FALSE(file("f").Delete());
    EXPECT_FALSE(file("").Delete());
    EXPECT_FALSE(file("dir").Delete());
    EXPECT_EQ(folder_names("dir"), std::vector<std::string>{"full"});
    EXPECT_EQ(folder_names("dir/full"), std::vector<std::string>{"b"});
}

// The link itself is removed; the entry list of the folder it pointed to is checked to be
// unchanged.
TEST_F(KVTFileTest, DeletingALinkToAFolderLeavesTheFolderAlone) {
    kp::test::TempDir outside;
    write_file(outside / "keep", "x");
    ASSERT_EQ(::symlink(outside.str().c_str(), "link"), 0);
    EXPECT_TRUE(file("link").Delete());
    EXPECT_FALSE(file_exists("link"));
    EXPECT_EQ(folder_names(outside.str()), std::vector<std::string>{"keep"});
}

// The result here is an error flag: true means something could not be removed. With the flag set,
// a folder that still holds content fails and an empty folder is removed entirely. Without it,
// only the content goes. A plain file or an empty path reports an error and the file stays.
TEST_F(KVTFileTest, DeleteContentsReturnsAnErrorFlag) {
    ASSERT_EQ(::mkdir("full", 0700), 0);
    ASSERT_EQ(::mkdir("empty", 0700), 0);
    write_file("full/a", "x");
    write_file("f", "x");
    EXPECT_TRUE(file("full").DeleteContents(true)) << "a folder with content cannot go";
    EXPECT_FALSE(file("empty").DeleteContents(true));
    EXPECT_FALSE(file("empty").Exists());
    EXPECT_FALSE(file("full").DeleteContents(false));
    EXPECT_TRUE(file("full").IsEmpty());
    EXPECT_TRUE(file("f").DeleteContents(false));
    EXPECT_TRUE(file("").DeleteContents(false));
    EXPECT_TRUE(file_exists("f"));
}

TEST_F(KVTFileTest, CopyReplacesTheWholeDestinationAndLeavesNoTemporary) {
    // 307207 bytes. The pattern repeats every 251 bytes, so any misplaced or repeated block shows
    // as a content mismatch.
    std::string big(300 * 1024 + 7, '\0');  // more than one kernel transfer
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(::mkdir("d", 0700), 0);
    write_file("d/src", "short");
    write_file("d/dst", "a much longer old content");
    ASSERT_EQ(::chmod("d/dst", 0600), 0);
    write_file("d/big", big);
    // A short source replaces a longer destination. The result must be exactly "short", with no
    // tail of the old content.
    EXPECT_TRUE(file("d/src").Copy(file("d/dst"), false));
    EXPECT_EQ(read_file("d/dst"), "short");
    struct stat st {};
    ASSERT_EQ(::stat("d/dst", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its permissions";
    EXPECT_TRUE(file("d/big").Copy(file("d/new"), true));
    EXPECT_EQ(read_file("d/new"), big);
    ASSERT_EQ(::stat("d/new", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the four intended names remain, so no temporary file survived either copy.
    EXPECT_EQ(folder_names("d"), (std::vector<std::string>{"big", "dst", "new", "src"}));
}

TEST_F(KVTFileTest, CopyRefusals) {
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    write_file("src", "new");
    write_file("dst", "old");
    // With fail_if_exists set, an existing destination makes the copy fail and keeps the old
    // content.
    EXPECT_FALSE(file("src").Copy(file("dst"), true));
    EXPECT_EQ(read_file("dst"), "old");
    EXPECT_FALSE(file("missing").Copy(file("out"), false));
    EXPECT_FALSE(file("src").Copy(file("dir"), false));
    EXPECT_FALSE(file("dir").Copy(file("out"), false));
    EXPECT_FALSE(file("src").Copy(file(""), false));
    EXPECT_FALSE(file("src").Copy(file("nope/out"), false));
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_FALSE(file("fifo").Copy(file("out"), false)) << "must not block on a FIFO";
    // Every refused copy left no new entry such as "out".
    EXPECT_EQ(folder_names("."), (std::vector<std::string>{"dir", "dst", "fifo", "src"}));
}

// What the copy found at the destination, to tell whether it was left as it was.
struct Found {
    // The lstat file-type bits and inode number. Both stay the same only when the entry was left
    // in place; a replacement through a new file would change the inode.
    mode_t type = 0;
    ino_t inode = 0;
    bool operator==(const Found&) const = default;
};
// Uses lstat so that a link is described as itself, not as its target. A missing entry yields the
// zero-valued Found.
Found found_at(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return {};
    return {static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ino};
}

TEST_F(KVTFileTest, CopyReplacesOnlyAMissingDestinationOrARegularFile) {
    write_file("src", "new");
    write_file("target", "old");
    struct Case {
        const char* what;
        std::function<void()> make;
        bool copied;
    };
    // Only a missing destination or a regular file may be replaced. Each other type must be left
    // with the same type and inode. Through the first link, "target" must also keep "old".
    std::vector<Case> cases = {
        {"symbolic link to a file", [] { ASSERT_EQ(::symlink("target", "dst"), 0); }, false},
        {"dangling symbolic link", [] { ASSERT_EQ(::symlink("gone", "dst"), 0); }, false},
        {"socket", [] { make_socket("dst"); }, false},
        {"FIFO", [] { ASSERT_EQ(::mkfifo("dst", 0600), 0); }, false},
        {"regular file", [] { write_file("dst", "old content"); }, true},
        {"nothing", [] {}, true},
    };
    // Creating a device node needs root, so that case runs only with effective user id 0.
    if (::geteuid() == 0) {
        // The numbers of /dev/null, in a folder of the test's own: it is never opened.
        cases.push_back({"character device",
                         [] { ASSERT_EQ(::mknod("dst", S_IFCHR | 0666, ::makedev(1, 3)), 0); },
                         false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's entry. fs::remove deletes a link itself, not its target, and a
        // missing entry is not an error.
        fs::remove("dst");
        c.make();
        const Found before = found_at("dst");
        EXPECT_EQ(file("src").Copy(file("dst"), false), c.copied);
        if (c.copied) {
            EXPECT_EQ(read_file("dst"), "new");
            EXPECT_EQ(found_at("dst").type, static_cast<mode_t>(S_IFREG));
        } else {
            EXPECT_EQ(found_at("dst"), before);
        }
        EXPECT_EQ(read_file("target"), "old");
        EXPECT_EQ(folder_names("."), (std::vector<std::string>{"dst", "src", "target"}))
            << "no temporary left behind";
    }
}

// Names of 250 and 255 bytes sit at and just below the common 255-byte limit for one name. Both
// copying and replacing must still succeed. The count of two entries shows nothing else was
// created.
TEST_F(KVTFileTest, CopyOntoTheLongestNamesAFolderTakes) {
    const std::string big(200 * 1024, 'x');
    write_file("src", big);
    for (size_t length : {size_t{250}, size_t{255}}) {
        const std::string name(length, 'n');
        EXPECT_TRUE(file("src").Copy(KVTFile(KVTString(name.c_str())), false)) << length;
        EXPECT_EQ(read_file(name), big);
        EXPECT_TRUE(file("src").Copy(KVTFile(KVTString(name.c_str())), false)) << "replaced";
        EXPECT_EQ(folder_names(".").size(), 2u);
        fs::remove(name);
    }
}

// Each destination names the same file: by the same name, through "." or "..", or through a hard
// link that shares its inode. Move must report success for both flag values, and the only content
// must survive all eight calls.
TEST_F(KVTFileTest, MoveOntoTheFileItselfKeepsIt) {
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    write_file("a", "the only copy");
    ASSERT_EQ(::link("a", "hard"), 0);
    for (const char* destination : {"a", "./a", "dir/../a", "hard"}) {
        for (bool fail_if_exists : {false, true}) {
            EXPECT_TRUE(file("a").Move(file(destination), fail_if_exists)) << destination;
            EXPECT_EQ(read_file("a"), "the only copy") << destination;
        }
    }
    EXPECT_EQ(read_file("hard"), "the only copy");
    EXPECT_EQ(folder_names("."), (std::vector<std::string>{"a", "dir", "hard"}));
}

// Rename acts on the file on disk but does not update the object, whose path stays "b". It refuses
// an invalid name, a name that would leave the folder, an empty name, a missing file and a folder,
// and the final listing shows none of those calls created anything.
TEST_F(KVTFileTest, MoveAndRename) {
    write_file("a", "content");
    EXPECT_TRUE(file("a").Move(file("b"), false));
    EXPECT_FALSE(file_exists("a"));
    EXPECT_EQ(read_file("b"), "content");
    KVTFile b = file("b");
    EXPECT_TRUE(b.Rename(KVTString("c.txt")));
    EXPECT_EQ(read_file("c.txt"), "content");
    EXPECT_EQ(utf8(b.GetPath()), "b");
    EXPECT_FALSE(file("c.txt").Rename(KVTString("d?")));
    EXPECT_FALSE(file("c.txt").Rename(KVTString("../escaped"))) << "stays in its folder";
    EXPECT_FALSE(file("c.txt").Rename(KVTString("")));
    EXPECT_FALSE(file("missing").Rename(KVTString("e")));
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    EXPECT_FALSE(file("dir").Rename(KVTString("dir2")));
    EXPECT_EQ(folder_names("."), (std::vector<std::string>{"c.txt", "dir"}));
}

struct FindCase {
    const char* prefix;
    const char* middle;
    const char* extension;
    bool with_folder;
    std::vector<std::string> found;
};

// The folder holds a subfolder named like a match, "sub.txt", which must never be listed. An empty
// prefix, middle or extension matches anything, and a hidden file is included when nothing
// excludes it. With the folder flag, each result carries the folder path ("d/rep_two.log").
TEST_F(KVTFileTest, FindFilesMatchesShellPatternsAndSkipsFolders) {
    ASSERT_EQ(::mkdir("d", 0700), 0);
    ASSERT_EQ(::mkdir("d/sub.txt", 0700), 0);
    for (const char* n : {"rep_one.txt", "rep_two.log", "other.txt", ".hidden.txt"}) {
        write_file(std::string("d/") + n, "");
    }
    const FindCase cases[] = {
        {"rep_", "", "txt", false, {"rep_one.txt"}},
        {"rep_", "", "", false, {"rep_one.txt", "rep_two.log"}},
        {"", "one", "txt", false, {"rep_one.txt"}},
        {"", "", "txt", false, {"other.txt", "rep_one.txt"}},
        {"", "", "", false, {".hidden.txt", "other.txt", "rep_one.txt", "rep_two.log"}},
        {"rep_", "", "log", true, {"d/rep_two.log"}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "*" + c.middle + "." + c.extension);
        // Starts with a sentinel entry to prove that results are appended, not assigned. The false
        // result on success matches the error-flag style of DeleteContents.
        std::vector<KVTString> found{KVTString("kept")};
        EXPECT_FALSE(file("d").FindFiles(found, KVTString(c.prefix), KVTString(c.middle),
                                         KVTString(c.extension), c.with_folder));
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(utf8(found.front()), "kept") << "appends";
        std::vector<std::string> names;
        for (size_t i = 1; i < found.size(); ++i) names.push_back(utf8(found[i]));
        EXPECT_EQ(sorted(names), c.found);
    }
    std::vector<KVTString> none;
    // A missing or empty folder reports an error and appends nothing.
    EXPECT_TRUE(
        file("missing").FindFiles(none, KVTString(""), KVTString(""), KVTString(""), false));
    EXPECT_TRUE(file("").FindFiles(none, KVTString(""), KVTString(""), KVTString(""), false));
    EXPECT_TRUE(none.empty());
}

// platform is declared after cwd, so it is built with the test folder's path as its root. The
// callback reads status at each run, so a test can change status between calls to make later
// commands fail.
class KVTFileCommandTest : public KVTFileTest {
protected:
    kp::test::FakePlatform platform{cwd.str()};
    int status = 0;
    void SetUp() override {
        platform.on_run([this](const std::vector<std::string>&) { return status; });
    }
};

// The "--" in the expected command keeps the name "-f" from being taken as an option. "-c" stops
// touch from creating the file. The missing path and the folder never reach the platform, which is
// why only two commands are recorded: one succeeding and one failing.
TEST_F(KVTFileCommandTest, TouchRunsTouchWithoutCreatingAndReportsItsOutcome) {
    write_file("-f", "x");
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    EXPECT_TRUE(file("-f").Touch());
    // A nonzero status for every later command.
    status = 1 << 8;
    EXPECT_FALSE(file("-f").Touch());
    EXPECT_FALSE(file("missing").Touch());
    EXPECT_FALSE(file("dir").Touch());
    const std::vector<std::string> touch = {"touch", "-c", "--", "-f"};
    EXPECT_EQ(platform.commands(), (std::vector<std::vector<std::string>>{touch, touch}));
}

TEST_F(KVTFileCommandTest, CopyDirectoryAtOnceListsTheEntriesItself) {
    ASSERT_EQ(::mkdir("src", 0700), 0);
    ASSERT_EQ(::mkdir("dst", 0700), 0);
    write_file("src/a b", "1");
    write_file("src/*", "2");
    EXPECT_TRUE(file("src").CopyDirectory(file("dst"), true, false));
    ASSERT_EQ(platform.commands().size(), 1u);
    std::vector<std::string> argv = platform.commands()[0];
    ASSERT_EQ(argv.size(), 6u);
    std::sort(argv.begin() + 3, argv.begin() + 5);
    EXPECT_EQ(argv, (std::vector<std::string>{"cp", "-R", "--", "src/*", "src/a b", "dst"}));
    status = 1 << 8;
    EXPECT_FALSE(file("src").CopyDirectory(file("dst"), true, false));
}

// Without the all-at-once flag, files are copied directly, overwriting "dst/f" without a leftover
// tail, and each subfolder is made with "mkdir -p". The file inside "sub" is not copied. Once
// mkdir fails, the whole call reports failure.
TEST_F(KVTFileCommandTest, CopyDirectoryEntryByEntry) {
    ASSERT_EQ(::mkdir("src", 0700), 0);
    ASSERT_EQ(::mkdir("src/sub", 0700), 0);
    ASSERT_EQ(::mkdir("dst", 0700), 0);
    write_file("src/sub/deep", "not copied");
    write_file("src/f", "content");
    write_file("dst/f", "old and longer");
    EXPECT_TRUE(file("src").CopyDirectory(file("dst"), false, false));
    EXPECT_EQ(read_file("dst/f"), "content");
    EXPECT_EQ(platform.commands(),
              (std::vector<std::vector<std::string>>{{"mkdir", "-p", "--", "dst/sub"}}));
    status = 1 << 8;
    EXPECT_FALSE(file("src").CopyDirectory(file("dst"), false, false)) << "mkdir failed";
}

// Each refusal happens before any command runs: the third flag set, the destination equal to the
// source, a missing destination, and a file as source.
TEST_F(KVTFileCommandTest, CopyDirectoryRefusals) {
    ASSERT_EQ(::mkdir("src", 0700), 0);
    ASSERT_EQ(::mkdir("dst", 0700), 0);
    write_file("f", "x");
    EXPECT_FALSE(file("src").CopyDirectory(file("dst"), true, true));
    EXPECT_FALSE(file("src").CopyDirectory(file("src"), true, false));
    EXPECT_FALSE(file("src").CopyDirectory(file("missing"), true, false));
    EXPECT_FALSE(file("f").CopyDirectory(file("dst"), true, false));
    EXPECT_TRUE(platform.commands().empty());
}

// The result is 0 on success and 1 on failure. The old output file is deleted before wget runs.
// Both a nonzero exit status and -1 count as failure. An output that cannot be deleted or an empty
// URL fails without running anything, so only 3 commands are recorded.
TEST_F(KVTFileCommandTest, DownloadDeletesTheOldFileAndReportsWgetsOutcome) {
    write_file("out.bin", "old");
    EXPECT_EQ(KVTFile::Download(KVTString("-http://h/x"), file("dl"), file("out.bin")), 0);
    EXPECT_FALSE(file_exists("out.bin"));
    EXPECT_EQ(platform.commands(),
              (std::vector<std::vector<std::string>>{
                  {"wget", "-P", "dl", "-O", "out.bin", "--", "-http://h/x"}}));
    for (int failed : {1 << 8, -1}) {
        status = failed;
        EXPECT_EQ(KVTFile::Download(KVTString("http://h/x"), file("dl"), file("out.bin")), 1);
    }
    ASSERT_EQ(::mkdir("undeletable", 0700), 0);
    write_file("undeletable/x", "x");
    EXPECT_EQ(KVTFile::Download(KVTString("http://h/x"), file("dl"), file("undeletable")), 1);
    EXPECT_EQ(KVTFile::Download(KVTString(""), file("dl"), file("out.bin")), 1);
    EXPECT_EQ(platform.commands().size(), 3u);
}

// A folder name of 300 characters checks that the path is not cut to a fixed buffer. The flag
// chooses between the full path and its folder. With no executable path, the result is empty.
TEST_F(KVTFileCommandTest, ExecutablePathHasNoLengthLimit) {
    std::string folder = "/opt/" + std::string(300, 'p');
    platform.set_executable_path(folder + "/Pkg.BIN");
    EXPECT_EQ(utf8(KVTFile::GetExecutablePath(true)), folder + "/Pkg.BIN");
    EXPECT_EQ(utf8(KVTFile::GetExecutablePath(false)), folder);
    platform.set_executable_path(std::nullopt);
    EXPECT_EQ(utf8(KVTFile::GetExecutablePath(true)), "");
}

TEST_F(KVTFileCommandTest, TemporaryFoldersAndFilesAreNewEachTime) {
    ASSERT_EQ(::mkdir("tmp", 0700), 0);  // the fake root's "/tmp"
    // The fake maps "/tmp" into the test folder, so the temporary folder is cwd + "/tmp".
    EXPECT_EQ(utf8(KVTFile::GetTempDirectory().GetPath()), cwd.str() + "/tmp");
    const std::regex folder_form(
        R"([0-9a-f]+-4[0-9a-f]{3}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]+4[0-9a-f]{3}_s)");
    KVTFile one = KVTFile::CreateTempDirectory(file("."), KVTString("_s"));
    KVTFile two = KVTFile::CreateTempDirectory(file("."), KVTString("_s"));
    EXPECT_TRUE(one.IsDirectory());
    EXPECT_TRUE(two.IsDirectory());
    // Two folders made back to back must differ, so the name cannot depend on the clock's seconds
    // alone.
    EXPECT_NE(utf8(one.GetPath()), utf8(two.GetPath())) << "two calls in one second";
    EXPECT_TRUE(std::regex_match(utf8(one.GetFileName()), folder_form)) << utf8(one.GetPath());
    EXPECT_EQ(utf8(one.GetDirectoryPart(false)), ".");
    // An empty parent means the default temporary folder. A missing parent yields an object with
    // no path.
    EXPECT_TRUE(KVTFile::CreateTempDirectory(KVTString("")).GetDirectoryPart(false) ==
                KVTFile::GetTempDirectory().GetPath());
    EXPECT_FALSE(KVTFile::CreateTempDirectory(file("missing"), KVTString("")).HasPath());

    // The file name is the prefix, six letters or digits, a dot and the extension. The file is
    // created empty, and a missing parent folder yields no path.
    KVTFile f1 = KVTFile::CreateTempFile(file("."), KVTString("pre"), KVTString("ext"));
    KVTFile f2 = KVTFile::CreateTempFile(KVTString("pre"), KVTString("ext"));
    EXPECT_TRUE(std::regex_match(utf8(f1.GetPath()), std::regex(R"(\./pre[A-Za-z0-9]{6}\.ext)")))
        << utf8(f1.GetPath());
    EXPECT_EQ(read_file(utf8(f1.GetPath())), "");
    EXPECT_EQ(utf8(f2.GetDirectoryPart(false)), cwd.str() + "/tmp");
    EXPECT_TRUE(f2.Exists());
    EXPECT_FALSE(
        KVTFile::CreateTempFile(file("missing"), KVTString("p"), KVTString("e")).HasPath());
}

}  // namespace
