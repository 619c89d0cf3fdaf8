// One action: which plug-in command runs for each name, how its result is mapped, the debug
// marker around the inventory and update runs, and the lockdown and permission gates that refuse
// an update before any plug-in runs.
#include "action_execution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "exit_codes.h"
#include "package_documents.h"
#include "selfextractable_controller.h"
#include "update_status.h"

namespace {

using kp::SEBrandType;
using kp::test::replace_once;
using Lines = std::vector<std::string>;

// Uses lstat, so a symbolic link counts as present even when its target is gone; a marker left
// behind as a link would still be caught.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class ActionExecution : public kp::test::ActionTest {
public:
    // Runs one action on the fixture's work folder and context; force is off unless a case asks
    // for it.
    uint8_t run(std::string_view name, bool force = false) {
        return kp::execute_action(work(), context, name, force);
    }
};

// Names other than the exact inventory and phase names fall through to the update command:
// "Sideways" and lower-case "inventory" both run update and log the Execution context type.
TEST_F(ActionExecution, EachNameRunsItsCommandAndMapsItsResult) {
    struct Case {
        const char* name;
        const char* scenario;
        uint8_t result;
        const char* mode;  // the plug-in command that ran
        bool marker;       // kobdebuglog was there while it ran
        const char* context_line;
    };
    // Only the inventory and update commands see the kobdebuglog marker; the phases run without
    // it. Each expected result is what the case's scenario makes its command return, handed on
    // unchanged.
    const Case cases[] = {
        {"Inventory", "ok", 0, "inventory", true, "execute_action() - Context type is Inventory"},
        {"Execution", "upd_reboot", 2, "update", true,
         "execute_action() - Context type is Execution"},
        {"Execution", "upd_vac", 18, "update", true,
         "execute_action() - Context type is Execution"},
        {"Sideways", "ok", 0, "update", true, "execute_action() - Context type is Execution"},
        {"inventory", "ok", 0, "update", true, "execute_action() - Context type is Execution"},
        {"PreInstall", "pre_fail", 1, "preinstall", false,
         "execute_action() - Context type is PreInstall"},
        {"PostInstall", "ok", 0, "postinstall", false,
         "execute_action() - Context type is PostInstall"},
        {"UnInstall", "ok", 0, "uninstall", false, "execute_action() - Context type is UnInstall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.scenario);
        // A logger of its own per case, so entries[0] is this case's Begin line and not one left
        // from an earlier case.
        kp::test::ScopedTestLogger own_logger;
        own_logger.logger().set_temp_dir(work());
        // Clearing the record leaves only this case's call in it, which the check for exactly one
        // call relies on.
        std::filesystem::remove(record_path());
        scenario(c.scenario);
        // A new context per case, so nothing an earlier action set in it carries over.
        context = kp::ActionContext::create("en");
        EXPECT_EQ(run(c.name), c.result);
        const auto calls = record().calls;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, c.mode);
        EXPECT_EQ(calls[0].debug_marker, c.marker);
        // Whichever command ran, no marker is left in the work folder after the action.
        EXPECT_FALSE(present(in_work("kobdebuglog")));
        const Lines entries = own_logger.debug_entries();
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0], "execute_action() - Begin");
        EXPECT_EQ(entries[1], c.context_line);
        EXPECT_EQ(entries.back(), "execute_action() - End");
        // "Execution completed." reaches the main log only for runs of the update command,
        // whatever name led there: "Sideways" expects it, "PreInstall" does not.
        const bool update = std::string(c.mode) == "update";
        EXPECT_EQ(own_logger.main_log().find("Execution completed.") != std::string::npos, update);
    }
}

TEST_F(ActionExecution, UpdateLogsItsOutcomeAndForcedRunsTheForcedCommand) {
    scenario("upd_fail");
    // Forced, the update command gets -f; the upd_fail scenario makes the action return 1 even
    // though the run is logged as an Execution Success.
    EXPECT_EQ(run("Execution", true), 1);
    const auto calls = record().calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Lines{"update", "-f", "-o", "update.xml"}));
    EXPECT_TRUE(
        logged_in_order({"execute_action() - Context type is Execution", "Execution completed.",
                         "execute_action() - Execution Success", "execute_action() - End"}));
    // The completion line goes to the support log as well as the main log.
    EXPECT_NE(logger.support_log().find("Execution completed."), std::string::npos);

    // With fakeplug gone the command cannot run at all, which the action logs as a failure with
    // error code 35 and returns 1.
    std::filesystem::remove(in_work("fakeplug"));
    context = kp::ActionContext::create("en");
    EXPECT_EQ(run("Execution"), 1);
    EXPECT_TRUE(logged("execute_action() - Execution Failed. Error code recieve: 35"));
}

