// The rollback command: the package extracted into a new work folder and the payload's tool run
// on its payload files, without an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../rollback_documents.h"
#include "archive_fixture.h"
#include "fake_plugin.h"
#include "framework_rollback.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class RollbackCommand : public kp::test::ArchiveTest {
public:
    // Every command the fake platform runs is recorded as its argv in chmods and answers 0. A
    // successful rollback is expected to run exactly one, the recursive chmod on the work folder.
    RollbackCommand() {
        platform.on_run([this](const std::vector<std::string>& argv) {
            chmods.push_back(argv);
            return 0;
        });
    }

    // The fake plug-in's package with rollback support, the tool in l64/updaterollback and two
    // payload files.
    static kp::test::PackageBuilder package(std::string_view rollback = "true") {
        // Starts from the fake plug-in's package, swaps in a package description for "Network"
        // whose rollback flag is the given text, and adds the recording tool as an executable
        // (0755) at l64/updaterollback/UpdRollBack. No payload entries are added here, so cases
        // that need an empty or unusual payload build on this alone.
        kp::test::PackageBuilder p = kp::test::fake_plugin_package();
        p.package_xml(kp::test::rollback_package_xml("Network", rollback))
            .l64_file("updaterollback/UpdRollBack", std::string(kp::test::kRecordingTool), 0755);
        return p;
    }
    // Takes the builder by value and returns it, so package() and with_payload(package()) stay
    // independent builders. Adds the two payload files F1 and F2 that the success cases expect in
    // the tool's list.
    static kp::test::PackageBuilder with_payload(kp::test::PackageBuilder p) {
        p.payload_file("F1", "one").payload_file("F2", "two");
        return p;
    }

    // Runs the command with empty arguments from inside the empty start folder. left_in is read
    // while still inside the ScopedChdir, before its scope restores the folder. It therefore shows
    // where the command left the process: the work folder after a run that made one, start
    // otherwise.
    uint8_t run() {
        kp::test::ScopedChdir in(start.path());
        const uint8_t code = kp::get_is_update_rollback(kp::CmdArgs{});
        left_in = fs::current_path();
        return code;
    }
    // The work folders made under the fake /tmp.
    Lines work_folders() const {
        // Every entry under the fake /tmp counts as a work folder. A missing /tmp gives an empty
        // list rather than letting directory_iterator throw.
        Lines names;
        if (!fs::exists(root / "tmp")) return names;
        for (const auto& e : fs::directory_iterator(root / "tmp")) names.push_back(e.path());
        return names;
    }
    // Splits on line feeds and sorts, so a comparison does not depend on the order in which the
    // tool listed the files.
    static Lines sorted_lines(const std::string& text) {
        Lines lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Stays empty through every run; the second test checks that nothing is extracted next to the
    // caller.
    kp::test::TempDir start;
    fs::path left_in;
    std::vector<std::vector<std::string>> chmods;
    // Optional so a case can set ROLLBACK_EXIT through set_up, and the loop can drop it with
    // reset() before the next case.
    std::optional<kp::test::ScopedEnvVar> tool_exit;
};

