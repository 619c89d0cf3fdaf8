/*
 * Tests the Logger class directly by building instances over a temporary log root with a fixed
 * clock and pid 42, starting them with the same two calls init_logger makes. The tests cover how
 * file names derive from the executable, the headers, the 500000-byte append limit, file modes,
 * refusal of symbolic links, the extra log's absolute path, and what each kind of write appends.
 * LoggerWrites records each log's size right after a fresh start, so added() returns only the
 * bytes one case wrote. The last tests reach a ScopedTestLogger through the free functions.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

namespace fs = std::filesystem;
using kp::test::file_exists;
using kp::test::read_file;
using kp::test::write_file;

// The 68-character '=' rule that closes the log headers and frames the debug banner.
const std::string kRule68 = std::string(68, '=');

// The fixed clock in config() lets this be compared byte for byte. Each command-line word is
// followed by one blank, the last one too.
std::string header(const std::string& package_name, const std::string& commands) {
    return "<< PACKAGE LOG (" + package_name + ") >>\n" +
           "===============> Update Package application started <===============\n\n" +
           "Commands:  " + commands + "\n\nDate:      2025-05-12 06:17:28\n\n" + kRule68 + "\n\n";
}

std::string content_or_none(const std::string& path) {
    return file_exists(path) ? read_file(path) : "<none>";
}

class LoggerTest : public testing::Test {
protected:
    // Each test gets log/ and log/support/ ready. Several tests count the entries of these
    // folders, so nothing else is put there.
    void SetUp() override { fs::create_directories(log_dir + "support"); }

    // pid 42 shows up in the debug log's name, and the fixed clock shows up in every header.
    kp::LoggerConfig config(const std::string& exe = "/opt/pkg/Pkg_A00.BIN") const {
        kp::LoggerConfig c;
        c.log_root = log_dir;
        c.executable_path = exe;
        c.working_dir = "/start";
        c.pid = 42;
        c.clock = [] { return std::string("2025-05-12 06:17:28"); };
        return c;
    }

    // Builds the paths and then opens the files, the same order init_logger uses, but never
    // publishes the logger to the process.
    static std::unique_ptr<kp::Logger> start(kp::LoggerConfig c) {
        auto logger = std::make_unique<kp::Logger>(std::move(c));
        logger->build_log_paths();
        logger->open_log_files();
        return logger;
    }

    std::string main_log() const { return log_dir + "Pkg_A00.txt"; }
    std::string support_log() const { return log_dir + "support/Pkg_A00.log"; }
    // The debug name is the package name followed directly by the pid: "Pkg_A00" and 42 give
    // "Pkg_A0042_debug_log.txt".
    std::string debug_log() const { return log_dir + "support/Pkg_A0042_debug_log.txt"; }

    kp::test::TempDir root;
    // This is declared after root, so root already exists when log_dir is initialised from it.
    const std::string log_dir = root / "log/";
};

TEST_F(LoggerTest, LogFileNamesComeFromTheExecutableNameAndPid) {
    struct Case {
        const char* exe;
        const char* package;
    };
    // The expected names cut the file name at its first ".BIN", and the match is case-sensitive.
    // For example, "A.BINx.BIN" gives "A", "pkg.bin" is kept whole, and a name without ".BIN" is
    // kept as it is.
    const Case cases[] = {{"Pkg_A00.BIN", "Pkg_A00"},
                          {"Pkg.BIN.BIN", "Pkg"},
                          {"tool", "tool"},
                          {"pkg.bin", "pkg.bin"},
                          {"A.BINx.BIN", "A"}};
    for (const Case& c : cases) {
        auto logger = start(config(std::string("/opt/pkg/") + c.exe));
        const std::string pkg = c.package;
        // The file name keeps its whole base name, suffix included.
        EXPECT_EQ(logger->package_file_name(), c.exe);
        EXPECT_EQ(logger->package_name(), pkg);
        EXPECT_EQ(logger->support_log_dir(), log_dir + "support/");
        EXPECT_EQ(logger->main_log_path(), log_dir + pkg + ".txt");
        EXPECT_EQ(logger->support_log_path(), log_dir + "support/" + pkg + ".log");
        EXPECT_EQ(logger->debug_log_path(), log_dir + "support/" + pkg + "42_debug_log.txt");
        for (const std::string& path :
             {logger->main_log_path(), logger->support_log_path(), logger->debug_log_path()})
            EXPECT_TRUE(file_exists(path)) << path;
    }
}

TEST_F(LoggerTest, UnusableExecutableNamePreparesNothingAndLosesEveryWrite) {
    // An empty path, a path ending in '/', and a name that is not valid UTF-8 all leave the
    // package name empty. Every write is then lost, but current_dir still comes from the config.
    for (const char* exe : {"", "/opt/pkg/", "/opt/pkg/bad\xff.BIN"}) {
        auto logger = start(config(exe));
        logger->log_to("lost", kp::LogTarget::All);
        logger->log_update_result(0);
        EXPECT_EQ(logger->package_name(), "");
        EXPECT_EQ(logger->main_log_path(), "");
        EXPECT_EQ(logger->current_dir(), "/start");
        EXPECT_TRUE(fs::is_empty(log_dir + "support")) << exe;
        // The only entry is the support folder that SetUp made, so no log file was created.
        EXPECT_EQ(std::distance(fs::directory_iterator(log_dir), fs::directory_iterator()), 1)
            << exe;
    }
}

TEST_F(LoggerTest, HeadersCarryTheCommandLineExactly) {
    // A byte that is not valid UTF-8 in an argument appears in the header as the UTF-8 replacement
    // character.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "/opt/pkg/Pkg_A00.BIN "},
        {{"-q", "-r"}, "/opt/pkg/Pkg_A00.BIN -q -r "},
        {{"bad\xff"}, "/opt/pkg/Pkg_A00.BIN bad\xef\xbf\xbd "},
    };
    for (const auto& [arguments, commands] : cases) {
        // Each case starts from missing logs, so its header starts a new file instead of being
        // appended under the size limit.
        fs::remove_all(log_dir + "support");
        fs::remove(main_log());
        fs::create_directory(log_dir + "support");
        kp::LoggerConfig c = config();
        c.arguments = arguments;
        // The returned logger is destroyed at once; only the files it prepared are checked.
        start(std::move(c));
        EXPECT_EQ(content_or_none(main_log()), header("Pkg_A00", commands));
        EXPECT_EQ(content_or_none(support_log()), header("Pkg_A00", commands));
    }
    // The debug log is removed with support/ in each round, so this is the last round's banner. It
    // holds the path and the date but no command line.
    EXPECT_EQ(content_or_none(debug_log()),
              "\n\n" + kRule68 + "\n\n" + debug_log() +
                  " Starts here \nDate:      2025-05-12 06:17:28\n\n" + kRule68 + "\n\n");
}

TEST_F(LoggerTest, LogsUpToTheLimitAreAppendedLongerOnesStartAnew) {
    struct Case {
        const char* name;
        long long size;  // -1: no file yet
        bool kept;
    };
    // The limit is inclusive: a log of exactly 500000 bytes is appended to, and one byte more
    // makes it start anew with only the header.
    const Case cases[] = {{"no file", -1, false},
                          {"empty", 0, true},
                          {"at the limit", 500000, true},
                          {"one byte over", 500001, false}};
    for (bool main : {true, false}) {
        for (const Case& c : cases) {
            const std::string path = main ? main_log() : support_log();
            fs::remove(main_log());
            fs::remove(support_log());
            // A size of -1 writes no file, so the logger must create the log itself.
            const std::string old = c.size < 0 ? "" : std::string(static_cast<size_t>(c.size), 'x');
            if (c.size >= 0) write_file(path, old);
            start(config());
            EXPECT_EQ(content_or_none(path),
                      (c.kept ? old : "") + header("Pkg_A00", "/opt/pkg/Pkg_A00.BIN "))
                << c.name << (main ? " main" : " support");
        }
    }
}

TEST_F(LoggerTest, CreatedLogsHaveMode0666LessTheUmask) {
    // The mode requested is 0666 and umask 027 clears those bits, leaving 0640. The previous mask
    // is restored right after start so later tests are unaffected.
    mode_t previous = ::umask(027);
    start(config());
    ::umask(previous);
    for (const std::string& path : {main_log(), support_log(), debug_log()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
    }
}

// Logs are prepared in the order support, main, debug. A link at one path leaves its target
// untouched, and no log later in that order is prepared either.
TEST_F(LoggerTest, ASymbolicLinkAtALogPathIsNeverFollowedAndStopsTheLaterLogs) {
    struct Case {
        const char* name;
        int link_at;  // 0 support, 1 main, 2 debug
        bool dangling;
        bool support, main, debug;  // prepared afterwards
    };
    const Case cases[] = {{"support", 0, false, false, false, false},
                          {"support, dangling", 0, true, false, false, false},
                          {"main", 1, false, true, false, false},
                          {"debug", 2, false, true, true, false},
                          {"debug, dangling", 2, true, true, true, false}};
    for (const Case& c : cases) {
        kp::test::TempDir other;
        const std::string victim = other / "victim";
        // At 600000 bytes the target is over the 500000 limit, so following the link would have
        // emptied it.
        if (!c.dangling) write_file(victim, std::string(600000, 's'));
        fs::remove_all(log_dir + "support");
        fs::remove(main_log());
        fs::create_directory(log_dir + "support");
        const std::string paths[] = {support_log(), main_log(), debug_log()};
        // The link replaces the real log, which was removed just above; in the dangling cases its
        // target does not exist.
        fs::create_symlink(victim, paths[c.link_at]);

        auto logger = start(config());
        logger->log_to("entry", kp::LogTarget::All);

        // The link itself is neither replaced nor removed.
        EXPECT_TRUE(fs::is_symlink(paths[c.link_at])) << c.name;
        EXPECT_EQ(content_or_none(victim), c.dangling ? "<none>" : std::string(600000, 's'))
            << c.name;
        const bool prepared[] = {c.support, c.main, c.debug};
        for (int i = 0; i < 3; ++i) {
            if (i == c.link_at) continue;
            EXPECT_EQ(file_exists(paths[i]), prepared[i]) << c.name << " log " << i;
        }
    }
}

// An empty given path falls back to unicode.txt or ascii_log.txt. "sub/../named.txt" is resolved
// against the starting directory, and writes after a chdir still reach that file.
TEST_F(LoggerTest, ExtraLogIsPreparedByAbsolutePathAndStillReachedAfterChdir) {
    struct Case {
        bool enabled;
        kp::ExtraLogKind kind;
        const char* given;
        const char* file;  // nullptr: no extra log
    };
    const Case cases[] = {{true, kp::ExtraLogKind::Unicode, "", "unicode.txt"},
                          {true, kp::ExtraLogKind::Ascii, "", "ascii_log.txt"},
                          {true, kp::ExtraLogKind::Ascii, "sub/../named.txt", "named.txt"},
                          {false, kp::ExtraLogKind::Unicode, "", nullptr},
                          {true, kp::ExtraLogKind::None, "x.txt", nullptr}};
    for (const Case& c : cases) {
        kp::test::TempDir start_dir, elsewhere;
        // sub/ must exist so that "sub/.." resolves.
        fs::create_directory(start_dir / "sub");
        fs::remove(main_log());
        std::unique_ptr<kp::Logger> logger;
        {
            // The working directory is start_dir only while the logger starts; leaving the block
            // restores it.
            kp::test::ScopedChdir in_start(start_dir.path());
            kp::LoggerConfig cfg = config();
            cfg.extra_log_enabled = c.enabled;
            cfg.extra_log_kind = c.kind;
            cfg.extra_log_path = c.given;
            logger = start(std::move(cfg));
        }
        // From here on a relative path would land in elsewhere, which must stay empty.
        kp::test::ScopedChdir moved(elsewhere.path());
        logger->log_main("hello");
        // The stored path is expected in canonical form, so the expectation is resolved the same
        // way.
        const std::string extra =
            c.file ? fs::canonical(start_dir.path()).string() + "/" + c.file : "";
        // For the None case the read value is not checked, since no extra log exists.
        const std::string stored = c.kind == kp::ExtraLogKind::Ascii ? logger->ascii_log_path()
                                                                     : logger->unicode_log_path();
        if (c.file) {
            EXPECT_EQ(stored, extra);
        }
        // The extra log receives the same bytes as the main log, header included.
        const std::string expected = header("Pkg_A00", "/opt/pkg/Pkg_A00.BIN ") + "hello\n\n";
        EXPECT_EQ(read_file(main_log()), expected);
        if (c.file) {
            EXPECT_EQ(content_or_none(extra), expected) << c.file;
        }
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        const auto entries =
            std::distance(fs::directory_iterator(start_dir.path()), fs::directory_iterator());
        // With an extra log, start_dir holds sub/ and the log; without one, it holds only sub/.
        EXPECT_EQ(entries, c.file ? 2 : 1) << "only sub/ and the extra log";
    }
}

class LoggerWrites : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        restart();
    }

    // A fresh logger over the same files, so that each case of a table sees only its own writes.
    void restart() {
        logger = start(config());
        sizes.clear();
        for (const std::string& path : {main_log(), support_log(), debug_log()})
            sizes.push_back(read_file(path).size());
    }

    // What each log gained since SetUp: main, support, debug.
    std::vector<std::string> added() const {
        std::vector<std::string> out;
        size_t i = 0;
        for (const std::string& path : {main_log(), support_log(), debug_log()})
            out.push_back(read_file(path).substr(sizes[i++]));
        return out;
    }

    std::unique_ptr<kp::Logger> logger;
    std::vector<size_t> sizes;
};

TEST_F(LoggerWrites, LogToWritesTheTargetsLogs) {
    // Each entry ends with a blank line. The marker is put only on the support log's copy.
    const std::string plain = "msg\n\n", marked = "<< PACKAGE LOG >>msg\n\n";
    struct Case {
        kp::LogTarget target;
        std::vector<std::string> added;  // main, support, debug
    };
    // All writes the marked form to support. The value 8, outside the listed targets, writes
    // nothing.
    const Case cases[] = {
        {kp::LogTarget::Debug, {"", "", plain}},
        {kp::LogTarget::Support, {"", plain, ""}},
        {kp::LogTarget::SupportMarked, {"", marked, ""}},
        {kp::LogTarget::Main, {plain, "", ""}},
        {kp::LogTarget::All, {plain, marked, plain}},
        {kp::LogTarget::MainSupport, {plain, plain, ""}},
        {kp::LogTarget::MainSupportMarked, {plain, marked, ""}},
        {kp::LogTarget::MainDebug, {plain, "", plain}},
        {static_cast<kp::LogTarget>(8), {"", "", ""}},
    };
    for (const Case& c : cases) {
        restart();
        logger->log_to("msg", c.target);
        EXPECT_EQ(added(), c.added) << static_cast<int>(c.target);
    }
}

TEST_F(LoggerWrites, UpdateResultBlockPerCode) {
    // The block is wrapped in this header and the closing rule even when its body is empty, as for
    // codes 7 and 200.
    const std::string head =
        std::string(30, '=') + "> Update Result <" + std::string(26, '=') + "\n\n\n\n";
    const std::string close = "\n\n" + std::string(73, '=') + "\n\n";
    const std::string full_row =
        "Device: NIC\n\nApplication: Firmware\n\nPrevious version: 1.0\n\nNew version: 2.0\n\n";
    const std::string short_row = "Device: Disk\n\nApplication: Drive\n\nNew version: 3.1\n\n";
    const kp::UpdateResultEntry nic{"NIC", "Firmware", "2.0", "1.0"};
    // Its empty previous version drops the "Previous version" line from its row.
    const kp::UpdateResultEntry disk{"Disk", "Drive", "3.1", ""};
    struct Case {
        uint8_t code;
        std::vector<kp::UpdateResultEntry> rows;
        std::string body;  // between the header and the closing rule, both logs
    };
    // Codes 0, 2 and 19 list the rows, while code 1 shows none even though it is given two.
    const Case cases[] = {
        {0, {nic}, "Update complete\n\n" + full_row},
        {1, {nic, disk}, "Update was not applied\n\n"},
        {7, {nic}, ""},
        {2, {nic, disk}, "Update ready to be applied at reboot\n\n" + full_row + short_row},
        {16, {}, "Update ready to be applied at container power cycle.\n\n"},
        {19,
         {disk},
         "The operation is successful. However, the Virtual AC Power Cycle Reset Request staging "
         "has failed. Initiate AC cycle for updates to take effect\n\n" +
             short_row},
        {200, {nic}, ""},
    };
    for (const Case& c : cases) {
        restart();
        logger->set_update_result_entries(c.rows);
        logger->log_update_result(c.code);
        // The block goes to main and, marked, to support; the debug log gets nothing.
        EXPECT_EQ(added(),
                  (std::vector<std::string>{head + c.body + close,
                                            "<< PACKAGE LOG >>" + head + c.body + close, ""}))
            << int(c.code);
    }
}

// Copies a file into the debug log only when it is a regular file whose whole content is valid
// UTF-8. Otherwise nothing at all is written, the banner included.
TEST_F(LoggerWrites, FileContentGoesToTheDebugLogOnlyWhenItIsUtf8Text) {
    kp::test::TempDir work;
    write_file(work / "plugin.log", "line one\ncaf\xc3\xa9\n");
    write_file(work / "binary.log", "ok\xff");
    // Larger than one piece of the copy, with a character across the boundary between pieces;
    // the other file goes wrong only far behind its start.
    const std::string large = std::string(65535, 'a') + "\xc3\xa9" + std::string(70000, 'b');
    write_file(work / "large.log", large);
    write_file(work / "late_binary.log", large + "\xc3");
    fs::create_directory(work / "folder.log");
    // This case passes only if log_file_content returns even though nobody writes to the pipe.
    ASSERT_EQ(::mkfifo((work / "pipe.log").c_str(), 0600), 0);
    // The banner frames the path between two of these rules, and the content follows with "\n\n"
    // appended.
    const std::string rule = "\n\n" + kRule68 + "\n\n\n\n";
    const std::pair<std::string, std::string> cases[] = {
        {"plugin.log",
         rule + work / "plugin.log" + " Starts here\n\n" + rule + "line one\ncaf\xc3\xa9\n\n\n"},
        {"large.log", rule + work / "large.log" + " Starts here\n\n" + rule + large + "\n\n"},
        {"late_binary.log", ""},
        {"binary.log", ""},
        {"missing.log", ""},
        {"folder.log", ""},
        {"pipe.log", ""},
    };
    for (const auto& [name, debug_added] : cases) {
        restart();
        logger->log_file_content(work / name);
        EXPECT_EQ(added(), (std::vector<std::string>{"", "", debug_added})) << name;
    }
}

// Writing a message in pieces must append the same bytes as writing it whole. This holds for no
// pieces, empty pieces, one 200000-byte piece and 3000 pieces of 36 bytes.
TEST_F(LoggerWrites, AnEntryHandedOverInPiecesIsTheEntryOfTheWholeMessage) {
    const std::string big(200000, 'x');
    const std::vector<std::vector<std::string>> messages = {
        {},
        {"msg"},
        {"", "a", "", "b\n\n", "c"},
        {big, "tail"},
        std::vector<std::string>(3000, "0123456789abcdefghijklmnopqrstuvwxyz"),
    };
    for (const std::vector<std::string>& pieces : messages) {
        std::string whole;
        for (const std::string& piece : pieces) whole += piece;
        // Hands over the pieces in order and stops as soon as consume returns false.
        const kp::MessagePieces message = [&](const kp::PieceConsumer& consume) {
            for (const std::string& piece : pieces)
                if (!consume(piece)) return;
        };
        restart();
        logger->log_debug_pieces(message);
        logger->log_support_pieces(message, true);
        logger->log_support_pieces(message, false);
        const std::vector<std::string> got = added();
        restart();
        logger->log_debug(whole);
        logger->log_support(whole, true);
        logger->log_support(whole, false);
        // Both rounds start from a fresh logger, so equal additions mean equal entries.
        EXPECT_TRUE(got == added()) << whole.size();
    }
}

// A log deleted after start is not recreated by later writes, while the remaining support log
// still receives its entry.
TEST_F(LoggerWrites, AWriteNeverCreatesALogFile) {
    fs::remove(main_log());
    fs::remove(debug_log());
    logger->log_to("entry", kp::LogTarget::All);
    logger->log_debug_pieces([](const kp::PieceConsumer& consume) { consume("pieces"); });
    EXPECT_FALSE(file_exists(main_log()));
    EXPECT_FALSE(file_exists(debug_log()));
    EXPECT_EQ(read_file(support_log()).substr(sizes[1]), "<< PACKAGE LOG >>entry\n\n");
}

// Checks only the format YYYY-MM-DD HH:MM:SS, not the time.
TEST(CurrentTimestamp, IsLocalDateAndTime) {
    EXPECT_TRUE(
        std::regex_match(kp::current_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace

namespace {

TEST(ScopedTestLogger, StandsInForTheProcessLoggerAndGivesItBack) {
    // This test process never calls init_logger, so the process logger is null before the scope
    // and again after it.
    EXPECT_EQ(kp::LOGGER.get(), nullptr);
    {
        kp::test::ScopedTestLogger logs;
        EXPECT_EQ(kp::LOGGER.get(), &logs.logger());
        kp::log_debug("first");
        kp::log_debug("second");
        // The recorded entries keep the message text without the trailing blank line.
        EXPECT_EQ(logs.debug_entries(), (std::vector<std::string>{"first", "second"}));
    }
    EXPECT_EQ(kp::LOGGER.get(), nullptr);
}

TEST(RunWideValues, ReachTheProcessLoggerAndAreReadBackAtExit) {
    kp::test::ScopedTestLogger logs;
    kp::Logger& logger = logs.logger();
    using Read = std::string (kp::Logger::*)() const;
    const std::pair<void (*)(std::string_view), Read> texts[] = {
        {kp::append_update_xml_text, &kp::Logger::update_xml_text},
        {kp::append_inventory_xml_text, &kp::Logger::inventory_xml_text},
        {kp::append_package_xml_text, &kp::Logger::package_xml_text},
    };
    for (const auto& [append, read] : texts) {
        EXPECT_EQ((logger.*read)(), "");
        append("<a/>");
        append("<b/>");
        EXPECT_EQ((logger.*read)(), "<a/><b/>");
    }
    // Each document has its own text, so appending to one never changed another.
    for (const auto& [append, read] : texts) EXPECT_EQ((logger.*read)(), "<a/><b/>");
    // Of the documents the actions read only a start is kept (only whether there was any is
    // used); package.xml is logged whole at exit.
    const std::string long_text(kp::kRecordedDocumentBytes, 'd');
    for (const auto& [append, read] : texts) append(long_text);
    // Here "<a/><b/>" is 8 bytes, so update.xml and inventory.xml stop at kRecordedDocumentBytes
    // in total, while package.xml keeps every byte.
    EXPECT_EQ(logger.update_xml_text(), "<a/><b/>" + long_text.substr(8));
    EXPECT_EQ(logger.inventory_xml_text(), "<a/><b/>" + long_text.substr(8));
    EXPECT_EQ(logger.package_xml_text(), "<a/><b/>" + long_text);

    // It is true until keep_temp_logs is called.
    EXPECT_TRUE(logger.discard_temp_logs());
    kp::keep_temp_logs();
    EXPECT_FALSE(logger.discard_temp_logs());

    // The last value set wins.
    kp::set_temp_dir("/tmp/first");
    kp::set_temp_dir("/tmp/second");
    EXPECT_EQ(kp::get_temp_dir(), "/tmp/second");

    kp::set_update_result_entries(
        {{"NIC", "Firmware", "2.0", "1.0"}, {"Disk", "Drive", "3.1", ""}});
    kp::set_update_result_entries({{"Disk", "Drive", "3.1", ""}});
    const std::vector<kp::UpdateResultEntry> rows = logger.update_result_entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].device, "Disk");
}

}  // namespace