// A run the runner saw finish can still be an unusable inventory: the success line is written
// for the finished run, the result follows the outcome.
TEST_F(ActionExecution, InventoryResultFollowsTheOutcomeNotTheRunnersCode) {
    // The inventory command becomes a script that runs the inventory, so inv.xml is written, and
    // then ends itself with SIGTERM.
    std::string config = kp::test::fake_plugin_pie_config();
    config = replace_once(config, "fakeplug inventory -o inv.xml", "killed");
    kp::test::write_file(in_work("PIEConfig.xml"), config);
    kp::test::write_file(in_work("killed"),
                         "#!/bin/sh\n./fakeplug inventory -o inv.xml\nkill -TERM $$\n");
    ::chmod(in_work("killed").c_str(), 0755);
    scenario("ok");
    // Killed by its own SIGTERM after writing inv.xml: Inventory Success is still logged, but the
    // action returns 1.
    EXPECT_EQ(run("Inventory"), 1);
    EXPECT_TRUE(
        logged_in_order({"execute_action() - Inventory Success", "execute_action() - End"}));

    // Without the script the command cannot start: a failure line with code 35 and a result of 1.
    std::filesystem::remove(in_work("killed"));
    context = kp::ActionContext::create("en");
    EXPECT_EQ(run("Inventory"), 1);
    EXPECT_TRUE(logged("execute_action() - Inventory Failed. Error code recieve: 35"));
}

// An update that did not exit by itself stopped part-way, whatever its document already said;
// one that exited leaves the verdict to its document.
TEST_F(ActionExecution, UpdateCutOffAfterWritingItsDocumentIsNoSuccess) {
    struct Case {
        const char* what;
        const char* after_document;  // the rest of the update command's script
        uint8_t result;              // of the action
        uint8_t report;              // of the result report the drivers read
    };
    // A script that exits 3 gives the action 3 while the report, read from the document, stays 0;
    // one ended by a signal or killed at the time-out gives 1 for both, though the document was
    // already written.
    const Case cases[] = {
        {"exits 0", "exit 0\n", 0, 0},
        {"exits 3", "exit 3\n", 3, 0},
        {"ended by a signal", "kill -KILL $$\n", 1, 1},
        {"killed at its time-out", "exec sleep 30\n", 1, 1},
    };
    std::string config = kp::test::fake_plugin_pie_config({.update = 1});
    // The update command becomes the cutoff script, which runs the update (writing update.xml) and
    // then does whatever the case appends.
    config = replace_once(config, "fakeplug update -o update.xml", "cutoff -o update.xml");
    kp::test::write_file(in_work("PIEConfig.xml"), config);
    // The report is read through a controller whose work folder is the test's work folder.
    kp::SelfExtractableController controller;
    controller.work_folder = work();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the document first keeps each case's report from reading one written by an
        // earlier case.
        std::filesystem::remove(in_work("update.xml"));
        kp::test::write_file(in_work("cutoff"), std::string("#!/bin/sh\n./fakeplug update -o "
                                                            "update.xml\n") + c.after_document);
        ::chmod(in_work("cutoff").c_str(), 0755);
        scenario("ok");
        context = kp::ActionContext::create("en");
        EXPECT_EQ(run("Execution"), c.result);
        const kp::UpdateStatus report = kp::get_updatexml_status(controller, false);
        EXPECT_EQ(report.code, c.report);
        // update_succeeded is expected exactly when the report's code is 0.
        EXPECT_EQ(report.update_succeeded, c.report == 0);
    }
}

