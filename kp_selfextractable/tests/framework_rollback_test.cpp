// The framework's rollback step after an update: when it writes UpdRollBack.lst and runs the
// payload's tool, and when it leaves both alone.
#include "framework_rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "fake_platform.h"
#include "files.h"
#include "rollback_documents.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One row of the table: the server generation, the package.xml category and rollback value, the
// optional PIEConfig.xml flag, whether the plug-in left its attempt marker, the files staged from
// the payload, what the recording tool is expected to see, and the debug line the decision has to
// log.
struct Case {
    const char* what;
    bool is_17g;
    std::string lu_category;  // package.xml: empty and no rollback: no package.xml at all
    std::string rollback;
    std::optional<std::string> pie_flag;  // RedfishRollbackRequired; nullopt: no PIEConfig.xml
    bool attempt_file;
    Lines payload_files;
    std::optional<std::string> list;  // what the tool saw; nullopt: it did not run
    std::string line;                 // the decision's line
};

// The rows trace each branch. On a pre-17G server, "Network" and "Fibre Channel" with rollback
// "true" both run the tool, and the tool sees "./" plus each payload file on its own line. The
// lower-case "network" falls to the NOT-NIC line, so the category match is case-sensitive there.
// On 17G only the PIEConfig.xml flag decides: a missing file reads like flag "0", and flag "1"
// runs the tool even with a lower-case category, an empty rollback value and an attempt marker
// present.
const Case kCases[] = {
    {"pre-17G NIC with rollback",
     false,
     "Network",
     "true",
     std::nullopt,
     false,
     {"F1", "F2"},
     "./F1\n./F2\n",
     "UpdRollBack through framework: Module is NIC and rollback supported but not attempted by "
     "IE."},
    {"Fibre Channel, unstaged payload",
     false,
     "Fibre Channel",
     "true",
     std::nullopt,
     false,
     {"payload/F1"},
     "./payload/F1\n",
     "UpdRollBack through framework: Module is NIC and rollback supported but not attempted by "
     "IE."},
    {"attempted by the plug-in",
     false,
     "Network",
     "true",
     std::nullopt,
     true,
     {"F1", "F2"},
     std::nullopt,
     "UpdRollBack through framework: UpdRollBack done by IE module, framework need not rollback."},
    {"lower-case network",
     false,
     "network",
     "true",
     std::nullopt,
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through Framework:  Module is NOT-NIC, hence framework not attempting rollback."},
    {"NIC without rollback",
     false,
     "Network",
     "false",
     std::nullopt,
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through Framework:  Rollback is not supported, hence not needed by framework."},
    {"no package.xml",
     false,
     "",
     "",
     std::nullopt,
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through Framework:  Package.xml is absent."},
    {"unreadable package.xml",
     false,
     "Network",
     "yes",
     std::nullopt,
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through Framework: isRollbackSupported(): XML parsing error."},
    {"NIC with rollback, nothing staged",
     false,
     "Network",
     "true",
     std::nullopt,
     false,
     {},
     std::nullopt,
     "UpdRollBack through framework: UpdRollBack.lst file could not be created."},
    {"17G, flag 0",
     true,
     "Network",
     "true",
     "0",
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through framework: 17G Redfish UpdRollBack is not supported, framework need "
     "not rollback."},
    {"17G, no PIEConfig.xml",
     true,
     "Network",
     "true",
     std::nullopt,
     false,
     {"F1"},
     std::nullopt,
     "UpdRollBack through framework: 17G Redfish UpdRollBack is not supported, framework need "
     "not rollback."},
    {"17G, flag 1, any package",
     true,
     "network",
     "",
     "1",
     true,
     {"payload/F1"},
     "./payload/F1\n",
     "UpdRollBack through framework: 17G Redfish UpdRollBack is supported, framework need to do "
     "rollback."},
};

// Builds a minimal PIEConfig.xml holding only the RedfishRollbackRequired element and an empty
// Plugins element; the flag text goes in verbatim, so a row can give any string.
std::string pie_config(const std::string& flag) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig><RedfishRollbackRequired>" +
           flag + "</RedfishRollbackRequired><Plugins/></PIEConfig>\n";
}

// Each row gets its own temporary work folder, fake platform, logger and controller, so no file or
// log entry from one row can satisfy the checks of the next.
TEST(FrameworkRollback, WritesTheListAndRunsTheToolOnlyWhenTheFrameworkMust) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        kp::test::TempDir work;
        kp::test::FakePlatform platform(work.str());
        kp::test::ScopedTestLogger logger;
        kp::test::FakeController controller;
        // The fake reports no controller and the row's generation, which is what selects the 17G
        // road in the step.
        controller.no_controller().is_17g(c.is_17g);
        // The tool still in its folder, as the package carries it.
        fs::create_directory(work / "updaterollback");
        // The recording tool writes seen.lst when it runs, so seen.lst is the evidence that the
        // tool ran and what it read.
        kp::test::write_file(work / "updaterollback/UpdRollBack",
                             std::string(kp::test::kRecordingTool));
        ::chmod((work / "updaterollback/UpdRollBack").c_str(), 0755);
        // Both fields empty is the "no package.xml" row. Any other row gets the file in UTF-16, as
        // a package carries it.
        if (!c.lu_category.empty() || !c.rollback.empty())
            kp::test::write_utf16_file(work / "package.xml",
                                       kp::test::rollback_package_xml(c.lu_category, c.rollback));
        if (c.pie_flag) kp::test::write_file(work / "PIEConfig.xml", pie_config(*c.pie_flag));
        if (c.attempt_file) kp::test::write_file(work / "rollback_attempt.txt", "");
        kp::SelfExtractableController run;
        run.work_folder = work.str();
        run.payload_files = c.payload_files;

        // The step reads everything from run.work_folder and run.payload_files, so both are set
        // before the call.
        kp::framework_update_rollback(run);
        // The step must leave the staged file list unchanged, whichever branch it takes.
        EXPECT_EQ(run.payload_files, c.payload_files);
        EXPECT_TRUE(fs::exists(work / "UpdRollBack"));  // lifted whatever the decision
        // When the tool ran, its view of the list must match exactly, line feeds included.
        // Otherwise neither the list nor the tool's record may exist, so a branch that declines
        // leaves no UpdRollBack.lst behind.
        if (c.list) {
            EXPECT_EQ(kp::test::read_file(work / "seen.lst"), *c.list);
        } else {
            EXPECT_FALSE(fs::exists(work / "seen.lst"));
            EXPECT_FALSE(fs::exists(work / "UpdRollBack.lst"));
        }
        // The decision's line may sit anywhere among the debug entries, not only last, because the
        // step can log other lines after it.
        const Lines entries = logger.debug_entries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), c.line), entries.end());
    }
}

// This is the 17G road with flag "1" and no updaterollback folder, so starting the tool fails. The
// list is still written, and the failure with its return code is the last thing logged.
TEST(FrameworkRollback, AFailingToolDoesNotFailTheStep) {
    kp::test::TempDir work;
    kp::test::FakePlatform platform(work.str());
    kp::test::ScopedTestLogger logger;
    kp::test::FakeController controller;
    controller.no_controller().is_17g(true);
    kp::test::write_file(work / "PIEConfig.xml", pie_config("1"));
    kp::SelfExtractableController run;
    run.work_folder = work.str();
    run.payload_files = {"payload/F1"};
    kp::framework_update_rollback(run);  // no tool at all
    const Lines entries = logger.debug_entries();
    // Exact text, including the double space before the code, as the step logs it.
    EXPECT_EQ(entries.back(), "UpdRollBack through framework: Command Failed. Return Code:  35");
    EXPECT_EQ(kp::test::read_file(work / "UpdRollBack.lst"), "./payload/F1\n");
}

}  // namespace
