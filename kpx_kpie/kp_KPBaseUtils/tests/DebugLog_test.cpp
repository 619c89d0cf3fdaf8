/*
 * Tests the process-wide DebugLog and its file helpers: opening and closing, the fixed line
 * layout, handing over a stream, refusing anything but regular files, file modes and
 * close-on-exec, the marker file and base names. Each fixture test runs in a fresh temporary
 * directory that it changes into. The log is reset before and after each test, so the shared
 * instance starts and ends closed.
 */
#include "DebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "DebugLog_testing.h"
#include "debug_log_lines.h"
#include "files.h"
#include "temp_dir.h"

namespace {

using kp::test::file_exists;
using kp::test::read_file;
using kp::test::write_file;

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override { ResetDebugLogForTesting(); }
    void TearDown() override { ResetDebugLogForTesting(); }

    // Every fixture test uses the same singleton, which is why SetUp and TearDown reset it.
    DebugLog& log = DebugLog::Instance();
    kp::test::TempDir cwd;
    // Members are built in order, so the directory exists before the chdir; on destruction the old
    // directory comes back before the temporary one is removed.
    kp::test::ScopedChdir in_cwd{cwd.path()};
};

// Open gives 0 when it opens a file and 1 when the log is already open, keeping the first name; a
// write before any open creates no file.
TEST_F(DebugLogTest, FirstOpenerNamesTheFileUntilAnyoneClosesIt) {
    log.Write("/src/a.cpp", 1, "before open");
    EXPECT_FALSE(file_exists("debug.log"));
    EXPECT_EQ(log.Open("a.log"), 0);
    EXPECT_EQ(log.Open("b.log"), 1);
    log.Write("/src/a.cpp", 2, "first");
    EXPECT_FALSE(file_exists("b.log"));
    EXPECT_TRUE(log.Close());
    log.Write("/src/a.cpp", 3, "while closed");
    EXPECT_EQ(log.Open("b.log"), 0);
    log.Write("/src/a.cpp", 4, "second");
    EXPECT_TRUE(log.Close());
    EXPECT_EQ(kp::test::debug_log_messages("a.log"), std::vector<std::string>{"first"});
    EXPECT_EQ(kp::test::debug_log_messages("b.log"), std::vector<std::string>{"second"});
    // Reopening a.log leaves it empty, so each Open truncates what an earlier session wrote.
    EXPECT_EQ(log.Open("a.log"), 0);
    EXPECT_EQ(read_file("a.log"), "");
    EXPECT_TRUE(log.Close());
    // Closing an already closed log still returns true.
    EXPECT_TRUE(log.Close());
}

struct LineCase {
    const char* file;
    int line;
    const char* message;
    const char* after_time;  // regex of everything after "[time] "
};

