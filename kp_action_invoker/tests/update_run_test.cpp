// The update run and the installation phases: which command runs, the exit code handed back,
// the files the package writes after pass-through and install-path runs, the result read back.
#include "update_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kp_cmd_execute.h"
#include "plugin_run_fixture.h"
#include "update.h"

namespace {

using kp::UpdateOutcome;
using kp::test::file_command;
using kp::test::one_plugin_config;
using Words = std::vector<std::string>;

// Fixture for the update-run tests: it runs kp::exec_command against the shared context in the
// work folder, and it can set up either a shell-script plug-in or the fake plug-in that records
// its calls.
class UpdateRun : public kp::test::PluginRunTest {
public:
    // Passes the fixture's own context, so tests can read context.update_settings.last_code after
    // the run; force=true puts -f right after "update" in the plug-in's arguments, as the forced
    // case below shows.
    UpdateOutcome run(bool force = false) { return kp::exec_command(context, work(), force); }

    // An execution plug-in "plug" whose file command is `command`, writing nothing itself.
    void plug(const std::string& body, const std::string& command = "plug -o update.xml",
              uint64_t timeout = 10) {
        // The script is written as "plug" in the work folder with mode 0755, and the configuration
        // names a single Execution plug-in whose file command is `command` and whose result file
        // is update.xml.
        dirs.script("plug", "#!/bin/sh\n" + body);
        write("PIEConfig.xml",
              one_plugin_config("Execution", file_command(command, "update.xml"), timeout));
    }
    // The fake plug-in's record goes to a path outside the work folder, so a run that writes into
    // the work folder cannot overwrite or remove it.
    void fake_plugin(const char* scenario, kp::test::FakePluginTimeouts timeouts = {}) {
        kp::test::install_fake_plugin(work(), timeouts);
        env.emplace(scenario, dirs.record_path());
    }

    // The scenario environment stays set until the fixture ends; emplace drops any earlier
    // scenario before setting the new one.
    std::optional<kp::test::ScopedFakePluginEnv> env;
};

// The result line of a run that exited 0; 30 is the last_code that the exit-code cases below
// expect for every run that finished.
const std::string kSuccessLine = "Return code: 30\t,IE Exit code: exit status: 0";

// ---- which command runs -----------------------------------------------------------------

TEST_F(UpdateRun, EachModeRunsItsCommandWithTheSelectiveUpdateArgument) {
    struct Case {
        const char* what;
        std::string pass_through;
        std::string install_path;
        bool force;
        Words args;
        std::string output_file;
    };
    // The pass-through text replaces the command's own arguments ("update -x") and turns the
    // output file into Output.xml. An install-path command alone supplies the arguments ("update
    // -o custom.xml") and also gives Output.xml. The selective-update words come last in every
    // mode.
    const Case cases[] = {
        {"normal", "", "", false, {"update", "-o", "update.xml", "-su", "Fake.Slot.1"}, "update.xml"},
        {"forced", "", "", true, {"update", "-f", "-o", "update.xml", "-su", "Fake.Slot.1"},
         "update.xml"},
        {"pass-through", "update -x", "fakeplug update -o custom.xml", false,
         {"update", "-x", "-su", "Fake.Slot.1"}, "Output.xml"},
        {"install path", "", "fakeplug update -o custom.xml", false,
         {"update", "-o", "custom.xml", "-su", "Fake.Slot.1"}, "Output.xml"},
    };
    // Set only once, because the scenario environment stays in place across all four cases.
    fake_plugin("ok");
    for (const Case& c : cases) {
        // The record keeps adding calls, so removing it makes each case see only its own single
        // call.
        std::filesystem::remove(dirs.record_path());
        // A fresh context stops one case's pass-through or install path from leaking into the
        // next, and selective_update has to be set again after create.
        context = kp::ActionContext::create("en");
        context.update_settings.selective_update = "-su Fake.Slot.1";
        context.set_pass_through(c.pass_through, false);
        context.set_install_path_command(c.install_path);
        UpdateOutcome out = run(c.force);
        EXPECT_EQ(out.exit_code, 0) << c.what;
        EXPECT_EQ(out.output_file, c.output_file) << c.what;
        EXPECT_EQ(context.update_settings.last_code, kp::CMD_FINISHED) << c.what;
        auto calls = dirs.record().calls;
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].args, c.args) << c.what;
    }
}

