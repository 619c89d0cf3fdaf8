// The update package end to end: real packages (the product executable, or its simulated-BMC
// build, with the fake plug-in's archive appended) run as root in namespaces of their own.
// Every road also checks the log footer against the exit status and that no work folder, lock
// file or unmerged debug log is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_plugin.h"
#include "files.h"
#include "namespace_run.h"
#include "smbios_builder.h"

#ifndef KP_E2E_SESSION_RUN
#error "KP_E2E_SESSION_RUN must name the session tool"
#endif
#ifndef KP_E2E_PRODUCT
#error "KP_E2E_PRODUCT must name the product executable"
#endif

namespace kp::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Test names from the rows' own names.
struct ParamName {
    template <typename Info>
    std::string operator()(const Info& param_info) const {
        return std::string(param_info.param.name);
    }
};

constexpr const char* kPackageName = "Fake_Firmware_FAKE01_LN64_2.0.0_A00.BIN";
constexpr const char* kVersionText = "Vesk Halvo fake firmware 2.0.0\n";

enum class Build { SimulatedBmc, Product };

struct Row;
using Check = std::function<void(IsolatedCase&, const RunResult&)>;

struct Row {
    std::string name;
    std::vector<std::string> args;  // "@x": x in the case folder
    int status = 0;
    std::vector<std::string> out;       // each in standard output
    std::vector<std::string> main_log;  // each in the main log
    std::string scenario = "ok";
    std::map<std::string, std::string> env;  // more of the fake plug-in's settings
    std::string stdin_text;
    bool as_nobody = false;
    bool without_sudo = false;
    std::string temp_size;  // when set, /tmp is a tmpfs of this size
    Build build = Build::SimulatedBmc;
    std::string bmc;  // simulated BMC scenario
    FakePluginTimeouts timeouts;
    // Changes to the package before it is written.
    std::function<void(PackageBuilder&)> package;
    // Files of the case before the run.
    std::function<void(IsolatedCase&)> prepare;
    Check check;
    // When set, the run must end within this time (a plug-in that hangs is cut at its time-out).
    int within_seconds = 0;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string executable(Build build) {
    return build == Build::Product ? KP_E2E_PRODUCT : KP_E2E_SIMBMC;
}

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text lacks " + from);
    return text.replace(at, from.size(), to);
}

// The preset package.xml with more inside its root element.
std::function<void(PackageBuilder&)> package_xml_with(std::string extra) {
    return [extra](PackageBuilder& p) {
        p.package_xml(replaced(fake_plugin_package_xml(), "</SoftwareComponent>",
                               extra + "</SoftwareComponent>"));
    };
}

// The preset PIEConfig.xml with one more feature.
std::string pie_config_with_feature(const std::string& name) {
    return replaced(fake_plugin_pie_config(), "<FeatureSet>\n",
                    "<FeatureSet>\n    <Feature name=\"" + name + "\"/>\n");
}

// A driver package whose plug-in may uninstall.
void uninstallable(PackageBuilder& p) {
    p.package_xml(replaced(fake_plugin_package_xml(), "packageType=\"LWXP\"",
                           "packageType=\"DRVR\""))
        .pie_config(pie_config_with_feature("UnInstallSupported"));
}

std::string rule(const std::string& requirement) {
    return "<ActivationRules><Rule index=\"1\" name=\"Always\"><Message text=\"Activate now.\"/><" +
           requirement + "/></Rule></ActivationRules>\n";
}

std::vector<FakePluginCall> plugin_calls(IsolatedCase& c) {
    return read_fake_plugin_record(c.fake_plugin_record()).calls;
}

std::vector<std::string> modes_of(IsolatedCase& c) {
    std::vector<std::string> modes;
    for (const FakePluginCall& call : plugin_calls(c)) modes.push_back(call.mode);
    return modes;
}

// The reboot command is started without waiting: its record may come a moment later.
std::vector<std::string> fake_calls_after_reboot(IsolatedCase& c) {
    for (int i = 0; i < 100; ++i) {
        for (const std::string& call : c.fake_calls())
            if (call.starts_with("sudo ")) return c.fake_calls();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c.fake_calls();
}

// The sleepers the "orphan" road leaves behind are this test's own children's children.
void end_orphans(IsolatedCase& c) {
    for (pid_t pid : read_fake_plugin_record(c.fake_plugin_record()).orphans)
        if (pid > 0) ::kill(pid, SIGKILL);
}

void write_stale_lock(IsolatedCase& c, const std::string& content) {
    fs::create_directories(c.log_folder() + "/updatepackage");
    write_file(c.log_folder() + "/updatepackage/.lock", content);
}

void expect_clean_exit(const Row& row, IsolatedCase& c, const RunResult& r) {
    EXPECT_THAT(c.temp_entries(), IsEmpty()) << "work folder left in /tmp";
    EXPECT_THAT(entries_of(c.opt_folder()), IsEmpty()) << "work folder left in /opt/vesk";
    EXPECT_FALSE(file_exists(c.log_folder() + "/updatepackage/.lock")) << "lock file left";
    EXPECT_THAT(c.debug_logs(), IsEmpty()) << "debug log not merged";
    if (!row.as_nobody) {
        EXPECT_THAT(c.main_log(), HasSubstr("Update Package finished.  Exit code = " +
                                            std::to_string(r.status) + "\n"));
    }
}

class UpdatePackage : public ::testing::TestWithParam<Row> {};

TEST_P(UpdatePackage, EndsWithItsDocumentedResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const Row& row = GetParam();
    IsolatedCase c(KP_E2E_ROOT, row.name);
    PackageBuilder package = fake_plugin_package(row.timeouts);
    package.version_text(kVersionText);
    if (row.package) row.package(package);
    c.write_package(package, executable(row.build), kPackageName);
    // The simulated BMC stands behind a loaded driver; the product finds none.
    c.set_ipmi_modules_loaded(row.build == Build::SimulatedBmc);
    if (!row.bmc.empty()) c.set_bmc_scenario(row.bmc);
    if (row.prepare) row.prepare(c);
    PackageRun run;
    for (const std::string& a : row.args)
        run.args.push_back(a.starts_with("@") ? c.path(a.substr(1)) : a);
    run.stdin_text = row.stdin_text;
    run.as_nobody = row.as_nobody;
    run.without_sudo = row.without_sudo;
    run.temp_size = row.temp_size;
    run.env = row.env;
    run.env["FAKEPLUG_SCENARIO"] = row.scenario;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = c.run(run);
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.within_seconds > 0) {
        EXPECT_LT(took, std::chrono::seconds(row.within_seconds));
    }
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err + "\ncase: " + c.folder());
    EXPECT_EQ(r.status, row.status);
    for (const std::string& text : row.out) EXPECT_THAT(r.out, HasSubstr(text));
    const std::string main_log = c.main_log();
    for (const std::string& text : row.main_log) EXPECT_THAT(main_log, HasSubstr(text));
    expect_clean_exit(row, c, r);
    if (row.check) row.check(c, r);
    end_orphans(c);
}

std::vector<Row> table_rows();