TEST_F(DebugLogTest, WritesOneFlushedLineInTheFixedLayout) {
    // After ": " the base name is right-aligned to 25 characters and the line number to 5.
    // "reader.cpp" (10) gets 15 pad spaces, hence 16 after the colon; longer values widen the
    // field.
    const LineCase cases[] = {
        {"/x/y/reader.cpp", 123, "Entered", R"(: {16}reader\.cpp:  123: Entered\n)"},
        {"plain.cpp", 7, "m", R"(: {17}plain\.cpp:    7: m\n)"},
        {"/a/a_source_file_name_longer_than_25.cpp", 1234567, "x",
         R"(: a_source_file_name_longer_than_25\.cpp:1234567: x\n)"},
        {"/a/b.cpp", 5, "ends with a line feed\n", R"(: +b\.cpp:    5: ends with a line feed\n\n)"},
        {"/a/dir/", 9, "", R"(: {26}:    9: \n)"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(log.Open("line.log"), 0);
        log.Write(c.file, c.line, c.message);
        // Read before closing: the line must already be in the file.
        std::string text = read_file("line.log");
        EXPECT_TRUE(std::regex_match(
            text, std::regex(std::string(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )") + c.after_time)))
            << text;
        EXPECT_TRUE(log.Close());
    }
}

TEST_F(DebugLogTest, WriteStreamEmptiesTheCallersStreamOnlyWhileOpen) {
    std::ostringstream text;
    text << "kept " << 1;
    log.WriteStream("/s/w.cpp", 1, text);
    EXPECT_EQ(text.str(), "kept 1");
    ASSERT_EQ(log.Open("stream.log"), 0);
    // A failbit the caller set does not stop the write; afterwards the stream is empty and good
    // again.
    text.setstate(std::ios::failbit);
    log.WriteStream("/s/w.cpp", 2, text);
    EXPECT_EQ(text.str(), "");
    EXPECT_TRUE(text.good());
    text << "next";
    log.WriteStream("/s/w.cpp", 3, text);
    EXPECT_EQ(kp::test::debug_log_messages("stream.log"),
              (std::vector<std::string>{"kept 1", "next"}));
}

// Covers a symlink, a dangling symlink, a FIFO and a directory; opening a FIFO for writing could
// otherwise block.
TEST_F(DebugLogTest, RefusesALinkOrAnythingButARegularFileAndNeverBlocks) {
    kp::test::TempDir outside;
    write_file(outside / "target", "precious");
    ASSERT_EQ(::symlink((outside / "target").c_str(), kBaseUtilsLogName), 0);
    ASSERT_EQ(::symlink((outside / "missing").c_str(), "dangling.log"), 0);
    ASSERT_EQ(::mkfifo("fifo.log", 0600), 0);
    ASSERT_EQ(::mkdir("dir.log", 0700), 0);
    for (const char* name : {kBaseUtilsLogName, "dangling.log", "fifo.log", "dir.log"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(log.Open(name), 0);
        log.Write("/s/x.cpp", 1, "dropped");
        EXPECT_EQ(log.Open("other.log"), 0) << "a refused open must leave the log closed";
        EXPECT_TRUE(log.Close());
    }
    // Neither symlink target is written to or created.
    EXPECT_EQ(read_file(outside / "target"), "precious");
    EXPECT_FALSE(file_exists(outside / "missing"));
}

TEST_F(DebugLogTest, FilesAreCreatedRegularWithMode0644AndCloseOnExec) {
    mode_t old_mask = ::umask(0);  // the mode itself must say 0644
    ASSERT_EQ(log.Open("mode.log"), 0);
    EXPECT_TRUE(CreateDebugLogMarker());
    ::umask(old_mask);
    for (const char* name : {"mode.log", kDebugLogMarkerName}) {
        struct stat st {};
        ASSERT_EQ(::lstat(name, &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    // Any descriptor this helper returns must carry FD_CLOEXEC, so it is not passed to child
    // processes.
    int fd = OpenOwnFileForWriting("flags.txt");
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

// An existing regular marker is truncated; a symlink or a FIFO in its place makes creation fail
// and leaves the target unchanged.
TEST_F(DebugLogTest, MarkerIsEmptiedButNeverFollowed) {
    write_file(kDebugLogMarkerName, "old");
    EXPECT_TRUE(CreateDebugLogMarker());
    EXPECT_EQ(read_file(kDebugLogMarkerName), "");
    ASSERT_EQ(::unlink(kDebugLogMarkerName), 0);
    kp::test::TempDir outside;
    write_file(outside / "target", "precious");
    ASSERT_EQ(::symlink((outside / "target").c_str(), kDebugLogMarkerName), 0);
    EXPECT_FALSE(CreateDebugLogMarker());
    EXPECT_EQ(read_file(outside / "target"), "precious");
    ASSERT_EQ(::unlink(kDebugLogMarkerName), 0);
    ASSERT_EQ(::mkfifo(kDebugLogMarkerName, 0600), 0);
    EXPECT_FALSE(CreateDebugLogMarker());
}

// Only the text after the last '/' counts, so a trailing slash gives an empty name.
TEST(DebugLogBaseName, IsThePartAfterTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/y/reader.cpp", "reader.cpp"}, {"reader.cpp", "reader.cpp"},
        {"a/", ""}, {"", ""}, {"//", ""}, {"/r", "r"}};
    for (const auto& [path, base] : cases) EXPECT_EQ(GetFileBaseName(path), base) << path;
}

TEST(DebugLogInstance, IsOneObjectForTheProcess) {
    EXPECT_EQ(&DebugLog::Instance(), &DebugLog::Instance());
}

}  // namespace