// A normal run reports only the result line and names the configured file. Output.xml is written
// only in the pass-through and install-path modes.
TEST_F(UpdateRun, NormalRunKeepsTheResultLineAndWritesNoFileOfItsOwn) {
    fake_plugin("ok");
    UpdateOutcome out = run();
    EXPECT_EQ(out.message.str(), kSuccessLine);
    EXPECT_EQ(out.output_file, "update.xml");
    EXPECT_FALSE(exists("Output.xml"));
    EXPECT_TRUE(logged_in_order({"Parsing PIEConfig.xml Success",
                                 "exec_command : fakeplug update -o update.xml",
                                 "IE Exit Code: exit status: 0", "Update Success"}));
    // Reading the result loads update.xml from the work folder, logs its text before the result
    // line, and puts it in the support log and in update_xml_text.
    kp::read_update_result(work(), out);
    const std::string doc = read("update.xml");
    EXPECT_TRUE(logged_in_order({"Parsed update.xml file", "upd xml data is " + doc, kSuccessLine}));
    EXPECT_NE(logger.support_log().find(doc), std::string::npos);
    EXPECT_EQ(logger.logger().update_xml_text(), doc);
}

// ---- exit codes ------------------------------------------------------------------------

TEST_F(UpdateRun, HandsBackThePlugInsExitCodeOrOneWhenItDidNotExit) {
    struct Case {
        std::string body;
        std::string command;
        uint8_t exit_code;
        int32_t last_code;
        std::string status_line;
    };
    // A plain exit hands back its status. A run killed by a signal hands back 1 but still records
    // last_code 30. A command that cannot be started hands back 1 with last_code 35 and a SIGHUP
    // status line.
    const Case cases[] = {
        {"exit 0\n", "plug", 0, 30, "IE Exit Code: exit status: 0"},
        {"exit 2\n", "plug", 2, 30, "IE Exit Code: exit status: 2"},
        {"exit 5\n", "plug", 5, 30, "IE Exit Code: exit status: 5"},
        {"kill -TERM $$\n", "plug", 1, 30, "IE Exit Code: signal: 15 (SIGTERM)"},
        {"exit 0\n", "missing-tool", 1, 35, "IE Exit Code: signal: 1 (SIGHUP)"},
    };
    // plug() rewrites both the script and the configuration, so each case stands alone.
    for (const Case& c : cases) {
        plug(c.body, c.command);
        UpdateOutcome out = run();
        EXPECT_EQ(out.exit_code, c.exit_code) << c.body;
        EXPECT_EQ(context.update_settings.last_code, c.last_code) << c.body;
        EXPECT_TRUE(logged(c.status_line)) << c.body;
    }
    // Checked once after the loop: at least one of the cases must have logged the error line.
    EXPECT_TRUE(logged("ExecCmd returned Error"));
}

// A scenario with an update timeout of 1 makes the plug-in overrun. The run ends with SIGKILL,
// gives no message text, hands back 1 and records CMD_TIMED_OUT.
TEST_F(UpdateRun, TimedOutRunIsLoggedTwiceAndLeavesNoText) {
    fake_plugin("upd_timeout", {.update = 1});
    UpdateOutcome out = run();
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.message.str(), "");
    EXPECT_EQ(context.update_settings.last_code, kp::CMD_TIMED_OUT);
    EXPECT_TRUE(logged_in_order({"IE Exit Code: signal: 9 (SIGKILL)", "Execution Timedout"}));
    // The support-log text is matched exactly as it is written there, including the two trailing
    // newlines.
    EXPECT_NE(logger.support_log().find("Invenotry Execution Timedout\n\n"), std::string::npos);
}

// After a timeout in pass-through mode the output file name is empty. Reading it then logs an
// empty name, which shows as two spaces before "file", and empty data.
TEST_F(UpdateRun, TimedOutPassThroughRunWritesNoOutputXmlAndItsReadingFailsByName) {
    fake_plugin("upd_timeout", {.update = 1});
    context.set_pass_through("update", false);
    UpdateOutcome out = run();
    EXPECT_EQ(out.output_file, "");
    EXPECT_FALSE(exists("Output.xml"));
    kp::read_update_result(work(), out);
    EXPECT_TRUE(logged_in_order(
        {"Failed to open  file error : No such file or directory", "upd xml data is "}));
}

// ---- what the package writes -------------------------------------------------------------