// A locked brand record makes the action stop right after logging its context type: no permission
// gate, no plug-in call, no marker and no sp_inv.xml.
TEST_F(ActionExecution, LockdownRefusesBeforeAnyQueryMarkerOrPlugIn) {
    // Rebranded too: the permission query would fail the test as unscripted.
    set_brand(true, SEBrandType::SEBTCompleteRebrand);
    scenario("ok");
    EXPECT_EQ(run("Inventory"), kp::LOCKDOWN_ENABLED);
    EXPECT_EQ(entries(),
              (Lines{"execute_action() - Begin", "execute_action() - Context type is Inventory",
                     "execute_action() - Lockdown is enabled", "execute_action() - End"}));
    EXPECT_NE(logger.main_log().find("Update is terminated, as lockdown mode is enabled. Disable "
                                     "lockdown mode and try update again.\n\n"),
              std::string::npos);
    EXPECT_TRUE(record().calls.empty());
    EXPECT_FALSE(present(in_work("kobdebuglog")));
    EXPECT_FALSE(present(in_work("sp_inv.xml")));
}

// A symbolic link planted under the marker's name points at a file outside the work folder whose
// content must survive.
TEST_F(ActionExecution, MarkerIsAFreshFileDuringInventoryAndUpdateAndAPlantedLinkIsNotFollowed) {
    const std::string target = outside / "target";
    kp::test::write_file(target, "keep");
    std::filesystem::create_symlink(target, in_work("kobdebuglog"));
    scenario("ok");
    // The inventory run puts a file of its own in place of the link and removes that file
    // afterwards; the target still reads "keep".
    EXPECT_EQ(run("Inventory"), 0);
    EXPECT_FALSE(present(in_work("kobdebuglog")));
    EXPECT_EQ(kp::test::read_file(target), "keep");

    // Planted again: PreInstall does not touch the marker, so the link is still there for the
    // update run, which handles it the same way.
    std::filesystem::create_symlink(target, in_work("kobdebuglog"));
    EXPECT_EQ(run("PreInstall"), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(in_work("kobdebuglog")));  // phases leave it alone
    EXPECT_EQ(run("Execution"), 0);
    EXPECT_FALSE(present(in_work("kobdebuglog")));
    EXPECT_EQ(kp::test::read_file(target), "keep");

    // One call per run: inventory, preinstall, update.
    const auto calls = record().calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].debug_marker);  // a regular file, not the link
    EXPECT_TRUE(calls[1].debug_marker);  // the link to an existing file
    EXPECT_TRUE(calls[2].debug_marker);
    // The marker the plug-in saw was the package's own empty file: the target was not truncated.
}

