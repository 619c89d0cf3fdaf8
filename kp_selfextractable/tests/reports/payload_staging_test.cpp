// Payload staging in a scratch work folder: what lands in payload_files and where the files go
// on servers before and of the 17th generation.
#include "payload_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

namespace fs = std::filesystem;
using Set = std::set<std::string>;

// Runs each test with the current folder inside a fresh work folder, with payload/F at mode 0750
// and payload/d/G ready to stage.
class Staging : public ::testing::Test {
public:
    Staging() {
        controller.no_controller();
        record.work_folder = work.str();
        file("payload/F", "firmware", 0750);
        file("payload/d/G", "part");
    }
    // Creates parent folders, writes the bytes and sets the mode, so a test can place a file at
    // any depth with a known mode.
    void file(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories(fs::path(work / relative).parent_path());
        kp::test::write_file(work / relative, bytes);
        ::chmod((work / relative).c_str(), mode);
    }
    bool exists(const std::string& relative) const {
        return kp::test::file_exists(work / relative);
    }
    // A set, so the order in which staging lists the files does not matter.
    Set listed() const { return Set(record.payload_files.begin(), record.payload_files.end()); }
    bool logged(const std::string& line) const {
        for (const std::string& entry : logger.debug_entries())
            if (entry == line) return true;
        return false;
    }

    kp::test::TempDir work;
    // Declared after work because members are built in declaration order, and this one needs
    // work's path.
    kp::test::ScopedChdir cd{work.path()};
    kp::test::ScopedTestLogger logger;
    kp::test::FakeController controller;
    kp::SelfExtractableController record;
};

// A false return means staging did not fail. Without staging, the files stay in payload/ and are
// listed with that prefix.
TEST_F(Staging, WithoutStagingOnlyListsWithThePrefix) {
    EXPECT_FALSE(kp::stage_payload(record, false));
    EXPECT_EQ(listed(), (Set{"payload/F", "payload/d/G"}));
    EXPECT_TRUE(exists("payload/F"));
    EXPECT_FALSE(exists("F"));
}

// Before the 17th generation the files are moved up to the work folder and listed without the
// prefix, the payload folder is removed, and each file and subfolder moved is logged.
TEST_F(Staging, BeforeThe17thGenerationTheFilesMoveUp) {
    controller.is_17g(false);
    EXPECT_FALSE(kp::stage_payload(record, true));
    EXPECT_EQ(listed(), (Set{"F", "d/G"}));
    EXPECT_EQ(kp::test::read_file(work / "F"), "firmware");
    EXPECT_EQ(kp::test::read_file(work / "d/G"), "part");
    EXPECT_FALSE(exists("payload"));
    EXPECT_TRUE(logged("vector::F"));
    EXPECT_TRUE(logged("move_payload_dir() - Moving " + work.str() + "/payload/d"));
}

// On the 17th generation the copy overwrites the stale top-level F and keeps its mode 0750, and
// payload/ remains in place.
TEST_F(Staging, On17thGenerationTheFilesAreCopiedAndThePayloadStays) {
    controller.is_17g(true);
    file("F", "stale");
    EXPECT_FALSE(kp::stage_payload(record, true));
    EXPECT_EQ(listed(), (Set{"F", "d/G"}));
    EXPECT_EQ(kp::test::read_file(work / "F"), "firmware");
    struct stat st {};
    ASSERT_EQ(::stat((work / "F").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(kp::test::read_file(work / "d/G"), "part");
    EXPECT_TRUE(exists("payload/F"));
    EXPECT_TRUE(logged("System is 17G Copying the contents of the payload directory."));
}

// Both roads: a payload folder never merges into one the package extracted.
TEST_F(Staging, AFolderThatClashesFailsAndThePayloadStays) {
    struct Road {
        bool is_17g;
        const char* failure;
    };
    const Road roads[] = {{false, "Moving the contents of the payload directory failed."},
                          {true, "Copy the contents of the payload directory failed."}};
    file("d/mine", "extracted by the package");
    file("d/G", "the package's own");
    for (const Road& road : roads) {
        SCOPED_TRACE(road.is_17g ? "17th generation" : "before");
        controller.is_17g(road.is_17g);
        // The same record serves both roads, so the previous road's list is cleared.
        record.payload_files.clear();
        EXPECT_TRUE(kp::stage_payload(record, true));
        EXPECT_EQ(kp::test::read_file(work / "payload/d/G"), "part");  // nothing lost
        EXPECT_EQ(kp::test::read_file(work / "d/mine"), "extracted by the package");
        EXPECT_EQ(kp::test::read_file(work / "d/G"), "the package's own");
        EXPECT_TRUE(logged(road.failure));
        EXPECT_FALSE(logged("move_payload_dir() - Remove dir " + work.str() + "/payload"));
    }
}

// Both roads: a link in the payload arrives as the link it is, never as what it points to.
TEST_F(Staging, LinksAreListedAndStagedAsThemselves) {
    file("outside/secret", "not the payload's");
    for (const bool is_17g : {false, true}) {
        SCOPED_TRACE(is_17g ? "17th generation" : "before");
        // Removes what the previous road staged, so each road starts from the same payload.
        fs::remove_all(work / "d");
        fs::remove(work / "F");
        fs::remove(work / "link");
        file("payload/F", "firmware", 0750);
        file("payload/d/G", "part");
        fs::create_directory_symlink(".", work / "payload/d/loop");
        fs::create_symlink(work / "outside/secret", work / "payload/link");
        controller.is_17g(is_17g);
        record.payload_files.clear();
        EXPECT_FALSE(kp::stage_payload(record, true));
        EXPECT_EQ(listed(), (Set{"F", "d/G", "d/loop", "link"}));
        EXPECT_EQ(fs::read_symlink(work / "d/loop"), ".");
        EXPECT_EQ(fs::read_symlink(work / "link"), work / "outside/secret");
    }
}

// With no payload folder, listing only empties the earlier list and the copy has nothing to do, so
// both return false. The move reports failure and logs that it could not read the folder.
TEST_F(Staging, AMissingPayloadFolderFailsOnlyAMove) {
    fs::remove_all(work / "payload");
    record.payload_files = {"earlier"};
    EXPECT_FALSE(kp::stage_payload(record, false));
    EXPECT_TRUE(record.payload_files.empty());
    controller.is_17g(true);
    EXPECT_FALSE(kp::stage_payload(record, true));  // nothing to copy
    controller.is_17g(false);
    EXPECT_TRUE(kp::stage_payload(record, true));
    EXPECT_TRUE(logged("move_payload_dir() - Failed to read the subdir content"));
}

}  // namespace
