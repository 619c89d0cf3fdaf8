#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipmi_fixture.h"
#include "open_watch.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace ipmi_test {
namespace {

using kp::test::read_file;
using kp::test::write_file;

using IpmiConfig = IpmiTest;

// The library's own log so far; empty before its first line.
std::string internal_log() {
    return kp::test::file_exists("kvtipmi_internal.log") ? read_file("kvtipmi_internal.log") : "";
}

// What GetConfigInt gives for `key` from a freshly read `file`; nullopt when it fails.
std::optional<int> read_key(const std::string& file, const char* key) {
    ResetKVTIPMIConfigForTesting();
    write_config(file);
    int value = -12345;
    if (!GetKVTIPMIConfig().GetConfigInt(KVTString(key), value)) {
        EXPECT_EQ(value, -12345) << "a failed read must leave the output alone";
        return std::nullopt;
    }
    return value;
}

TEST_F(IpmiConfig, ValuesAreReadLikeStrtol) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"7", 7}, {" 7", 7}, {"\n\t7\n", 7}, {"7x", 7}, {"x", 0}, {"", 0},
                 {"-3", -3}, {"+12", 12}, {"0x10", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_key(config_with(std::string("<RetryCount>") + c.text + "</RetryCount>"),
                           "RetryCount"),
                  c.value);
    }
}

TEST_F(IpmiConfig, TheTwoDefaultLevelsAndTheFirstKeyDecide) {
    const struct {
        const char* name;
        std::string file;
        std::optional<int> retry_count;
    } cases[] = {
        {"plain", config_with("<RetryCount>3</RetryCount>"), 3},
        {"first child without name",
         "<C><Other/><D name=\"Default\"><S name=\"Default\"><RetryCount>4</RetryCount></S></D></C>",
         4},
        {"first outer match wins",
         "<C><D name=\"Default\"><S name=\"X\"/></D><D name=\"Default\"><S name=\"Default\">"
         "<RetryCount>4</RetryCount></S></D></C>",
         std::nullopt},
        {"lower-case default",
         "<C><D name=\"default\"><S name=\"Default\"><RetryCount>4</RetryCount></S></D></C>",
         std::nullopt},
        {"one level only", "<C><S name=\"Default\"><RetryCount>4</RetryCount></S></C>",
         std::nullopt},
        {"name with a trailing blank",
         "<C><D name=\"Default \"><S name=\"Default\"><RetryCount>4</RetryCount></S></D></C>",
         std::nullopt},
        {"key twice", config_with("<RetryCount>2</RetryCount><RetryCount>9</RetryCount>"), 2},
        {"key names are case-sensitive", config_with("<retrycount>2</retrycount>"), std::nullopt},
        {"key missing", config_with("<RetryInterval>2</RetryInterval>"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_key(c.file, "RetryCount"), c.retry_count);
    }
}

TEST_F(IpmiConfig, AFailedReadIsTriedAgainAndASuccessfulOneIsFinal) {
    KVTIPMIXMLConfig& config = GetKVTIPMIConfig();
    EXPECT_FALSE(config.Initialize());
    write_config("<Config><Device name=\"Default\">");
    EXPECT_FALSE(config.Initialize());
    write_config(config_with("<RetryCount>3</RetryCount>"));
    EXPECT_TRUE(config.Initialize());
    write_config(config_with("<RetryCount>8</RetryCount>"));
    int value = 0;
    ASSERT_TRUE(config.GetConfigInt(KVTString("RetryCount"), value));
    EXPECT_EQ(value, 3);
    // A freed document is read again, not used through its cached element.
    EXPECT_TRUE(config.FreeDocument());
    ASSERT_TRUE(config.GetConfigInt(KVTString("RetryCount"), value));
    EXPECT_EQ(value, 8);
}

// The error goes to the log as one line, where the text broke: never the file's content,
// which libxml2's own handler would print (a file planted under the name may be anyone's).
TEST_F(IpmiConfig, MalformedFileLeavesTheDefaultsAndSaysSo) {
    write_file("kobdebuglog", "");
    write_config("<Config><Device name=\"Default\"><Settings name=\"Default\">\n"
                 "root:secret-hash:19000:0:99999:7:::\n<");
    kp::test::TempDir scratch;
    kp::test::StderrCapture err(scratch / "stderr.txt");
    EXPECT_EQ(settings_in_use().RetryCount, 5);
    EXPECT_EQ(err.text(), "");
    const std::string internal = read_file("kvtipmi_internal.log");
    EXPECT_NE(internal.find("Parse unsuccessful (line 3, column 2)"), std::string::npos) << internal;
    EXPECT_EQ(internal.find("secret"), std::string::npos);
    EXPECT_NE(internal.find("Config couldn't be initialized from configuration file"),
              std::string::npos);
}

// Only a regular file is read: a FIFO must not stall the run (it holds the single-instance lock
// meanwhile) and a link is never followed, not even to look: its target could be a device that
// acts on being opened (a watchdog) or a FIFO whose waiting writer an open releases.
TEST_F(IpmiConfig, OnlyARegularFileIsRead) {
    write_file("kobdebuglog", "");
    kp::test::TempDir elsewhere;
    write_file(elsewhere / "good.xml", config_with("<RetryCount>3</RetryCount>"));
    ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
    std::optional<kp::test::BlockedFifoWriter> writer;
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* logged;  // the line that says why the defaults stay
    } cases[] = {
        {"nothing", [] {}, "KVTIPMIXMLConfig::Initialize() - File Not Found"},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo("KVTIPMIConfig.xml", 0600), 0); },
         "File not read: it is not a regular file"},
        {"a link to a good file",
         [&] { std::filesystem::create_symlink(elsewhere / "good.xml", "KVTIPMIConfig.xml"); },
         "File not read: it is a symbolic link"},
        {"a link to a FIFO whose writer waits",
         [&] {
             writer.emplace(elsewhere / "fifo");
             std::filesystem::create_symlink(elsewhere / "fifo", "KVTIPMIConfig.xml");
         },
         "File not read: it is a symbolic link"},
        {"a link to nothing",
         [&] { std::filesystem::create_symlink(elsewhere / "missing", "KVTIPMIConfig.xml"); },
         "File not read: it is a symbolic link"},
        {"a folder", [] { std::filesystem::create_directory("KVTIPMIConfig.xml"); },
         "File not read: it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetKVTIPMIConfigForTesting();
        std::filesystem::remove("KVTIPMIConfig.xml");
        c.plant();
        const size_t logged_before = internal_log().size();
        kp::test::OpenWatch opens(elsewhere.str());
        EXPECT_EQ(settings_in_use().RetryCount, 5);  // 3 had the link been followed
        // Every session start looks again; none may reach what a link names.
        EXPECT_EQ(settings_in_use().RetryCount, 5);
        EXPECT_EQ(opens.opened(), std::vector<std::string>{});
        if (writer) {
            EXPECT_TRUE(writer->still_blocked());
        }
        writer.reset();
        const std::string log = internal_log().substr(logged_before);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("File exist") == std::string::npos,
                  std::string(c.what) == "nothing") << log;
    }
    std::filesystem::remove("KVTIPMIConfig.xml");
}