std::vector<Row> rows() {
    std::vector<Row> table = table_rows();
    for (const char* post : {"2", "15", "3"}) {
        table.push_back({.name = std::string("update_and_postinstall_fail_stop_") + post,
                         .args = {"-q", "--stoponfailure"},
                         .status = 1,
                         .scenario = "upd_fail",
                         .env = {{"FAKEPLUG_POST_EXIT", post}}});
    }
    return table;
}

std::vector<Row> table_rows() {
    // The package's version is the installed one.
    const auto same_version_package = [](PackageBuilder& p) {
        p.package_xml(replaced(fake_plugin_package_xml(), "vendorVersion=\"2.0.0\"",
                               "vendorVersion=\"1.0.0\""));
    };
    // The package asks for a reboot after its update.
    const auto reboot_package = [](PackageBuilder& p) {
        p.package_xml(replaced(fake_plugin_package_xml(), "rebootRequired=\"false\"",
                               "rebootRequired=\"true\""));
    };
    return {
        // The main road, silent and interactive.
        {.name = "silent_success",
         .args = {"-q"},
         .out = {"Execution completed successfully.\n"},
         .main_log = {"Update complete\n\nDevice: Fake Device\n\n",
                      "Previous version: 1.0.0\n\nNew version: 2.0.0\n\n"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 const std::vector<FakePluginCall> calls = plugin_calls(c);
                 ASSERT_EQ(modes_of(c),
                           (std::vector<std::string>{"inventory", "preinstall", "update",
                                                     "postinstall"}));
                 for (const FakePluginCall& call : calls) {
                     EXPECT_THAT(call.folder, ::testing::MatchesRegex(
                                                  "/tmp/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                  "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
                     EXPECT_EQ(call.debug_marker, call.mode == "inventory" || call.mode == "update")
                         << call.mode;
                 }
             }},
        {.name = "interactive_yes",
         .status = 0,
         .out = {"Continue? Y/N\n", "y entered; update was forced by user\n",
                 "The update completed successfully\n"},
         .stdin_text = "y\n",
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(c.paged_text(), HasSubstr("\n\nRelease Title\nFake Device Firmware"));
                 EXPECT_THAT(modes_of(c), Contains("update"));
             }},
        {.name = "interactive_invalid_then_no",
         .out = {"Invalid input.\n", "n entered; user chose not to update\n"},
         .stdin_text = "YES\nn\n",
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        {.name = "interactive_end_of_input",
         .out = {"user chose not to update\n"},
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        {.name = "help_ignored_when_silent",
         .args = {"-h", "-q"},
         .out = {"Execution completed successfully.\n"},
         .check =
             [](IsolatedCase&, const RunResult& r) {
                 EXPECT_THAT(r.out, Not(HasSubstr("Command-line options")));
             }},
        // Reboots.
        {.name = "reboot_now",
         .args = {"-q", "-r"},
         .status = 6,
         .scenario = "upd_reboot",
         .package = reboot_package,
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(fake_calls_after_reboot(c), Contains("sudo shutdown -r now"));
             }},
        {.name = "reboot_needed",
         .args = {"-q"},
         .status = 2,
         .main_log = {"The system should be restarted for the update to take effect."},
         .scenario = "upd_reboot",
         .package = reboot_package},
        {.name = "reboot_without_sudo",
         .args = {"-q", "-r"},
         .status = 1,
         .scenario = "upd_reboot",
         .without_sudo = true,
         .package = reboot_package},
        {.name = "interactive_reboot_accepted",
         .status = 6,
         .out = {"Would you like to reboot your system now?\n\n"},
         .scenario = "upd_reboot",
         .stdin_text = "y\ny\n",
         .package = reboot_package,
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(fake_calls_after_reboot(c), Contains("sudo shutdown -r now"));
             }},
        {.name = "interactive_reboot_declined",
         .status = 2,
         .scenario = "upd_reboot",
         .stdin_text = "y\nn\n",
         .package = reboot_package,
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 for (const std::string& call : c.fake_calls())
                     EXPECT_THAT(call, Not(HasSubstr("shutdown")));
             }},
        // Time-outs end the action, not the package.
        {.name = "inventory_timeout",
         .args = {"-q"},
         .status = 1,
         .out = {"Inventory collection failed"},
         .scenario = "inv_timeout",
         .timeouts = {.inventory = 2},
         .within_seconds = 20},
        {.name = "update_timeout",
         .args = {"-q"},
         .status = 1,
         .out = {"Update execution failed"},
         .scenario = "upd_timeout",
         .timeouts = {.update = 2},
         .within_seconds = 20},
        // A talkative plug-in on a small work-folder disk: what it prints never takes the room
        // its own files need there.
        {.name = "flood_on_a_small_temp_disk",
         .args = {"-q"},
         .out = {"Execution completed successfully.\n"},
         .scenario = "flood",
         .env = {{"FAKEPLUG_FLOOD_BYTES", std::to_string(4u << 20)}},
         .temp_size = "2m",
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Contains("update")); }},
        {.name = "orphan_holding_the_output",
         .args = {"-q"},
         .scenario = "orphan",
         .within_seconds = 25},
        // Plug-in results.
        {.name = "virtual_ac", .args = {"-q"}, .status = 18, .scenario = "upd_vac"},
        {.name = "postinstall_fails_stop",
         .args = {"-q", "--stoponfailure"},
         .status = 20,
         .scenario = "post_fail"},
        // A failed update stays a failure, whatever the failed post-install's status reads as
        // (more rows below).
        {.name = "update_and_postinstall_fail_stop_interactive",
         .args = {"--stoponfailure"},
         .status = 1,
         .out = {"Postinstall failed...\n"},
         .scenario = "upd_fail",
         .env = {{"FAKEPLUG_POST_EXIT", "88"}},
         .stdin_text = "y\n"},
        {.name = "preinstall_fails_goes_on", .args = {"-q"}, .scenario = "pre_fail",
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Contains("update")); }},
        {.name = "update_fails",
         .args = {"-q"},
         .status = 1,
         .out = {"Update execution failed"},
         .main_log = {"Update was not applied"},
         .scenario = "upd_fail"},
        // Validation.
        {.name = "hard_dependency", .args = {"-q"}, .status = 4, .scenario = "hard_dep",
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        {.name = "soft_dependency", .args = {"-q"}, .status = 3, .scenario = "soft_dep",
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Contains("update")); }},
        {.name = "no_device", .args = {"-q"}, .status = 5, .scenario = "no_device"},
        {.name = "wrong_system", .args = {"-q"}, .status = 5, .scenario = "wrong_system"},
        {.name = "wrong_os", .args = {"-q"}, .status = 5, .scenario = "wrong_os"},
        // Versions.
        {.name = "same_version",
         .args = {"-q"},
         .status = 3,
         .out = {"Update can be forced by using the -f command-line option in silent mode.\n"},
         .main_log = {"Update was not applied"},
         .scenario = "same_version"},
        {.name = "same_version_forced",
         .args = {"-q", "-f"},
         .main_log = {"Update was forced by user"},
         .scenario = "same_version"},
        {.name = "same_version_force_disabled",
         .args = {"-q", "-f"},
         .status = 3,
         .out = {"Force Option is Not Allowed for this package, so KOB cannot apply this update.\n"},
         .scenario = "same_version",
         .package =
             [](PackageBuilder& p) { p.pie_config(pie_config_with_feature("DisableForceUpdate")); },
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        // Install path: an application package forms the update command from its template.
        {.name = "install_path",
         .args = {"-q", "--installpath=/opt/app"},
         .package =
             [](PackageBuilder& p) {
                 p.package_xml(replaced(fake_plugin_package_xml(), "<ComponentType value=\"FRMW\">",
                                        "<ComponentType value=\"APAC\">"))
                     .pie_config(replaced(
                         fake_plugin_pie_config(), "<FeatureSet>\n",
                         "<FeatureSet>\n    <Feature name=\"InstallPath\"><commandLine "
                         "value=\"fakeplug update -o update.xml --path=$PATH$\"/></Feature>\n"));
             },
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 ASSERT_THAT(modes_of(c), Contains("update"));
                 for (const FakePluginCall& call : plugin_calls(c)) {
                     if (call.mode == "update") {
                         EXPECT_THAT(call.args, Contains("--path=/opt/app"));
                     }
                 }
             }},
        {.name = "install_path_firmware_package",
         .args = {"-q", "--installpath=/opt/app"},
         .status = 1,
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        // Uninstall.
        {.name = "uninstall",
         .args = {"-q", "-x"},
         .package = uninstallable,
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(modes_of(c), ElementsAre("uninstall"));
             }},
        {.name = "uninstall_firmware_package",
         .args = {"-q", "-x"},
         .status = 1,
         .main_log = {},
         .check = [](IsolatedCase& c, const RunResult&) { EXPECT_THAT(modes_of(c), IsEmpty()); }},
        // A work folder whose extraction failed runs nothing, even with a plug-in already in it.
        {.name = "uninstall_after_failed_extraction",
         .args = {"-x"},
         .status = 1,
         .out = {"Installation Failed\n"},
         .package =
             [](PackageBuilder& p) {
                 uninstallable(p);
                 p.entry({.name = "fakeplug",
                          .data = fake_plugin_script(),
                          .external_attributes = zip::unix_attributes(S_IFREG | 0755)})
                     .entry({.name = "payload/broken.img",
                             .data = "firmware image",
                             .damage = {.crc = true}});
             },
         .check = [](IsolatedCase& c, const RunResult&) { EXPECT_THAT(modes_of(c), IsEmpty()); }},
        // Check only.
        {.name = "check_same_version",
         .args = {"-q", "-c"},
         .status = 3,
         .main_log = {"Verification Result", "Update Package is valid for this system"},
         .scenario = "same_version"},
        {.name = "check_wrong_system_silent",
         .args = {"-q", "-c"},
         .status = 5,
         .main_log = {"Update Package is not valid for this system"},
         .scenario = "wrong_system",
         .package = same_version_package},
        {.name = "check_wrong_system_interactive",
         .args = {"-c"},
         .status = 5,
         .main_log = {"Update Package is not valid for this system"},
         .scenario = "wrong_system",
         .package = same_version_package},
        // Selective update.
        {.name = "selective_update",
         .args = {"-q", "-su=Fake.Slot.1"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 for (const FakePluginCall& call : plugin_calls(c)) {
                     if (call.mode != "update") continue;
                     ASSERT_GE(call.args.size(), 2u);
                     EXPECT_THAT(std::vector<std::string>(call.args.end() - 2, call.args.end()),
                                 ElementsAre("-su", "fake.slot.1"));
                 }
                 EXPECT_THAT(modes_of(c), Contains("update"));
             }},
        {.name = "selective_update_other_separator",
         .args = {"-q", "-su=Fake.Slot.1,FAKE.SLOT.1"},
         .package =
             [](PackageBuilder& p) {
                 p.pie_config(replaced(fake_plugin_pie_config(), "valueSeperator=\",\"",
                                       "valueSeperator=\";\""));
             },
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 ASSERT_THAT(modes_of(c), Contains("update"));
                 for (const FakePluginCall& call : plugin_calls(c)) {
                     if (call.mode == "update") {
                         EXPECT_EQ(call.args.back(), "fake.slot.1;fake.slot.1");
                     }
                 }
             }},
        {.name = "selective_update_unknown_device",
         .args = {"-q", "-su=Other.1"},
         .status = 1,
         .out = {"Invalid FQDD has been passed in command line parameter. Exiting.\n"},
         .check = [](IsolatedCase& c,
                     const RunResult&) { EXPECT_THAT(modes_of(c), Not(Contains("update"))); }},
        {.name = "query_inventory",
         .args = {"-q", "-qi"},
         .out = {"Supported Device Details for Selective Update ......\nFake.Slot.1,1.0.0\n"}},
        // The work folder's logs of a failed run reach the support log.
        {.name = "kept_logs",
         .args = {"-q"},
         .status = 5,
         .scenario = "wrong_system",
         .package =
             [](PackageBuilder& p) {
                 p.l64_file("a.log", "log file a of the plug-in\n")
                     .l64_file("b.txt", "text file b of the plug-in\n");
             },
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 const std::string support = c.support_log();
                 EXPECT_THAT(support, HasSubstr("log file a of the plug-in"));
                 EXPECT_THAT(support, HasSubstr("text file b of the plug-in"));
                 EXPECT_THAT(support, Not(HasSubstr("Halvo fake firmware")));
             }},
        // The commands that update nothing.
        {.name = "list",
         .args = {"--list"},
         .out = {"package.xml\n", "PIEConfig.xml\n", "Version.txt\n", "l64/fakeplug\n"}},
        {.name = "version_paged",
         .args = {"-v"},
         .check =
             [](IsolatedCase& c, const RunResult& r) {
                 EXPECT_THAT(c.paged_text(), HasSubstr("Update Package 25.04.00 (BLD_725) \n"));
                 EXPECT_THAT(c.paged_text(), HasSubstr(kVersionText));
                 EXPECT_THAT(r.out, Not(HasSubstr("fake firmware")));
                 EXPECT_THAT(read_file(c.path("paged.env")), HasSubstr("LESSSECURE=1\n"));
             }},
        {.name = "version_missing",
         .args = {"-v"},
         .status = 1,
         .out = {"Version.txt File not found in archive"},
         .package = [](PackageBuilder& p) { p.without_version_text(); }},
        {.name = "extract_new",
         .args = {"--extract", "@extract/new"},
         .check =
             [](IsolatedCase& c, const RunResult& r) {
                 const std::string folder = c.path("extract/new");
                 EXPECT_THAT(r.out, HasSubstr("Successfully extracted to " + folder + "\n"));
                 struct stat st {};
                 ASSERT_EQ(::stat((folder + "/fakeplug").c_str(), &st), 0) << "l64 not lifted";
                 EXPECT_NE(st.st_mode & 0111, 0u);
                 EXPECT_TRUE(file_exists(folder + "/package.xml"));
             }},
        {.name = "extract_not_empty",
         .args = {"--extract", "@extract/full"},
         .status = 1,
         .out = {"Folder exists , retry with new folder name\n"},
         .prepare =
             [](IsolatedCase& c) {
                 fs::create_directories(c.path("extract/full"));
                 write_file(c.path("extract/full/keep.txt"), "kept");
             },
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(entries_of(c.path("extract/full")), ElementsAre("keep.txt"));
             }},
        // A ".." after a missing folder reaches nothing: refused before anything is written, and
        // the user's folder the spelling would otherwise land in keeps only the user's files.
        {.name = "extract_back_from_a_missing_folder",
         .args = {"--extract", "@user/missing/.."},
         .status = 1,
         .out = {"cannot be reached: "},
         .prepare =
             [](IsolatedCase& c) {
                 fs::create_directories(c.path("user"));
                 write_file(c.path("user/keep.txt"), "kept");
             },
         .check =
             [](IsolatedCase& c, const RunResult& r) {
                 EXPECT_THAT(r.out,
                             HasSubstr(c.path("user/missing") + " is not an existing folder\n"));
                 EXPECT_THAT(entries_of(c.path("user")), ElementsAre("keep.txt"));
                 EXPECT_EQ(read_file(c.path("user/keep.txt")), "kept");
             }},
        {.name = "help", .args = {"-h"}, .out = {"Command-line options for the Update Package"}},
        // Refused command lines.
        {.name = "unknown_option",
         .args = {"-n"},
         .status = 1,
         .out = {"invalid option -- -n\n", "Usage: <package name> [options...]"}},
        {.name = "bad_timeout",
         .args = {"--invtimeout=10s"},
         .status = 1,
         .out = {"invalid option -- --invtimeout=10s\n", "Usage: <package name>"}},
        {.name = "check_with_force",
         .args = {"-c", "-f"},
         .status = 1,
         .out = {"Invalid option combination\n", "Usage: <package name>"}},
        {.name = "not_root",
         .args = {"-q"},
         .status = 11,
         .out = {"Error: Package execution requires 'root' user privileges.\n"},
         .as_nobody = true},
        // A lock left by a run that is gone is taken over.
        {.name = "stale_lock_dead_process",
         .args = {"-q"},
         .prepare = [](IsolatedCase& c) { write_stale_lock(c, "4294967294"); }},
        {.name = "stale_lock_text",
         .args = {"-q"},
         .prepare = [](IsolatedCase& c) { write_stale_lock(c, "abc"); }},
        // The management controller (simulated).
        {.name = "lockdown_silent",
         .args = {"-q"},
         .status = 5,
         .out = {"Update is terminated, lockdown mode enabled\n"},
         .bmc = "locked=1",
         .check = [](IsolatedCase& c, const RunResult&) { EXPECT_THAT(modes_of(c), IsEmpty()); }},
        {.name = "lockdown_interactive",
         .status = 5,
         .out = {"Update is terminated, as the lockdown mode is enabled. Disable the lockdown mode "
                 "and try the update again.\n"},
         .bmc = "locked=1"},
        {.name = "rule_bmc_reset",
         .args = {"-q"},
         .bmc = "# an unbranded BMC",
         .package = package_xml_with(rule("BMCResetRequiredRule")),
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(c.bmc_requests(), HasSubstr("06 02\n"));
                 EXPECT_THAT(c.support_log(), HasSubstr("Activate now."));
             }},
        {.name = "rule_container_power_cycle",
         .args = {"-q"},
         .status = 15,
         .package = package_xml_with(rule("ContainerPowerCycleRequiredRule"))},
        {.name = "rebranded_version",
         .args = {"-v", "-q"},
         .out = {"Acme  fake firmware 2.0.0\n"},
         .bmc = "pm_status=3\nproduct_name=Acme 9000",
         .prepare =
             [](IsolatedCase& c) {
                 smbios::Table table;
                 table.add(smbios::bios_information("Acme", "1.0.0"))
                     .add(smbios::system_information("Acme", "Acme 9000", "ACME001"))
                     .add(smbios::vesk_revision(0x0A));
                 c.set_smbios(table);
             },
         .check =
             [](IsolatedCase&, const RunResult& r) {
                 EXPECT_THAT(r.out, AllOf(Not(HasSubstr("Halvo")), Not(HasSubstr("Vesk"))));
             }},
        {.name = "unbranded_version", .args = {"-v", "-q"}, .out = {kVersionText}},
        // The product itself, without a BMC: the IPMI probing is waited out.
        {.name = "product_without_bmc",
         .args = {"-q"},
         .out = {"Execution completed successfully.\n"},
         .build = Build::Product,
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(c.support_log(), HasSubstr("Unable to load the KVTIPMI Library"));
                 EXPECT_THAT(c.fake_calls(), Contains(HasSubstr("modprobe ipmi_")));
             }},
    };
}