TEST_F(UpdateRun, PassThroughWithoutOutputWritesADocumentWhoseResultFollowsTheExitStatus) {
    // With pass-through "-u" and a plug-in that prints nothing, the package builds the document
    // itself. Its result is "true" only for exit 0; exit 1 gives "false" and puts status 1 in the
    // message.
    for (int code : {0, 1}) {
        plug("exit " + std::to_string(code) + "\n");
        context.set_pass_through("-u", false);
        UpdateOutcome out = run();
        const std::string expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMExecution lang=\"en\"><SPStatus result "
            "= \"" +
            std::string(code == 0 ? "true" : "false") +
            "\"><Message id=\"0\">\"Update Execution: Return code: 30\t,IE Exit code: exit "
            "status: " +
            std::to_string(code) + "\"</Message></SPStatus></SVMExecution>";
        EXPECT_EQ(out.message.str(), expected);
        EXPECT_EQ(out.output_file, "Output.xml");
        // The same document goes to the message, to Output.xml and to the configured update.xml,
        // and loading it back gives the same result flag.
        EXPECT_EQ(read("Output.xml"), expected);
        EXPECT_EQ(read("update.xml"), expected);
        auto result = kp::load_update_result(in_work("Output.xml"));
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.record->sp_status.result, code == 0);
    }
}

// Here the fake plug-in prints its own document, and the package copies it into both files without
// changing it.
TEST_F(UpdateRun, PassThroughOutputGoesUnchangedToOutputXmlAndTheConfiguredFile) {
    fake_plugin("ok");
    context.set_pass_through("update", false);
    UpdateOutcome out = run();
    const std::string printed = out.message.str();
    EXPECT_NE(printed.find("<SVMExecution"), std::string::npos);
    EXPECT_EQ(read("Output.xml"), printed);
    EXPECT_EQ(read("update.xml"), printed);
    kp::read_update_result(work(), out);
    EXPECT_TRUE(logged("Parsed Output.xml file"));
}

// The command is cut at "> update.xml", so the shell never redirects anything. The package itself
// writes what the plug-in printed and adds it to the message after "\tResultant String: ".
TEST_F(UpdateRun, ACommandCutAtARedirectionHasItsPrintedDocumentWrittenThenReadBack) {
    plug("printf '<SVMExecution><SPStatus result=\"true\"/></SVMExecution>'\n", "plug > update.xml");
    UpdateOutcome out = run();
    EXPECT_EQ(read("update.xml"), "<SVMExecution><SPStatus result=\"true\"/></SVMExecution>");
    EXPECT_EQ(out.message.str(), kSuccessLine + "\tResultant String: " + read("update.xml"));
    kp::read_update_result(work(), out);
    EXPECT_TRUE(logged("Parsed update.xml file"));
}

TEST_F(UpdateRun, AnUnreadableResultFileIsReportedWithTheSystemsReason) {
    struct Case {
        std::function<void(UpdateRun&)> make;
        std::string reason;
    };
    // Three failures: a missing file, a directory where the file should be, and four bytes that
    // the reader refuses as text. Each must be logged with its own reason.
    const Case cases[] = {
        {[](UpdateRun&) {}, "No such file or directory"},
        {[](UpdateRun& t) { std::filesystem::create_directory(t.in_work("update.xml")); },
         "Invalid argument"},
        {[](UpdateRun& t) { t.write("update.xml", std::string("\xFF\xFE\x00\xD8", 4)); },
         "the text is not in a readable encoding"},
    };
    for (const Case& c : cases) {
        // remove_all is needed because the directory case leaves a directory behind.
        std::filesystem::remove_all(in_work("update.xml"));
        c.make(*this);
        // The outcome is built by hand, so only the reading step is tested and no run takes place.
        kp::read_update_result(work(), UpdateOutcome{kp::RunText("msg"), "update.xml", 0});
        EXPECT_TRUE(logged("Failed to open update.xml file error : " + c.reason)) << c.reason;
    }
}

TEST_F(UpdateRun, NothingRunsWithoutAReadableConfigurationOrACommand) {
    // A preset value shows that runs stopped before execution leave last_code as it was.
    context.update_settings.last_code = 7;
    UpdateOutcome no_config = run();
    EXPECT_EQ(no_config.exit_code, 1);
    EXPECT_EQ(no_config.output_file, "");
    EXPECT_EQ(context.update_settings.last_code, 7);
    EXPECT_TRUE(logged("Parsing PIEConfig.xml Failed"));

    // With a configuration but an empty command, the output file name still comes from the
    // configuration, while the run hands back 1 and logs an empty command.
    write("PIEConfig.xml", one_plugin_config("Execution", file_command("", "update.xml")));
    UpdateOutcome no_command = run();
    EXPECT_EQ(no_command.exit_code, 1);
    EXPECT_EQ(no_command.output_file, "update.xml");
    EXPECT_EQ(context.update_settings.last_code, 7);
    EXPECT_TRUE(logged("exec_command : "));
}