TEST_F(ActionExecution, MarkerFailuresAreIgnored) {
    // A directory under the marker's name cannot be turned into a file; the inventory still
    // returns 0 and the directory is left in place.
    std::filesystem::create_directory(in_work("kobdebuglog"));
    scenario("ok");
    EXPECT_EQ(run("Inventory"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(in_work("kobdebuglog")));
    // Creating and deleting a marker in a folder that does not exist neither throws nor creates
    // anything there.
    kp::create_debug_marker(outside / "missing", kp::kDebugMarkerName);
    kp::delete_debug_marker(outside / "missing", kp::kDebugMarkerName);
    EXPECT_FALSE(present(outside / "missing"));
}

// ---- permission gate -----------------------------------------------------------------------

class PermissionGate : public kp::test::ActionTest {};

// Each case scripts the permission bits the controller reports and the package's component type
// and category, then checks whether the inventory is refused and which gate lines were logged.
TEST_F(PermissionGate, RefusesOnlyWhatTheIdentityModuleForbids) {
    struct Case {
        const char* what;
        SEBrandType brand;
        std::optional<bool> is_17g;  // nullopt: not asked
        uint32_t flags;
        const char* component_type;
        const char* category;
        uint8_t result;
        Lines gate_lines;  // from "validate_pm_data() - Begin" on, up to the inventory
    };
    const std::string trovik = "Trovik with Ambrel Controller";
    // As the table reads: the default brand logs no gate lines at all; on a 17G machine a BMC that
    // is not Trovik or not ready lets the package through even with bit 0 clear; a BIOS package
    // needs bit 1 and a Trovik-category package needs bits 2 and 3, each missing bit logging its
    // own refusal line; "Bios" in another case is not taken for BIOS.
    const Case cases[] = {
        {"default brand", SEBrandType::SEBTDefault, std::nullopt, 0, "FRMW", "NI", 0, {}},
        {"pre-17G, nothing allowed",
         SEBrandType::SEBTStringRebrand,
         false,
         0,
         "FRMW",
         "NI",
         173,
         {"validate_pm_data() - Begin", "pm_data = 0", "updates are not allowed!!!",
          "validate_pm_data() - end 173"}},
        {"pre-17G, bits 4 and 5 mean nothing",
         SEBrandType::SEBTDebrand,
         false,
         0x3E,
         "FRMW",
         "NI",
         173,
         {"validate_pm_data() - Begin", "pm_data = 62", "updates are not allowed!!!",
          "validate_pm_data() - end 173"}},
        {"17G, not Trovik, bit 0 clear",
         SEBrandType::SEBTCompleteRebrand,
         true,
         0x0E,
         "FRMW",
         "NI",
         0,
         {"validate_pm_data() - Begin", "get_redfish_pm_details for 17G: Start", "pm_data = 14",
          "Connected BMC Type is not Trovik!!!"}},
        {"17G, Trovik not ready",
         SEBrandType::SEBTCompleteRebrand,
         true,
         0x10,
         "BIOS",
         trovik.c_str(),
         0,
         {"validate_pm_data() - Begin", "get_redfish_pm_details for 17G: Start", "pm_data = 16",
          "Connected BMC Type is Trovik!!!", "Connected BMC Type is Trovik && is not ready!!!"}},
        {"17G, ready, all allowed",
         SEBrandType::SEBTCompleteRebrand,
         true,
         0x3F,
         "BIOS",
         trovik.c_str(),
         0,
         {"validate_pm_data() - Begin", "get_redfish_pm_details for 17G: Start", "pm_data = 63",
          "Connected BMC Type is Trovik!!!", "Connected BMC Type is Trovik && is ready!!!",
          "validate_pm_data() - end 0"}},
        {"17G, ready, updates forbidden",
         SEBrandType::SEBTVeskbrand,
         true,
         0x3E,
         "FRMW",
         "NI",
         173,
         {"validate_pm_data() - Begin", "get_redfish_pm_details for 17G: Start", "pm_data = 62",
          "Connected BMC Type is Trovik!!!", "Connected BMC Type is Trovik && is ready!!!",
          "updates are not allowed!!!", "validate_pm_data() - end 173"}},
        {"BIOS package, bit 1 clear",
         SEBrandType::SEBTStringRebrand,
         false,
         0x0D,
         "BIOS",
         "NI",
         173,
         {"validate_pm_data() - Begin", "pm_data = 13",
          "Found BIOS update package.. Update not allowed!!!", "validate_pm_data() - end 173"}},
        {"\"Bios\" is no BIOS package",
         SEBrandType::SEBTStringRebrand,
         false,
         0x0D,
         "Bios",
         "NI",
         0,
         {"validate_pm_data() - Begin", "pm_data = 13", "validate_pm_data() - end 0"}},
        {"Trovik package, bits 2 and 3 clear",
         SEBrandType::SEBTStringRebrand,
         false,
         0x03,
         "FRMW",
         trovik.c_str(),
         173,
         {"validate_pm_data() - Begin", "pm_data = 3",
          "Found Trovik update package.. Update not allowed!!!",
          "Found JV update package.. Update not allowed!!!", "validate_pm_data() - end 173"}},
        {"Trovik package, bit 3 clear, BIOS bit clear",
         SEBrandType::SEBTStringRebrand,
         false,
         0x05,
         "FRMW",
         trovik.c_str(),
         173,
         {"validate_pm_data() - Begin", "pm_data = 5",
          "Found JV update package.. Update not allowed!!!", "validate_pm_data() - end 173"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kp::test::ScopedTestLogger own_logger;
        own_logger.logger().set_temp_dir(work());
        // A new fake per case, so no earlier case's scripted answers remain.
        kp::test::FakeController& fake = fresh_controller();
        // Left unscripted for the default brand, where the gate must ask nothing, as an unscripted
        // query would fail the test; pre-17G machines answer through pm_details, 17G ones through
        // redfish_pm_details.
        if (c.is_17g) {
            fake.is_17g(*c.is_17g);
            if (*c.is_17g)
                fake.redfish_pm_details(c.flags);
            else
                fake.pm_details(c.flags);
        }
        // The fake plug-in's package.xml with the case's component type and category swapped in,
        // written as UTF-16 to the current folder, where the gate reads it.
        std::string package = kp::test::fake_plugin_package_xml();
        package = replace_once(package, "<ComponentType value=\"FRMW\">",
                               std::string("<ComponentType value=\"") + c.component_type + "\">");
        package = replace_once(package, "<Category value=\"NI\">",
                               std::string("<Category value=\"") + c.category + "\">");
        kp::test::write_utf16_file(in_work("package.xml"), package);
        set_brand(false, c.brand);
        std::filesystem::remove(record_path());
        scenario("ok");
        context = kp::ActionContext::create("en");

        const uint8_t result = kp::execute_action(work(), context, "Inventory", false);
        // Only the refusal is compared: a case that passes returns whatever the inventory returns.
        EXPECT_EQ(result == kp::PM_UPDATE_NOT_ALLOWED, c.result == kp::PM_UPDATE_NOT_ALLOWED);
        const Lines all = own_logger.debug_entries();
        // The gate's lines run from its Begin line up to the action's End line; without a Begin
        // line, as for the default brand, both finds give the end and the slice is empty.
        auto begin = std::find(all.begin(), all.end(), "validate_pm_data() - Begin");
        Lines gate(begin, std::find(begin, all.end(), "execute_action() - End"));
        if (c.result == 0) {
            // The inventory ran right after the gate.
            EXPECT_EQ(record().calls.size(), 1u);
            // On a pass the inventory's own entries follow the gate lines; everything from the
            // first line that starts with none of the gate's prefixes is dropped.
            gate.erase(std::find_if(gate.begin(), gate.end(),
                                    [](const std::string& l) {
                                        return !l.starts_with("validate_pm_data") &&
                                               !l.starts_with("pm_data") &&
                                               !l.starts_with("get_redfish") &&
                                               !l.starts_with("Connected") &&
                                               !l.starts_with("Found") && !l.starts_with("updates");
                                    }),
                       gate.end());
        } else {
            // On a refusal no plug-in ran, and the last two entries are the driver's failure line
            // and the action's End line.
            EXPECT_TRUE(record().calls.empty());
            EXPECT_EQ(all.back(), "execute_action() - End");
            ASSERT_GE(all.size(), 2u);
            EXPECT_EQ(all[all.size() - 2], "pre_install_check() - validate pm data failed!!!");
            gate.pop_back();  // the driver-side failure line
        }
        EXPECT_EQ(gate, c.gate_lines);
        // The outcome and gate lines are printed for reading in the test output; nothing checks
        // what is printed.
        std::cout << "[" << c.what << "] result " << int(result) << "\n";
        for (const std::string& line : gate) std::cout << "    " << line << "\n";
    }
}

TEST_F(PermissionGate, PackageThatDoesNotLoadLetsTheGatePass) {
    // Only bit 0 is set, and a package.xml holding "x" cannot be read as a package, so the gate
    // passes with an end line that carries no code.
    controller().is_17g(false).pm_details(0x01);
    kp::test::write_file(in_work("package.xml"), "x");
    set_brand(false, SEBrandType::SEBTStringRebrand);
    EXPECT_EQ(kp::validate_pm_data(), 0);
    EXPECT_EQ(entries(),
              (Lines{"validate_pm_data() - Begin", "pm_data = 1", "validate_pm_data() - end"}));
}

// The gate reads the current folder's package.xml, not the one in the folder the action was given.
TEST_F(PermissionGate, ReadsThePackageOfTheCurrentFolder) {
    // 0x0D with a BIOS package is refused, as in the table, but the BIOS package is written only
    // to the other folder.
    controller().is_17g(false).pm_details(0x0D);
    kp::test::TempDir elsewhere;
    kp::test::write_utf16_file(
        elsewhere / "package.xml",
        replace_once(kp::test::fake_plugin_package_xml(), "<ComponentType value=\"FRMW\">",
                     "<ComponentType value=\"BIOS\">"));
    set_brand(false, SEBrandType::SEBTStringRebrand);
    // Given that folder, the action still passes the gate, because the current folder is the work
    // folder.
    EXPECT_NE(kp::execute_action(elsewhere.str(), context, "Inventory", false),
              kp::PM_UPDATE_NOT_ALLOWED);
    EXPECT_TRUE(logged("validate_pm_data() - end 0"));
    // Once that folder is the current one, the same gate refuses.
    kp::test::ScopedChdir there(elsewhere.path());
    EXPECT_EQ(kp::validate_pm_data(), kp::PM_UPDATE_NOT_ALLOWED);
}

}  // namespace