template <typename R>
std::string row_name_of(const ::testing::TestParamInfo<R>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdatePackage, ::testing::ValuesIn(rows()), row_name_of<Row>);

// Keys and signals while a plug-in command runs, and signals at moments of the package's own.
// The package runs as the leader of a session of its own (as a service or automation starts it;
// its process group is orphaned), on a pseudo-terminal for the key rows, or as a job of a shell
// with job control on a terminal; the fake plug-in's command waits a while, noting the signals
// it gets, and the script acts once it has started (or once the row's moment has come).
struct SignalRow {
    std::string name;
    std::vector<std::string> args;  // "@x": x in the case folder
    Build build = Build::SimulatedBmc;
    bool modules_loaded = true;  // the fake lsmod lists the IPMI modules
    std::string bmc;             // simulated BMC scenario
    // Changes to the package before it is written.
    std::function<void(PackageBuilder&)> package;
    // Shell text that waits for a moment of the package's own (instead of a waiting plug-in
    // command) and sets $pkg.
    std::string moment;
    bool terminal = false;      // on a pseudo-terminal of its own
    bool tostop = false;        // with TOSTOP set on it
    bool job_of_a_shell = false;  // run by `sh` with job control, which `fg`s it once "$C/go" is there
    bool under_a_wrapper = false;  // started by a script (of the job) that watches no stops
    std::string typed;          // written at once to its standard input (the terminal's keys)
    std::string waiting;        // the plug-in mode that waits
    int tenths = 20;            // how long it waits, in tenths of a second of its own time
    std::map<std::string, std::string> env;  // more of the fake plug-in's settings
    FakePluginTimeouts timeouts;
    // Shell text once the waiting command has started: $pkg is the package's process id (and
    // group), $cmd the command's, fd 3 types on the package's standard input.
    std::string act;
    int status = 0;
    std::vector<std::string> modes;
    std::vector<std::string> signals;  // noted by the waiting command, a repeat counted once
    bool command_ends_itself = true;   // else it is killed at its time-out
    std::vector<std::string> out;
    Check check;
    // When set, the package ends within this time of the signal that `act` sent with
    // signal_pkg.
    int ends_within_seconds = 0;
};

