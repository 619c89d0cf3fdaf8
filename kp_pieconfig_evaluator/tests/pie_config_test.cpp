// Reading PIEConfig.xml from a folder: the realistic document, the second reading, failures.
#include "pie_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files.h"
#include "pie_config_fixture.h"
#include "temp_dir.h"

namespace kp {
namespace {

using test::realistic_pie_config;
using test::realistic_pie_config_record;

// The UTF-8 encoding of U+FEFF, the byte-order mark.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Each write replaces PIEConfig.xml in a fresh temporary folder, so the cases in one test can
// reuse it.
class PieConfigFileTest : public ::testing::Test {
protected:
    void write(std::string_view bytes) { test::write_file(dir_ / "PIEConfig.xml", bytes); }
    test::TempDir dir_;
};

TEST_F(PieConfigFileTest, ReadsTheRealisticDocument) {
    write(realistic_pie_config());
    EXPECT_EQ(parse_pie_config(dir_.str()), realistic_pie_config_record());
}

TEST_F(PieConfigFileTest, ByteOrderMarksGiveTheSameRecord) {
    const std::string body = realistic_pie_config();
    // One mark at the start, two marks at the start, and a mark between the XML declaration and
    // the root.
    const std::string cases[] = {
        std::string(kBom) + body,
        // A second mark makes the first reading fail; the second reading drops both.
        std::string(kBom) + std::string(kBom) + body,
        std::string(kBom) + body.substr(0, body.find("<PIEConfig")) + std::string(kBom) +
            body.substr(body.find("<PIEConfig")),
    };
    for (const auto& document : cases) {
        write(document);
        EXPECT_EQ(parse_pie_config(dir_.str()), realistic_pie_config_record());
    }
}

TEST_F(PieConfigFileTest, SecondReadingRemovesFeffInsideText) {
    // The doubled mark makes the first reading fail, and the second reading also strips the U+FEFF
    // inside the OperatingSystem text.
    write(std::string(kBom) + std::string(kBom) +
          "<PIEConfig><Runtime><OperatingSystem>l\xEF\xBB\xBFx</OperatingSystem></Runtime>"
          "</PIEConfig>");
    auto config = parse_pie_config(dir_.str());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->operating_system, "lx");
}

TEST_F(PieConfigFileTest, FolderWithTrailingSlashOrRelativePathReads) {
    write(realistic_pie_config());
    EXPECT_EQ(parse_pie_config(dir_.str() + "/"), realistic_pie_config_record());
    // Changes into the folder so that "." and "./" resolve to it.
    test::ScopedChdir in_folder(dir_.path());
    EXPECT_EQ(parse_pie_config("."), realistic_pie_config_record());
    EXPECT_EQ(parse_pie_config("./"), realistic_pie_config_record());
}

TEST_F(PieConfigFileTest, UnreadableDocumentsFail) {
    const std::string body = realistic_pie_config();
    // Each case must be refused: empty or blank files, a truncated or malformed document, two
    // roots, invalid UTF-8, UTF-16 in either byte order, a bare Command or Output, and a malformed
    // document after a mark.
    const std::pair<std::string, std::string> cases[] = {
        {"empty file", ""},
        {"blanks only", " \n"},
        {"truncated after content", body.substr(0, body.find("</Plugins>"))},
        {"mismatched end tag", "<PIEConfig><CopyRequired>0</Copy></PIEConfig>"},
        {"two roots", "<PIEConfig/><PIEConfig/>"},
        {"not UTF-8 in the second reading",
         "<PIEConfig><OperatingSystem>l\xFFx</OperatingSystem></PIEConfig>"},
        {"UTF-16 little-endian", test::utf16_bytes(body, test::ByteOrder::Little)},
        {"UTF-16 big-endian without mark", test::utf16_bytes(body, test::ByteOrder::Big, false)},
        {"bare Command", "<Command>x</Command>"},
        {"bare Output", "<Output>x.xml</Output>"},
        {"malformed after a mark", std::string(kBom) + "<PIEConfig><Plugin></PIEConfig>"},
    };
    for (const auto& [what, document] : cases) {
        write(document);
        EXPECT_EQ(parse_pie_config(dir_.str()), std::nullopt) << what;
    }
}

TEST_F(PieConfigFileTest, MissingFileFailsWithTheOpenError) {
    EXPECT_EQ(parse_pie_config(dir_.str()), std::nullopt);
    // The open error is kept as an errno value, and reading an unopened file gives nullopt.
    PieConfigFile file = open_pie_config(dir_.str());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error(), ENOENT);
    EXPECT_EQ(file.read_all(), std::nullopt);
    EXPECT_EQ(parse_pie_config(dir_ / "no-such-folder"), std::nullopt);
}

TEST_F(PieConfigFileTest, NonRegularFilesFailWithoutBlocking) {
    // A directory named PIEConfig.xml and, below, a FIFO of that name must both be refused;
    // opening the FIFO for reading without a writer would otherwise make the test hang.
    ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "folder/PIEConfig.xml").c_str(), 0755), 0);
    EXPECT_EQ(parse_pie_config(dir_ / "folder"), std::nullopt);

    ASSERT_EQ(mkdir((dir_ / "fifo").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo/PIEConfig.xml").c_str(), 0644), 0);
    EXPECT_EQ(parse_pie_config(dir_ / "fifo"), std::nullopt);
}

TEST_F(PieConfigFileTest, FollowsALinkToARegularFile) {
    test::write_file(dir_ / "real.xml", realistic_pie_config());
    // The link target is relative, so it resolves inside the folder that holds the link.
    ASSERT_EQ(symlink("real.xml", (dir_ / "PIEConfig.xml").c_str()), 0);
    EXPECT_EQ(parse_pie_config(dir_.str()), realistic_pie_config_record());
}

TEST_F(PieConfigFileTest, FileLargerThanTheCapFails) {
    std::string document = realistic_pie_config();
    write(document);
    // truncate extends the file with zero bytes to one byte past the cap, so the size alone must
    // make the read fail.
    ASSERT_EQ(
        truncate((dir_ / "PIEConfig.xml").c_str(), static_cast<off_t>(kMaxPieConfigBytes + 1)), 0);
    EXPECT_EQ(parse_pie_config(dir_.str()), std::nullopt);
}

TEST(PieConfigText, MinimalDocumentGivesTheReadingDefaults) {
    // A default PIEConfig has every flag false, but reading a minimal document yields
    // copy_required true.
    PIEConfig empty;
    EXPECT_FALSE(empty.copy_required);
    EXPECT_FALSE(empty.reboot_required);
    EXPECT_FALSE(empty.redfish_rollback_required);
    auto minimal = parse_pie_config_text("<PIEConfig/>");
    ASSERT_TRUE(minimal.has_value());
    PIEConfig expected;
    expected.copy_required = true;
    EXPECT_EQ(*minimal, expected);
}

}  // namespace
}  // namespace kp