// Both are used as unsigned counts, where a negative value would in effect never end.
TEST_F(IpmiConfig, NegativeRetryValuesCountAsAbsent) {
    write_config(config_with("<RetryCount>-1</RetryCount><RetryInterval>-5</RetryInterval>"
                             "<PollingCount>-2</PollingCount><PollingInterval>7</PollingInterval>"));
    const IPMISessionSettings s = settings_in_use();
    EXPECT_EQ(s.RetryCount, 5);
    EXPECT_EQ(s.RetryInterval, 50);
    EXPECT_EQ(s.PollingCount, -2);
    EXPECT_EQ(s.PollingInterval, 7);
}

TEST_F(IpmiConfig, AFileThatAppearsLaterReachesTheNextSession) {
    bmc_.script({0x30, 0xBD}, {SimBmc::Reply::code(0xC0)});
    KVTIPMIInterfaceImpl facade;
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    write_config(config_with("<RetryCount>2</RetryCount>"));
    IPMIRequestRecord record = make_record({0x30, 0xBD});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    EXPECT_EQ(bmc_.sent().size(), 5u);

    facade.Release();
    ASSERT_EQ(facade.Initialize(nullptr), 0u);
    record = make_record({0x30, 0xBD});
    ASSERT_EQ(facade.IPMIRequest(&record), 0u);
    EXPECT_EQ(bmc_.sent().size(), 7u);
}

}  // namespace
}  // namespace ipmi_test