void PrintTo(const SignalRow& row, std::ostream* os) { *os << row.name; }

// Shell helpers of the signal rows: the started line's fields, and bounded waits.
constexpr const char* kSignalHelpers = R"sh(tab=$(printf '\t')
started_field() { grep "^started${tab}$1${tab}" "$C/plugin_record" 2>/dev/null | head -n 1 | cut -f "$2"; }
wait_until() {
  what=$1
  shift
  i=0
  until "$@"; do
    i=$((i + 1)); if [ "$i" -gt 1200 ]; then echo "$what" >&2; exit 3; fi
    sleep 0.05
  done
}
is_started() { [ -n "$(started_field "$1" 3)" ]; }
lock_file=/var/log/vesk/updatepackage/.lock
is_locked() { [ -s "$lock_file" ]; }
wait_locked() { wait_until "the package never took its lock" is_locked; pkg=$(cat "$lock_file"); }
is_partly_written() { for f in $1; do if [ -s "$f" ]; then return 0; fi; done; return 1; }
has_calls() { n=$(grep -c "^$1 " "$C/fake_calls" 2>/dev/null) || true; [ "${n:-0}" -ge "$2" ]; }
signal_pkg() { date +%s%N > "$C/signal.at"; kill -s "$1" "$pkg"; }
is_stopped() { grep -q '^State:.*(stopped)' "/proc/$1/status" 2>/dev/null; }
has_noted() { grep -q "^signal${tab}$1${tab}$2\$" "$C/plugin_record" 2>/dev/null; }
has_line() { grep -q "^$1${tab}$2${tab}" "$C/plugin_record" 2>/dev/null; }
holds_terminal() { [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d ' ' -f 6)" = "$2" ]; }
wait_started() { wait_until "the plug-in never started $1" is_started "$1"; }
wait_stopped() { wait_until "process $1 never stopped" is_stopped "$1"; }
wait_file() { wait_until "$1 never came" test -e "$1"; }
wait_noted() { wait_until "the plug-in never noted $2" has_noted "$1" "$2"; }
wait_line() { wait_until "the plug-in never wrote $1 $2" has_line "$1" "$2"; }
wait_foreground() { wait_until "the terminal of $1 never went to $2" holds_terminal "$1" "$2"; }
# Once the flasher of mode $1 has gone, notes whether the lock file and the work folder were
# still there (in "$C/witnessed"); the script waits for the note at its end.
witness_end_of_flasher() {
  f=$(grep "^flasher${tab}$1${tab}" "$C/plugin_record" | head -n 1 | cut -f 3)
  w=$(grep "^call${tab}$1${tab}" "$C/plugin_record" | head -n 1 | cut -f 3)
  ( i=0
    while kill -0 "$f" 2>/dev/null; do
      i=$((i + 1)); if [ "$i" -gt 6000 ]; then exit 3; fi
      sleep 0.01
    done
    l=no; if [ -e /var/log/vesk/updatepackage/.lock ]; then l=yes; fi
    k=no; if [ -d "$w" ]; then k=yes; fi
    echo "lock $l work $k" > "$C/witnessed" ) &
  witness=$!
}
)sh";