// Before 17G the payload files are moved up, so the tool sees ./F1 and ./F2 and work/payload ends
// empty or absent. On 17G they stay, so the tool sees ./payload/F1 and ./payload/F2, and both
// remain below work/payload.
TEST_F(RollbackCommand, PreparesTheWorkFolderStagesAndRunsTheTool) {
    struct Case {
        const char* what;
        bool is_17g;
        Lines list;          // sorted
        Lines payload_left;  // sorted, below work/payload
    };
    const Case cases[] = {
        {"moved before 17G", false, {"./F1", "./F2"}, {}},
        {"left in place on 17G", true, {"./payload/F1", "./payload/F2"}, {"F1", "F2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by the loop, so the fake /tmp and the recorded commands are reset
        // before each case. Otherwise work_folders() would also count the previous case's folder.
        fs::remove_all(root / "tmp");
        fs::create_directory(root / "tmp");
        chmods.clear();
        controller.is_17g(c.is_17g);
        record(with_payload(package()));
        // A logger per case, so debug_entries and main_log hold only this run's lines.
        kp::test::ScopedTestLogger own_logger;

        EXPECT_EQ(run(), 0);
        const Lines folders = work_folders();
        ASSERT_EQ(folders.size(), 1u);
        const std::string work = folders[0];
        // The command ends inside its work folder and points the logger's temp directory at the
        // same place.
        EXPECT_EQ(left_in, work);
        EXPECT_EQ(own_logger.logger().temp_dir(), work);
        EXPECT_EQ(sorted_lines(kp::test::read_file(work + "/seen.lst")), c.list);
        Lines payload;
        if (fs::exists(work + "/payload"))
            for (const auto& e : fs::directory_iterator(work + "/payload"))
                payload.push_back(e.path().filename());
        std::sort(payload.begin(), payload.end());
        EXPECT_EQ(payload, c.payload_left);
        // Exactly one platform command per run: chmod -R +x on the work folder, with nothing
        // before or after it.
        EXPECT_EQ(chmods, (std::vector<Lines>{{"chmod", "-R", "+x", work}}));
        EXPECT_TRUE(own_logger.logger().discard_temp_logs());
        const Lines entries = own_logger.debug_entries();
        // Each line only has to appear somewhere among the debug entries; their order is not
        // checked.
        for (const char* line :
             {"Entering UpdateRollback", "Doing Rollback using TRUX API",
              "UpdRollBack through framework: Sucessful with exit code: 0",
              "Leaving UpdateRollback", "handle_cmd_args() - get_is_update_rollback code: 0"})
            EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end()) << line;
        EXPECT_NE(own_logger.main_log().find(
                      "Rollback is supported for this device and /urb option is provided."),
                  std::string::npos);
    }
}

// Each failure ends with its own code. No file lands in the start folder, and the last debug entry
// reports that code. A work folder exists only when the command got as far as making one.
TEST_F(RollbackCommand, EndsWithItsCodeAndTouchesNothingOutsideAWorkFolder) {
    struct Case {
        const char* what;
        std::function<void(RollbackCommand&)> set_up;
        uint8_t code;
        bool work_folder;  // one was made
        bool keeps_logs;   // discard_temp_logs cleared
        std::string line;  // debug entry
        bool tool_ran = false;
    };
    const Case cases[] = {
        {"rollback not supported",
         [](RollbackCommand& t) { t.record(with_payload(package("false"))); }, 0, false, false,
         "Rollback is not supported for this device"},
        {"empty payload folder",
         [](RollbackCommand& t) {
             // A stored entry named "payload/" is only a folder, so the payload folder is
             // extracted but holds no file. The command answers 11.
             t.record(
                 package().entry({.name = "payload/", .method = kp::test::zip::Method::Stored}));
         },
         11, true, false, "UpdRollBack through framework: Payload File Not Found"},
        {"tool fails",
         [](RollbackCommand& t) {
             // ROLLBACK_EXIT=3 makes the recording tool fail after writing seen.lst. The command
             // still reports 12, not the tool's 3, and keeps the temp logs.
             t.tool_exit.emplace("ROLLBACK_EXIT", "3");
             t.record(with_payload(package()));
         },
         12, true, true, "UpdRollBack through framework: Command Failed with exit Code:  12",
         true},
        {"payload file name with a line feed",
         [](RollbackCommand& t) { t.record(package().payload_file("F1\n./F2", "one")); }, 12,
         true, false, "UpdRollBack through framework: UpdRollBack.lst file could not be created."},
        {"last payload entry damaged",
         [](RollbackCommand& t) {
             // The CRC damage is on the last payload entry, so extraction fails after the work
             // folder has been made. The folder exists, but seen.lst is never written.
             t.record(package().payload_file("F1", "one").entry(
                 {.name = "payload/F2", .data = "two", .damage = {.crc = true}}));
         },
         1, true, false, "get_is_update_rollback() - Extraction failed, the rollback tool is not run"},
        {"package unreadable",
         [](RollbackCommand& t) { t.record(with_payload(package()).package_xml_bytes("x")); }, 1,
         false, false, "Rollback is not possible: the package description could not be read."},
        {"no work folder",
         [](RollbackCommand& t) {
             // Runs after the loop has recreated tmp. It removes /tmp again and puts a regular
             // file where /opt must be, so neither base can hold a work folder.
             fs::remove_all(t.root / "tmp");
             kp::test::write_file(t.root / "opt", "a file where /opt/vesk would be");
             t.record(with_payload(package()));
         },
         1, false, false, "pre_temp_folder_check() - End with status: 114"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "tmp");
        // A previous case may have left its file at root/opt, and that would block /opt/vesk for
        // the following cases.
        fs::remove(root / "opt");
        fs::create_directory(root / "tmp");
        tool_exit.reset();
        chmods.clear();
        controller.is_17g(false);
        c.set_up(*this);
        kp::test::ScopedTestLogger own_logger;

        EXPECT_EQ(run(), c.code);
        const Lines folders = work_folders();
        EXPECT_EQ(folders.size(), c.work_folder ? 1u : 0u);
        if (!folders.empty()) {
            EXPECT_EQ(kp::test::file_exists(folders[0] + "/seen.lst"), c.tool_ran);
        }
        // Holds for every case, including the failures before any work folder exists.
        EXPECT_TRUE(fs::is_empty(start.path()));
        EXPECT_EQ(own_logger.logger().discard_temp_logs(), !c.keeps_logs);
        const Lines entries = own_logger.debug_entries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), c.line), entries.end()) << c.line;
        // Whatever the path, handle_cmd_args logs the final code as the very last debug entry.
        EXPECT_EQ(entries.back(),
                  "handle_cmd_args() - get_is_update_rollback code: " + std::to_string(c.code));
        // Without a work folder, no chmod runs and the current folder is the start folder again.
        if (!c.work_folder) {
            EXPECT_TRUE(chmods.empty());
            EXPECT_EQ(left_in, fs::path(start.path()));
        }
    }
}

}  // namespace