// ---- installation phases -----------------------------------------------------------------

TEST_F(UpdateRun, InstallationPhasesGiveTheExitCodeOrOne) {
    struct Case {
        const char* phase;
        const char* scenario;
        uint8_t result;
        const char* command_line;
    };
    // Each phase logs its command. The failing scenarios make PreInstall and PostInstall hand back
    // 1.
    const Case cases[] = {
        {"UnInstall", "ok", 0, "Uninstall Command : fakeplug uninstall"},
        {"PreInstall", "ok", 0, "Preinstall Command : fakeplug preinstall"},
        {"PreInstall", "pre_fail", 1, "Preinstall Command : fakeplug preinstall"},
        {"PostInstall", "ok", 0, "Postinstall Command : fakeplug postinstall"},
        {"PostInstall", "post_fail", 1, "Postinstall Command : fakeplug postinstall"},
    };
    // Installed only once; each case just switches the scenario, and the scenario is undone when
    // the loop iteration ends.
    kp::test::install_fake_plugin(work());
    for (const Case& c : cases) {
        kp::test::ScopedFakePluginEnv scenario(c.scenario, dirs.record_path());
        EXPECT_EQ(kp::invoke_handle_installation_phases(c.phase, work()), c.result) << c.phase;
        EXPECT_TRUE(logged_in_order({"invoke_handle_installation_phases - start",
                                     "Parsing PIEConfig.xml Success", c.command_line,
                                     "invoke_handle_installation_phases  - end"}))
            << c.phase;
    }
    // The record is not cleared in this loop, so all five calls, failing ones included, add up
    // here.
    EXPECT_EQ(dirs.record().calls.size(), 5u);
}

TEST_F(UpdateRun, EmptyPhaseCommandsAndAKilledPostInstall) {
    // A PreInstall with no command hands back 1 before the end line is logged. UnInstall, given
    // the same setup, logs an empty command and reaches the end line.
    write("PIEConfig.xml", one_plugin_config("PreInstall", "<Startfile>plug</Startfile>"));
    EXPECT_EQ(kp::invoke_handle_installation_phases("PreInstall", work()), 1);
    EXPECT_FALSE(logged("invoke_handle_installation_phases  - end"));

    write("PIEConfig.xml", one_plugin_config("UnInstall", "<Startfile>plug</Startfile>"));
    EXPECT_EQ(kp::invoke_handle_installation_phases("UnInstall", work()), 1);
    EXPECT_TRUE(logged_in_order({"Uninstall Command : ", "invoke_handle_installation_phases  - end"}));

    // exec makes sleep take the shell's place, so the 1-second timeout kills the sleeping process
    // itself, and PostInstall hands back 1.
    dirs.script("plug", "#!/bin/sh\nexec sleep 30\n");
    write("PIEConfig.xml",
          one_plugin_config("PostInstall", "<CliToStdout><Command>plug</Command></CliToStdout>", 1));
    EXPECT_EQ(kp::invoke_handle_installation_phases("PostInstall", work()), 1);

    // Without a configuration file the phase hands back 1 and logs empty parentheses where an exit
    // code would go.
    std::filesystem::remove(in_work("PIEConfig.xml"));
    EXPECT_EQ(kp::invoke_handle_installation_phases("PostInstall", work()), 1);
    EXPECT_TRUE(logged("Parsing PIEConfig.xml Failed with exit code ()"));
}

// Each getter returns its last_code as it is and logs it, inventory first in this order.
TEST_F(UpdateRun, ReturnCodeGettersLogAndReturnTheLastCodes) {
    context.inventory_settings.last_code = 31;
    context.update_settings.last_code = 35;
    EXPECT_EQ(kp::get_inventory_ret_code(context), 31);
    EXPECT_EQ(kp::get_execution_ret_code(context), 35);
    EXPECT_TRUE(logged_in_order({"The return code in the get_inventory_ret_code is:31",
                                 "The return code in the get_execution_ret_code is:35"}));
}

}  // namespace