// A shell with job control that runs the package as its foreground job; it notes the status it
// saw first and, when the job has stopped, waits for "$C/go" to bring the job back with `fg`.
constexpr const char* kJobShell = R"sh(c=$1
shift
set -m
"$@"
status=$?
echo "$status" > "$c/job.stopped"
if [ "$status" -lt 128 ]; then exit "$status"; fi
i=0
until [ -e "$c/go" ]; do
  i=$((i + 1)); if [ "$i" -gt 1200 ]; then exit 3; fi
  sleep 0.05
done
fg
)sh";

std::string signal_script(const SignalRow& row, const IsolatedCase& c) {
    std::string session = "\"$C/session_run\" --limit 90";
    if (row.terminal) session += " --pty";
    if (row.tostop) session += " --tostop";
    session += " --";
    if (row.job_of_a_shell) session += " sh \"$C/job.sh\" \"$C\"";
    if (row.under_a_wrapper) session += " sh -c '\"$@\"' wrapper";
    std::string args;
    for (const std::string& a : row.args)
        args += " " + shell_quote(a.starts_with("@") ? c.path(a.substr(1)) : a);
    std::string moment = row.moment + "\n";
    if (row.moment.empty()) {
        moment = "wait_started " + row.waiting + "\n";
        moment += "pkg=$(started_field " + row.waiting + " 4)\n";
        moment += "cmd=$(started_field " + row.waiting + " 3)\n";
    }
    std::string script = std::string(kSignalHelpers) + "cat > \"$C/job.sh\" <<'EOS'\n" + kJobShell +
                         "EOS\nmkfifo \"$C/keys\"\n";
    script += "( cd /mnt && status=0 && in_pkg_env " + session + " \"/mnt/$PKG\"" + args +
              " < \"$C/keys\" > \"$C/run.out\" 2> \"$C/run.err\" || status=$?; "
              "echo \"$status\" > \"$C/run.status\" ) &\n"
              "job=$!\n"
              "exec 3> \"$C/keys\"\n";
    script += "printf '%s' " + shell_quote(row.typed) + " >&3\n";
    script += moment + row.act + "\n";
    script += "exec 3>&-\nwait \"$job\"\ndate +%s%N > \"$C/exit.at\"\n";
    script += "if [ -n \"${witness-}\" ]; then wait \"$witness\"; fi\n";
    return script;
}

class Signals : public ::testing::TestWithParam<SignalRow> {};

TEST_P(Signals, ReachTheCommandWhichEndsBeforeThePackage) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const SignalRow& row = GetParam();
    IsolatedCase c(KP_E2E_ROOT, row.name);
    PackageBuilder package = fake_plugin_package(row.timeouts);
    if (row.package) row.package(package);
    c.write_package(package, executable(row.build), kPackageName);
    c.set_ipmi_modules_loaded(row.modules_loaded);
    if (!row.bmc.empty()) c.set_bmc_scenario(row.bmc);
    fs::copy_file(KP_E2E_SESSION_RUN, c.path("session_run"));
    PackageRun settings;
    settings.env = row.env;
    settings.env["FAKEPLUG_SCENARIO"] = "ok";
    settings.env["FAKEPLUG_WAIT_MODE"] = row.waiting;
    settings.env["FAKEPLUG_WAIT_TENTHS"] = std::to_string(row.tenths);
    ASSERT_EQ(c.run_script(signal_script(row, c), settings), 0) << read_file(c.path("harness.log"));
    const RunResult r = c.result_of("run");
    SCOPED_TRACE("output:\n" + r.out + "\nerrors:\n" + r.err + "\ncase: " + c.folder());
    EXPECT_EQ(r.status, row.status);
    if (row.ends_within_seconds > 0) {
        const long long signalled = std::stoll(read_file(c.path("signal.at")));
        const long long ended = std::stoll(read_file(c.path("exit.at")));
        EXPECT_LT(ended - signalled, row.ends_within_seconds * 1000000000LL);
    }
    for (const std::string& text : row.out) EXPECT_THAT(r.out, HasSubstr(text));
    const FakePluginRecord record = read_fake_plugin_record(c.fake_plugin_record());
    EXPECT_EQ(modes_of(c), row.modes);
    std::vector<std::string> noted = record.signals;
    noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
    EXPECT_EQ(noted, row.signals);
    if (row.command_ends_itself) {
        // The command ran to its own end while the package still ran and held its lock and
        // work folder.
        ASSERT_EQ(record.waits.size(), 1u);
        EXPECT_EQ(record.waits[0].mode, row.waiting);
        EXPECT_TRUE(record.waits[0].package_alive);
        EXPECT_TRUE(record.waits[0].lock_held);
        EXPECT_TRUE(record.waits[0].work_folder_kept);
    } else {
        EXPECT_THAT(record.waits, IsEmpty());
    }
    expect_clean_exit(Row{}, c, r);
    if (row.check) row.check(c, r);
}

