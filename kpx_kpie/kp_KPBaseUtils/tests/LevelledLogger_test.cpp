/*
 * Tests the levelled logger through its C-style API: Initialize with a KVTLogConfig, KVTLogWrite,
 * CloseLogFiles and the test-only reset. Each fixture test runs inside a fresh temporary folder
 * that is also the current directory, so relative log names land there and are removed afterwards.
 * Logger state is global, so it is reset before and after each test and between loop cases. Output
 * is checked in three places: the internal log, the user log and file descriptor 2. The helpers
 * capture descriptor 2 and reduce each log line to its message part, so tests can compare just the
 * text after the fixed prefix.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KVTLog.h"
#include "KVTLog_testing.h"
#include "files.h"
#include "temp_dir.h"

namespace {

using kp::test::file_exists;
using kp::test::read_file;
using kp::test::write_file;

constexpr const char kUserLog[] = "kvtipmi.log";
constexpr const char kInternalLog[] = "kvtipmi_internal.log";

// Routes file descriptor 2 into a file for the lifetime of the object.
class StderrCapture {
public:
    // stderr is flushed before the swap, so text already buffered goes to the real stderr and not
    // into the capture. The duplicate of descriptor 2 keeps the original open, so it can be put
    // back later.
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        // O_TRUNC makes each capture start empty even when the same path is reused across loop
        // cases. O_CLOEXEC stops the temporary descriptor leaking into child processes.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores descriptor 2 first, which also flushes stderr, so every write made so far is in the
    // file before it is read. Calling this twice is fine, because restore becomes a no-op.
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    // saved_ set to -1 marks "already restored". This keeps a later destructor from calling dup2
    // with a closed descriptor.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Builds a configuration with both log files and an internal level of 5. Only the user level and
// the names vary between tests.
KVTLogConfig config(int user_level, const char* user = kUserLog,
                    const char* internal = kInternalLog, const char* name = "KVTIPMILibrary") {
    KVTLogConfig c;
    EXPECT_TRUE(c.SetName(KVTString(name)));
    EXPECT_TRUE(c.SetInternalLogLevel(5));
    EXPECT_TRUE(c.SetUserLogLevel(user_level));
    EXPECT_TRUE(c.SetUserLogFile(KVTFile(KVTString(user))));
    EXPECT_TRUE(c.SetInternalLogFile(KVTFile(KVTString(internal))));
    return c;
}

// Writes the message "L<level>", so a test can tell from the message alone which levels reached
// which output.
void write_level(int level) {
    KVTLogWrite(KVTString("Fn"), KVTString("/src/f.cpp"), 1, level, "L%d", level);
}

// The message part of every line: what follows "() <file>:<line> "; "?" and the line for a
// line without that form.
std::string message_of(const std::string& line) {
    // Example: for "... F ()  g.cpp :12345 big line", the search finds "() ", then the following
    // ':', skips any spaces, then skips the digits and minus sign of the line number, and requires
    // one space before the message, giving "big line". A line without this shape comes back as "?"
    // plus the whole line, and an empty line comes back as "?".
    size_t at = line.find("() ");
    if (at != std::string::npos) at = line.find(':', at);
    if (at == std::string::npos) return "?" + line;
    at = line.find_first_not_of(' ', at + 1);
    at = at == std::string::npos ? at : line.find_first_not_of("-0123456789", at);
    if (at == std::string::npos || line[at] != ' ') return "?" + line;
    return line.substr(at + 1);
}

std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(message_of(line));
    return out;
}

std::vector<std::string> level_messages(std::initializer_list<int> levels) {
    std::vector<std::string> out;
    for (int l : levels) out.push_back("L" + std::to_string(l));
    return out;
}

// Members are built in order: the temp folder, the chdir into it, then a second folder for stderr
// captures. Destruction runs in reverse, so the directory changes back before the folder is
// removed.
class LevelledLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLevelledLoggerForTesting(); }
    void TearDown() override { ResetLevelledLoggerForTesting(); }

    kp::test::TempDir cwd;
    kp::test::ScopedChdir in_cwd{cwd.path()};
    kp::test::TempDir capture_dir;  // stderr captures stay out of the folder under test
    std::string capture_path = capture_dir / "stderr";
};

TEST_F(LevelledLoggerTest, WritesTheFixedLayoutToBothLogs) {
    ASSERT_TRUE(Initialize(config(6)));
    KVTLogWrite(KVTString("IPMIRequest"), KVTString("/build/src/KVTIPMI.cpp"), 42, KVT_LOG_INFO,
                "hello %d %s", 7, "x");
    KVTLogWrite(KVTString("F"), KVTString("g.cpp"), 12345, KVT_LOG_ERROR, "big line");
    // Date and time use a 12-hour clock with an AM/PM suffix.
    const std::string date_time = R"(\d{1,2}/\d{1,2}/\d{4} (0\d|1[0-2]):[0-5]\d[AP]M)";
    const std::regex internal(
        "KVTIPMILibrary INFO  : " + date_time +
        R"( IPMIRequest {29}\(\) /build/src/KVTIPMI\.cpp {8}: 42 hello 7 x\n)" +
        "KVTIPMILibrary ERROR : " + date_time + R"( F {39}\(\) g\.cpp {25}:12345 big line\n)");
    const std::regex user("KVTIPMILibrary INFO  : " + date_time +
                          R"( IPMIRequest {29}\(\) /build/src/KVTIPMI\.cpp {8}:42 hello 7 x\n)" +
                          "KVTIPMILibrary ERROR : " + date_time +
                          R"( F {39}\(\) g\.cpp {25}:12345 big line\n)");
    // Read while still open: each line must already be flushed.
    EXPECT_TRUE(std::regex_match(read_file(kInternalLog), internal)) << read_file(kInternalLog);
    EXPECT_TRUE(std::regex_match(read_file(kUserLog), user)) << read_file(kUserLog);
}

struct EchoCase {
    int user_level;
    std::vector<std::string> user_file;
    std::vector<std::string> on_stderr;
};

TEST_F(LevelledLoggerTest, EchoesTheLevelsTheUserLevelSelects) {
    // The cases show how the user level selects levels. Level 6 sends levels 0-4 and 6 to the user
    // file. Levels 3 and 1 send everything up to that level. Level 5 sends only level 5, and that
    // goes to stderr. The internal log gets all seven levels in every case.
    const EchoCase cases[] = {
        {6, level_messages({0, 1, 2, 3, 4, 6}), {}},
        {3, level_messages({0, 1, 2, 3}), {}},
        {5, {}, level_messages({5})},
        {1, level_messages({0, 1}), {}},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.user_level);
        // Reset and deletion make each case start from a closed logger and missing files, so
        // appends from the previous case cannot leak into this one.
        ResetLevelledLoggerForTesting();
        std::filesystem::remove(kUserLog);
        std::filesystem::remove(kInternalLog);
        StderrCapture err(capture_path);
        ASSERT_TRUE(Initialize(config(c.user_level)));
        for (int level = 0; level <= 6; ++level) write_level(level);
        // err.text() restores descriptor 2 before anything else runs, so the reads of the log
        // files that follow are not themselves captured.
        EXPECT_EQ(messages(err.text()), c.on_stderr);
        EXPECT_EQ(messages(read_file(kUserLog)), c.user_file);
        EXPECT_EQ(messages(read_file(kInternalLog)), level_messages({0, 1, 2, 3, 4, 5, 6}));
    }
}

// How many of this process's descriptors are open on `path`.
int open_handles(const std::string& path) {
    int count = 0;
    // The name is canonicalised because the symlinks under /proc/self/fd hold absolute paths with
    // symlinks resolved. A path that is open on several descriptors is counted once for each.
    const std::string target = std::filesystem::canonical(path).string();
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == target) ++count;
    }
    return count;
}

// The sequence: a trace write under user level 5 closes the user log file and sends that line to
// stderr. Later user-log output stays on stderr even after Initialize with level 6. CloseLogFiles
// drops the ERROR, and a new Initialize reopens the internal log for appending.
TEST_F(LevelledLoggerTest, TraceMovesTheUserLogToStandardErrorForGood) {
    StderrCapture err(capture_path);
    ASSERT_TRUE(Initialize(config(5)));
    EXPECT_EQ(open_handles(kUserLog), 1);
    write_level(KVT_LOG_INFO);
    write_level(KVT_LOG_TRACE);
    EXPECT_EQ(open_handles(kUserLog), 0) << "the user log file is closed at the switch";
    ASSERT_TRUE(Initialize(config(6)));
    write_level(KVT_LOG_INFO);
    EXPECT_TRUE(CloseLogFiles());
    write_level(KVT_LOG_ERROR);  // dropped: the internal log is closed
    ASSERT_TRUE(Initialize(config(6)));
    write_level(KVT_LOG_WARN);
    // Level 4 comes before 3 because the INFO after the second Initialize already goes to stderr.
    // The INFO written before the trace reached neither stderr nor the user file.
    EXPECT_EQ(messages(err.text()), level_messages({5, 4, 3}));
    EXPECT_EQ(read_file(kUserLog), "");
    EXPECT_EQ(messages(read_file(kInternalLog)), level_messages({4, 5, 4, 3}))
        << "the second open of the internal log appends";
}

TEST_F(LevelledLoggerTest, OneLineFeedPerEntryDecidedByTheFormat) {
    ASSERT_TRUE(Initialize(config(6)));
    const KVTString fn("F"), src("s.cpp");
    KVTLogWrite(fn, src, 1, KVT_LOG_INFO, "ends\n");
    KVTLogWrite(fn, src, 2, KVT_LOG_INFO, "bare");
    KVTLogWrite(fn, src, 3, KVT_LOG_INFO, "%s", "");
    KVTLogWrite(fn, src, 4, KVT_LOG_INFO, "%s", "value\n");
    // A line feed is added only when the format does not end with one. "ends\n" gets no extra line
    // feed and "bare" gets one. The "%s" with "value\n" case gets one on top of its own, which
    // leaves an empty line that message_of returns as "?".
    EXPECT_EQ(messages(read_file(kInternalLog)),
              (std::vector<std::string>{"ends", "bare", "", "value", "?"}))
        << "a line feed inside the values does not count";
}

TEST_F(LevelledLoggerTest, ALevelOutsideTheTableIsWrittenWithItsNumberAndNeverEchoed) {
    ASSERT_TRUE(Initialize(config(6)));
    for (int level : {7, -1, 1000}) write_level(level);
    const std::string internal = read_file(kInternalLog);
    // A level with no name is printed as its decimal number, padded to the same 5-character width
    // as the names ("7" followed by four spaces). It never reaches the user log.
    EXPECT_NE(internal.find("KVTIPMILibrary 7     : "), std::string::npos) << internal;
    EXPECT_NE(internal.find("KVTIPMILibrary -1    : "), std::string::npos) << internal;
    EXPECT_NE(internal.find("KVTIPMILibrary 1000  : "), std::string::npos) << internal;
    EXPECT_EQ(read_file(kUserLog), "");
}

TEST_F(LevelledLoggerTest, AnExistingLogIsAppendedToAMissingOneCreated) {
    write_file(kInternalLog, "earlier run\n");
    ASSERT_TRUE(Initialize(config(6)));
    write_level(KVT_LOG_INFO);
    {
        // The logs were opened relative to the folder current at Initialize.
        kp::test::TempDir elsewhere;
        kp::test::ScopedChdir moved(elsewhere.path());
        write_level(KVT_LOG_ERROR);
        EXPECT_FALSE(file_exists(kInternalLog));
    }
    EXPECT_EQ(messages(read_file(kInternalLog)),
              (std::vector<std::string>{"?earlier run", "L4", "L2"}));
    EXPECT_EQ(messages(read_file(kUserLog)), level_messages({4, 2}));
}

TEST_F(LevelledLoggerTest, ASecondInitializeKeepsTheFilesButTakesTheNewName) {
    ASSERT_TRUE(Initialize(config(6, "u1.log", "i1.log", "One")));
    ASSERT_TRUE(Initialize(config(6, "u2.log", "i2.log", "Two")));
    write_level(KVT_LOG_INFO);
    EXPECT_EQ(read_file("i1.log").rfind("Two INFO  : ", 0), 0u) << read_file("i1.log");
    EXPECT_EQ(read_file("u1.log").rfind("Two INFO  : ", 0), 0u);
    EXPECT_FALSE(file_exists("i2.log"));
    EXPECT_FALSE(file_exists("u2.log"));
}

TEST_F(LevelledLoggerTest, NothingIsWrittenUnlessBothLogsAreOpen) {
    write_level(KVT_LOG_INFO);  // never initialised
    EXPECT_FALSE(file_exists(kInternalLog));

    // User level 0 opens no user log, and with one log closed the INFO is dropped, although the
    // internal file itself is created empty.
    ASSERT_TRUE(Initialize(config(0)));
    write_level(KVT_LOG_INFO);
    EXPECT_EQ(read_file(kInternalLog), "") << "user level 0 opens no user log";
    EXPECT_FALSE(file_exists(kUserLog));

    ASSERT_TRUE(Initialize(config(6)));
    write_level(KVT_LOG_INFO);
    // Calling CloseLogFiles a second time must also succeed, and after closing, the ERROR must
    // appear in neither log.
    EXPECT_TRUE(CloseLogFiles());
    EXPECT_TRUE(CloseLogFiles());
    write_level(KVT_LOG_ERROR);
    EXPECT_EQ(messages(read_file(kInternalLog)), level_messages({4}));
    EXPECT_EQ(messages(read_file(kUserLog)), level_messages({4}));
}

TEST_F(LevelledLoggerTest, RefusesLinksFifosAndFoldersAndSaysSo) {
    kp::test::TempDir outside;
    write_file(outside / "target", "precious");
    ASSERT_EQ(::symlink((outside / "target").c_str(), "existing_link"), 0);
    ASSERT_EQ(::symlink((outside / "missing").c_str(), "dangling_link"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    // Each bad internal-log path makes Initialize fail. The cases are a link to an existing file,
    // a dangling link, a FIFO and a folder. Only one error line naming the path may reach stderr,
    // and the write that follows produces nothing.
    for (const char* bad : {"existing_link", "dangling_link", "fifo", "folder"}) {
        SCOPED_TRACE(bad);
        ResetLevelledLoggerForTesting();
        StderrCapture err(capture_path);
        EXPECT_FALSE(Initialize(config(6, kUserLog, bad)));
        write_level(KVT_LOG_INFO);
        EXPECT_EQ(err.text(),
                  std::string("Error in Initialize opening user log file: ") + bad + "\n");
    }
    // As user-log paths, only the existing link and the folder are tried. Both must fail the same
    // way, and nothing is written afterwards.
    for (const char* bad : {"existing_link", "folder"}) {
        SCOPED_TRACE(bad);
        ResetLevelledLoggerForTesting();
        StderrCapture err(capture_path);
        EXPECT_FALSE(Initialize(config(6, bad, kInternalLog)));
        write_level(KVT_LOG_INFO);  // the user log is closed: nothing at all is written
        EXPECT_EQ(err.text(),
                  std::string("Error in Initialize opening user log file: ") + bad + "\n");
    }
    // The file behind the link still says "precious" and the dangling link's target was never
    // created, so no write or create followed either link.
    EXPECT_EQ(read_file(kInternalLog), "");
    EXPECT_EQ(read_file(outside / "target"), "precious");
    EXPECT_FALSE(file_exists(outside / "missing"));
}

TEST_F(LevelledLoggerTest, LogsAreCloseOnExec) {
    ASSERT_TRUE(Initialize(config(6)));
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // Only descriptors that point into the test folder are checked. Others belong to the test
        // runner or to the /proc/self/fd iterator.
        if (target.find(std::filesystem::canonical(cwd.path()).string()) != 0) continue;
        int fd = std::stoi(e.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    }
    // Exactly two descriptors are expected in total, one for each log, so Initialize leaves no
    // extra or duplicate handles open.
    EXPECT_EQ(open_handles(kInternalLog) + open_handles(kUserLog), 2);
}

TEST_F(LevelledLoggerTest, LinesFromManyThreadsStayWholeAndNoneIsLost) {
    constexpr int kThreads = 8;
    constexpr int kWrites = 500;
    ASSERT_TRUE(Initialize(config(6)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread passes its own index as the line number, so every line's source thread can
        // be found again. The single-digit capture in the regex below fits indexes 0-7.
        threads.emplace_back([t] {
            for (int i = 0; i < kWrites; ++i) {
                KVTLogWrite(KVTString("Worker"), KVTString("w.cpp"), t, KVT_LOG_DEBUG,
                            "thread %d write %d of a line long enough to be torn if unguarded", t,
                            i);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (const char* log : {kInternalLog, kUserLog}) {
        SCOPED_TRACE(log);
        std::map<int, int> next;  // per thread, the next write number expected
        std::smatch m;
        const std::regex whole(
            R"(thread (\d) write (\d+) of a line long enough to be torn if unguarded)");
        std::vector<std::string> lines = messages(read_file(log));
        // 8 threads × 500 writes = 4000 lines must be in each log. DEBUG is selected for the user
        // log by user level 6.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kWrites));
        for (const std::string& line : lines) {
            ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
            int t = std::stoi(m[1].str());
            // Each thread's write numbers must appear in order 0, 1, 2 and so on. This shows that
            // each thread's lines are neither lost nor reordered, and the regex_match above shows
            // that each line is whole.
            EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
        }
    }
}

TEST(LevelledLoggerConfig, StartsEmptyAndCopiesEveryField) {
    KVTLogConfig empty;
    EXPECT_TRUE(empty.GetName().empty());
    EXPECT_EQ(empty.GetInternalLogLevel(), 0);
    EXPECT_EQ(empty.GetUserLogLevel(), 0);
    EXPECT_FALSE(empty.GetUserLogFile().HasPath());
    EXPECT_FALSE(empty.GetInternalLogFile().HasPath());
    // The copy starts from config()'s internal level 5 and is then changed to 2. Reading back 2
    // proves that assignment copies the current value rather than one taken from somewhere else.
    KVTLogConfig copy = config(3, "u", "i", "N");
    copy.SetInternalLogLevel(2);
    KVTLogConfig assigned;
    assigned = copy;
    EXPECT_EQ(assigned.GetName().ToUTF8String(), "N");
    EXPECT_EQ(assigned.GetInternalLogLevel(), 2);
    EXPECT_EQ(assigned.GetUserLogLevel(), 3);
    EXPECT_EQ(assigned.GetUserLogFile().GetPath().ToUTF8String(), "u");
    EXPECT_EQ(assigned.GetInternalLogFile().GetPath().ToUTF8String(), "i");
    // GetLogMutex returns the same address on every call.
    EXPECT_EQ(GetLogMutex(), GetLogMutex());
}

}  // namespace