// The 64 MiB firmware image of the extraction rows: repetitive data whose deflate stream is
// made once for the whole suite.
const zip::EntrySpec& large_image() {
    static const zip::EntrySpec entry = [] {
        std::string block(4096, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 131 + i / 7) % 251);
        zip::EntrySpec spec{.name = "payload/big.img"};
        spec.data.reserve(64u << 20);
        while (spec.data.size() < (64u << 20)) spec.data += block;
        spec.compressed = zip::compress(zip::Method::Deflate, spec.data);
        return spec;
    }();
    return entry;
}

// The test build pauses after each piece it extracts (a stop cuts the pause short): the
// extraction of the image takes about ten seconds unless it is stopped.
constexpr const char* kPacedExtraction = "extraction_pause_ms=40";

// A run stopped by the signal `name` (a pattern) outside a plug-in command: told in the main
// log with the failure code.
Check interrupted_by(const std::string& name, Check more) {
    return [name, more](IsolatedCase& c, const RunResult& r) {
        const std::string log = c.main_log();
        EXPECT_THAT(log, ::testing::ContainsRegex("Update package interrupted by " + name +
                                                  ": no further step is run\\."));
        EXPECT_THAT(log, HasSubstr("Exit Code = 1 (Failure)"));
        more(c, r);
    };
}

size_t calls_of(IsolatedCase& c, const std::string& program) {
    const std::vector<std::string> calls = c.fake_calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const std::string& call) { return call.starts_with(program + " "); }));
}

// The product without a BMC, stopped while it tries to open the IPMI device (the modules are
// there): the load gives up, no other load, work folder or extraction follows.
SignalRow stopped_in_open_retries(const std::string& sig) {
    return {.name = "ipmi_open_retries_without_a_bmc_" + sig,
            .args = {"-q"},
            .build = Build::Product,
            .moment = "wait_locked\nwait_until \"no IPMI load began\" has_calls lsmod 3\nsleep 1",
            .act = "signal_pkg " + sig,
            .status = 1,
            .command_ends_itself = false,
            .check = interrupted_by("SIG" + sig,
                                    [](IsolatedCase& c, const RunResult&) {
                                        EXPECT_EQ(calls_of(c, "lsmod"), 3u);
                                        EXPECT_EQ(calls_of(c, "modprobe"), 0u);
                                        EXPECT_THAT(c.support_log(),
                                                    Not(HasSubstr("Unique Temporary Folder Path")));
                                    }),
            .ends_within_seconds = 10};
}

// The 64 MiB image extracted at the test build's pace; `act` signals the package once the file
// `image` (a pattern) holds its first piece.
SignalRow stopped_in_extraction(std::string name, std::vector<std::string> args,
                                const std::string& image, std::string act, Check check) {
    return {
        .name = std::move(name),
        .args = std::move(args),
        .bmc = kPacedExtraction,
        .package = [](PackageBuilder& p) { p.entry(large_image()); },
        .moment = "wait_locked\nwait_until \"the extraction never began\" is_partly_written \"" +
                  image + "\"",
        .act = std::move(act),
        .status = 1,
        .command_ends_itself = false,
        .check = std::move(check),
        .ends_within_seconds = 10};
}

std::vector<SignalRow> signal_rows() {
    const std::vector<std::string> all = {"inventory", "preinstall", "update", "postinstall"};
    return {
        // Signals at moments of the package's own, before any plug-in runs.
        stopped_in_extraction(
            "term_during_the_extraction", {"-q"}, "/tmp/*/payload/big.img", "signal_pkg TERM",
            interrupted_by("SIGTERM",
                           [](IsolatedCase& c, const RunResult&) {
                               EXPECT_THAT(c.main_log(), HasSubstr("Failed to extract the KOB"));
                               EXPECT_THAT(c.support_log(), Not(HasSubstr("Extraction success.")));
                           })),
        // A second ending signal that reaches the package with the first does not cut the
        // clean-up short; which of the two the package names depends on the thread that took it
        // first. Both are sent while the package is held stopped, so that both reach it before
        // its clean-up can end, however long the sending shell waits for a processor between
        // the two.
        stopped_in_extraction(
            "hup_during_the_extract_command", {"--extract", "@extract/new"},
            "$C/extract/new/payload/big.img",
            "kill -s STOP \"$pkg\"\nwait_stopped \"$pkg\"\nsignal_pkg HUP\n"
            "kill -s TERM \"$pkg\"\nkill -s CONT \"$pkg\"",
            interrupted_by("SIG(HUP|TERM)",
                           [](IsolatedCase& c, const RunResult& r) {
                               EXPECT_THAT(r.out, HasSubstr("Extraction Failed\n"));
                               EXPECT_THAT(r.out, Not(HasSubstr("Successfully extracted")));
                               // Made by the run, the folder went with what it held.
                               EXPECT_FALSE(fs::exists(c.path("extract/new")));
                               EXPECT_THAT(c.main_log(), HasSubstr("again while it was ending; "
                                                                   "its clean-up went on."));
                           })),
        // Spelled with a final ".", the folder the run made goes all the same, and the same
        // command then extracts into it.
        stopped_in_extraction(
            "term_during_the_extract_command_into_a_folder_spelled_with_a_dot",
            {"--extract", "@extract/new/."}, "$C/extract/new/payload/big.img", "signal_pkg TERM",
            interrupted_by("SIGTERM",
                           [](IsolatedCase& c, const RunResult& r) {
                               EXPECT_THAT(r.out, HasSubstr("Extraction Failed\n"));
                               EXPECT_FALSE(fs::exists(c.path("extract/new")));
                               EXPECT_THAT(entries_of(c.path("extract")), IsEmpty());
                               c.set_bmc_scenario("");  // unpaced
                               const std::string again_in = c.path("extract/new/.");
                               const RunResult again = c.run({.args = {"--extract", again_in}});
                               EXPECT_EQ(again.status, 0) << again.out;
                               EXPECT_THAT(again.out,
                                           HasSubstr("Successfully extracted to " + again_in));
                               EXPECT_TRUE(read_file(c.path("extract/new/payload/big.img")) ==
                                           large_image().data);
                           })),
        // The prompt gives up although its input stays open, and nothing after it runs.
        {.name = "term_at_the_interactive_prompt",
         .moment = "wait_locked\nwait_until \"no prompt\" grep -q 'Continue? Y/N' \"$C/run.out\"",
         .act = "signal_pkg TERM\nwait_file \"$C/run.status\"",
         .status = 1,
         .modes = {"inventory"},
         .command_ends_itself = false,
         .check = interrupted_by("SIGTERM",
                                 [](IsolatedCase&, const RunResult& r) {
                                     EXPECT_THAT(r.out, Not(HasSubstr(" entered; ")));
                                 }),
         .ends_within_seconds = 10},
        stopped_in_open_retries("TERM"),
        stopped_in_open_retries("INT"),
        // Stopped in the pause before the first module it loaded is removed again: each is
        // removed, and nothing follows.
        {.name = "hup_while_ipmi_modules_are_loaded_without_a_bmc",
         .args = {"-q"},
         .build = Build::Product,
         .modules_loaded = false,
         .moment =
             "wait_locked\nwait_until \"no module was loaded\" has_calls modprobe 3\nsleep 0.5",
         .act = "signal_pkg HUP",
         .status = 1,
         .command_ends_itself = false,
         .check = interrupted_by(
             "SIGHUP",
             [](IsolatedCase& c, const RunResult&) {
                 for (const char* m : {"ipmi_si", "ipmi_devintf", "ipmi_msghandler"})
                     EXPECT_THAT(c.fake_calls(), Contains(std::string("rmmod ") + m));
                 EXPECT_EQ(calls_of(c, "lsmod"), 3u);
                 EXPECT_EQ(calls_of(c, "modprobe"), 3u);
             }),
         .ends_within_seconds = 10},
        {.name = "term_to_the_package_during_the_preinstall",
         .args = {"-q"},
         .waiting = "preinstall",
         .act = "kill -s TERM \"$pkg\"",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .signals = {"preinstall TERM"},
         .out = {"Update package interrupted by SIGTERM"}},
        // One process sends SIGTERM to the package and, once the plug-in has noted it, to the
        // package's process between it and the plug-in, and has ended before that process looks
        // (it runs at a real-time priority on the package's processor): passed on, the second is
        // known for the first. The run stops once and the log tells of one signal.
        {.name = "term_to_the_package_and_its_helper_from_a_gone_sender",
         .args = {"-q"},
         .waiting = "preinstall",
         .act = "cat > \"$C/sender.sh\" <<'EOS'\n"
                "kill -s TERM \"$1\"\n"
                "i=0\n"
                "until grep -q \"^signal${tab}preinstall${tab}TERM\\$\" \"$C/plugin_record\"; do\n"
                "  i=$((i + 1)); if [ \"$i\" -gt 1200 ]; then exit 3; fi\n"
                "  sleep 0.05\n"
                "done\n"
                "kill -s TERM \"$2\"\n"
                "EOS\n"
                "helper=$(sed 's/.*) //' \"/proc/$cmd/stat\" | cut -d ' ' -f 2)\n"
                "cpu=$(taskset -c -p $$ | sed 's/.*: //' | cut -d , -f 1 | cut -d - -f 1)\n"
                "taskset -a -c -p \"$cpu\" \"$pkg\" > /dev/null\n"
                "taskset -c -p \"$cpu\" \"$helper\" > /dev/null\n"
                "C=$C tab=$tab chrt -f 10 taskset -c \"$cpu\" "
                "sh -c 'sh \"$0\" \"$1\" \"$2\" || exit 1; :' \"$C/sender.sh\" \"$pkg\" "
                "\"$helper\"",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .signals = {"preinstall TERM"},
         .out = {"Update package interrupted by SIGTERM"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_THAT(c.main_log(), Not(HasSubstr("again while it was ending")));
             }},
        // The wrapper dies of the signal; the package waits for the flasher it started, which
        // runs on for longer than the package reads a dead command's output.
        {.name = "term_to_the_package_while_a_wrapped_flasher_ignores_it",
         .args = {"-q"},
         .waiting = "preinstall",
         .tenths = 40,
         .env = {{"FAKEPLUG_WAIT_SHAPE", "wrapped"}},
         .act = "kill -s TERM \"$pkg\"",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .out = {"Update package interrupted by SIGTERM"}},
        {.name = "usr1_to_the_package_during_the_preinstall",
         .args = {"-q"},
         .waiting = "preinstall",
         .act = "kill -s USR1 \"$pkg\"",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .signals = {"preinstall USR1"},
         .out = {"Update package interrupted by SIGUSR1"}},
        {.name = "int_to_the_group_during_the_update",
         .args = {"-q"},
         .waiting = "update",
         .act = "kill -s INT -- \"-$pkg\"",
         .status = 1,
         .modes = {"inventory", "preinstall", "update"},
         .signals = {"update INT"},
         .out = {"Update package interrupted by SIGINT"}},
        {.name = "ctrl_c_on_a_terminal_during_the_preinstall",
         .args = {"-q"},
         .terminal = true,
         .waiting = "preinstall",
         .act = "printf '\\003' >&3",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .signals = {"preinstall INT"}},
        // A flasher that left the command's process group and session (`setsid -f`, its parent
        // gone at once) gets no relayed signal, and is waited for all the same.
        {.name = "term_to_the_package_while_a_setsid_flasher_writes",
         .args = {"-q"},
         .waiting = "preinstall",
         .tenths = 30,
         .env = {{"FAKEPLUG_WAIT_SHAPE", "setsid"}},
         .act = "wait_line flasher preinstall\nkill -s TERM \"$pkg\"",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         .out = {"Update package interrupted by SIGTERM"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_fake_plugin_record(c.fake_plugin_record()).flashers.size(), 1u);
             }},
        // At the time-out it is killed with the rest; the lock and the work folder outlive it (a
        // failed pre-install is passed over).
        {.name = "timeout_while_a_setsid_flasher_writes",
         .args = {"-q"},
         .waiting = "preinstall",
         .tenths = 100,
         .env = {{"FAKEPLUG_WAIT_SHAPE", "setsid"}},
         .timeouts = {.phases = 2},
         .act = "wait_line flasher preinstall\nwitness_end_of_flasher preinstall",
         .modes = all,
         .command_ends_itself = false,
         .out = {"Execution completed successfully."},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_file(c.path("witnessed")), "lock yes work yes\n");
             }},
        // The command wants the terminal: it waits stopped, so that the key reaches the package;
        // once the package is ending the command may read it.
        {.name = "ctrl_c_on_a_terminal_while_the_preinstall_reads_it",
         .args = {"-q"},
         .terminal = true,
         .waiting = "preinstall",
         .env = {{"FAKEPLUG_WAIT_READ", "yes"}},
         .act = "wait_stopped \"$cmd\"\nprintf '\\003' >&3\nwait_noted preinstall INT\n"
                "printf 'late line\\n' >&3",
         .status = 1,
         .modes = {"inventory", "preinstall"},
         // Continued after the key, as a shell's `kill` does for a stopped job.
         .signals = {"preinstall INT", "preinstall CONT"},
         .out = {"Update package interrupted by SIGINT"}},
        {.name = "int_to_an_interactive_run_during_the_update",
         .typed = "y\n",
         .waiting = "update",
         .act = "kill -s INT -- \"-$pkg\"",
         .modes = all,
         .signals = {"update INT"},
         .out = {"The update completed successfully"}},
        // Stopped for longer than the update's time-out: the time does not count.
        {.name = "ctrl_z_then_fg_on_a_terminal",
         .args = {"-q"},
         .terminal = true,
         .job_of_a_shell = true,
         .waiting = "update",
         .timeouts = {.update = 3},
         .act = "printf '\\032' >&3\nwait_stopped \"$cmd\"\nwait_stopped \"$pkg\"\n"
                "wait_file \"$C/job.stopped\"\necho both > \"$C/stopped\"\nsleep 4\n"
                "touch \"$C/go\"",
         .modes = all,
         .signals = {"update CONT"},
         .out = {"Execution completed successfully."},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_file(c.path("stopped")), "both\n");
                 // The shell saw its job stopped as by the key: the package stops itself with
                 // SIGTSTP.
                 EXPECT_EQ(read_file(c.path("job.stopped")), "148\n");
             }},
        // Ctrl-Z while the update holds the terminal reaches the update alone; a package that
        // leads its own session cannot be continued by any shell: the stop is dropped, the
        // update's read goes on and the update ends by itself.
        {.name = "ctrl_z_while_the_update_of_a_session_leader_reads_the_terminal",
         .terminal = true,
         .typed = "y\n",
         .waiting = "update",
         .tenths = 5,
         .env = {{"FAKEPLUG_WAIT_READ", "yes"}},
         .timeouts = {.update = 10},
         .act = "wait_noted update CONT\nwait_foreground \"$pkg\" \"$cmd\"\nsleep 0.2\n"
                "printf '\\032' >&3\nwait_line read update",
         .modes = all,
         .signals = {"update CONT"},
         .out = {"The update completed successfully"}},
        // A command that stops itself under a wrapper of the job that watches no stops: the job
        // shell would never see the package stopped, so the command's time-out ends it.
        {.name = "own_stop_of_the_preinstall_under_a_wrapper",
         .args = {"-q"},
         .terminal = true,
         .job_of_a_shell = true,
         .under_a_wrapper = true,
         .waiting = "preinstall",
         .env = {{"FAKEPLUG_WAIT_STOP", "yes"}},
         .timeouts = {.phases = 2},
         .modes = all,
         .command_ends_itself = false,
         .out = {"Execution completed successfully."},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_file(c.path("job.stopped")), "0\n");
             }},
        // A pre-install that read the terminal and then died of its own alarm: its own failure,
        // not an interruption of the package; the update runs.
        {.name = "preinstall_that_read_the_terminal_dies_of_its_own_alarm",
         .terminal = true,
         .typed = "y\nanswer\n",
         .waiting = "preinstall",
         .tenths = 3,
         .env = {{"FAKEPLUG_WAIT_READ", "yes"}, {"FAKEPLUG_WAIT_END", "ALRM"}},
         .modes = all,
         .signals = {"preinstall CONT"},
         .out = {"The update completed successfully"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_fake_plugin_record(c.fake_plugin_record()).read_lines,
                           std::vector<std::string>{"answer"});
             }},
        // A pre-install that turned echo off is ended by Ctrl-C: the terminal echoes again for
        // what follows.
        {.name = "ctrl_c_ends_a_preinstall_that_turned_echo_off",
         .terminal = true,
         .typed = "y\nfirst\n",
         .waiting = "preinstall",
         .env = {{"FAKEPLUG_WAIT_READ", "yes"},
                 {"FAKEPLUG_WAIT_STTY", "-echo"},
                 {"FAKEPLUG_WAIT_KEYS", "default"},
                 {"FAKEPLUG_NOTE_TERMINAL", "yes"}},
         .act = "wait_until 'echo never went off' grep -q \"^terminal${tab}preinstall${tab}-echo\" "
                "\"$C/plugin_record\"\nprintf '\\003' >&3",
         .modes = all,
         .signals = {"preinstall CONT"},
         .command_ends_itself = false,
         .out = {"The update completed successfully"},
         .check =
             [](IsolatedCase& c, const RunResult&) {
                 EXPECT_EQ(read_fake_plugin_record(c.fake_plugin_record()).terminal,
                           (std::vector<std::string>{"inventory echo", "preinstall echo",
                                                     "preinstall -echo", "update echo",
                                                     "postinstall echo"}));
             }},
        // No shell can continue a package whose process group is orphaned: it goes on, and the
        // stopped command is ended at its time-out (a failed pre-install is passed over).
        {.name = "command_stopped_in_an_orphaned_group",
         .args = {"-q"},
         .waiting = "preinstall",
         .tenths = 50,
         .timeouts = {.phases = 2},
         .act = "kill -s STOP \"$cmd\"",
         .modes = all,
         .command_ends_itself = false,
         .out = {"Execution completed successfully."}},
        // A package stopped by its own output would never end (the session's limit ends it).
        {.name = "progress_dots_with_tostop",
         .terminal = true,
         .tostop = true,
         .typed = "y\n",
         .waiting = "update",
         .tenths = 30,
         .modes = all,
         .out = {"....", "The update completed successfully"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Roads, Signals, ::testing::ValuesIn(signal_rows()), row_name_of<SignalRow>);

// A second start while a first instance waits inside its inventory plug-in (which reads a line
// from its standard input, a FIFO the script holds open), both in one namespace.
struct SecondStart {
    const char* name;
    const char* user;
    int status;
    const char* out;
};

class SingleInstance : public ::testing::TestWithParam<SecondStart> {};

TEST_P(SingleInstance, SecondStartIsRefusedAndTheFirstRunsOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const SecondStart& second = GetParam();
    IsolatedCase c(KP_E2E_ROOT, std::string("lock_") + second.name);
    c.write_package(fake_plugin_package(), KP_E2E_SIMBMC, kPackageName);
    c.set_ipmi_modules_loaded(true);
    PackageRun settings;
    settings.env["FAKEPLUG_SCENARIO"] = "stdin";
    const std::string body =
        "mkfifo \"$C/first.in\"\n"
        "run_pkg first \"$C/first.in\" root -q &\n"
        "first=$!\n"
        "exec 3> \"$C/first.in\"\n"
        "i=0\n"
        "until grep -q \"$(printf 'call\\tinventory')\" \"$C/plugin_record\" 2>/dev/null; do\n"
        "  i=$((i + 1))\n"
        "  if [ \"$i\" -gt 1200 ]; then echo 'first instance never reached its plug-in' >&2; exit 3; fi\n"
        "  sleep 0.05\n"
        "done\n"
        "cp /var/log/vesk/updatepackage/.lock \"$C/lock_before\"\n"
        "run_pkg second /dev/null " + std::string(second.user) + " -q\n"
        "cp /var/log/vesk/updatepackage/.lock \"$C/lock_after\"\n"
        "echo go >&3\n"
        "exec 3>&-\n"
        "wait \"$first\"\n";
    ASSERT_EQ(c.run_script(body, settings), 0) << read_file(c.path("harness.log"));
    const RunResult first = c.result_of("first");
    const RunResult refused = c.result_of("second");
    SCOPED_TRACE("second stdout:\n" + refused.out + "\nfirst stdout:\n" + first.out);
    EXPECT_EQ(refused.status, second.status);
    EXPECT_THAT(refused.out, HasSubstr(second.out));
    EXPECT_EQ(read_file(c.path("lock_after")), read_file(c.path("lock_before")));
    EXPECT_EQ(first.status, 0);
    EXPECT_THAT(first.out, HasSubstr("Execution completed successfully.\n"));
    EXPECT_FALSE(file_exists(c.log_folder() + "/updatepackage/.lock"));
    EXPECT_THAT(entries_of(c.temp_folder()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SingleInstance,
    ::testing::Values(
        SecondStart{"root", "root", 1,
                    "Exit code = 1 (An update package is already running. Wait until it is "
                    "completed before proceeding with another update.)\n"},
        SecondStart{"nobody", "nobody", 11,
                    "Error: Package execution requires 'root' user privileges.\n"}),
    ParamName());

}  // namespace
}  // namespace kp::test
