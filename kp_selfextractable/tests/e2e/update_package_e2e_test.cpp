// The update package end to end: real packages (the product executable, or its simulated-BMC
// build, with the fake plug-in's archive appended) run as root in namespaces of their own.
// One table; every row also checks the log footer against the exit status and that no work
// folder, lock file or debug log is left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_plugin.h"
#include "files.h"
#include "namespace_run.h"

#ifndef KP_E2E_PRODUCT
#error "KP_E2E_PRODUCT must name the product executable"
#endif

namespace kp::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPackageName = "Fake_Firmware_FAKE01_LN64_2.0.0_A00.BIN";

enum class Build { SimulatedBmc, Product };

struct Row;
using Check = std::function<void(const Row&, IsolatedCase&, const RunResult&)>;

struct Row {
    std::string name;
    std::vector<std::string> args;
    int status = 0;
    std::vector<std::string> out;  // each in standard output
    std::string scenario = "ok";
    std::string stdin_text;
    bool as_nobody = false;
    Build build = Build::SimulatedBmc;
    // Changes to the package before it is written (a missing Version.txt, say).
    std::function<void(PackageBuilder&)> package;
    // Files of the case before the run.
    std::function<void(IsolatedCase&)> prepare;
    Check check;
};

std::string executable(Build build) {
    return build == Build::Product ? KP_E2E_PRODUCT : KP_E2E_SIMBMC;
}

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    return names;
}

void expect_clean_exit(const Row& row, IsolatedCase& c, const RunResult& r) {
    EXPECT_THAT(entries_of(c.temp_folder()), ::testing::IsEmpty()) << "work folder left in /tmp";
    EXPECT_THAT(entries_of(c.opt_folder()), ::testing::IsEmpty()) << "work folder left in /opt/vesk";
    EXPECT_FALSE(file_exists(c.log_folder() + "/updatepackage/.lock")) << "lock file left";
    EXPECT_THAT(c.debug_logs(), ::testing::IsEmpty()) << "debug log not merged";
    const std::string main_log = c.main_log();
    if (!row.as_nobody) {
        EXPECT_THAT(main_log, HasSubstr("Update Package finished.  Exit code = " +
                                        std::to_string(r.status) + "\n"));
    }
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class UpdatePackage : public ::testing::TestWithParam<Row> {};

TEST_P(UpdatePackage, EndsWithItsDocumentedResult) {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
    const Row& row = GetParam();
    IsolatedCase c(KP_E2E_ROOT, row.name);
    PackageBuilder package = fake_plugin_package();
    if (row.package) row.package(package);
    c.write_package(package, executable(row.build), kPackageName);
    // The simulated BMC stands behind a loaded driver; the product finds none.
    c.set_ipmi_modules_loaded(row.build == Build::SimulatedBmc);
    if (row.prepare) row.prepare(c);
    PackageRun run;
    // "@x" names x in the case folder.
    for (const std::string& a : row.args)
        run.args.push_back(a.starts_with("@") ? c.path(a.substr(1)) : a);
    run.stdin_text = row.stdin_text;
    run.as_nobody = row.as_nobody;
    run.env["FAKEPLUG_SCENARIO"] = row.scenario;
    const RunResult r = c.run(run);
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err + "\ncase: " + c.folder());
    EXPECT_EQ(r.status, row.status);
    for (const std::string& text : row.out) EXPECT_THAT(r.out, HasSubstr(text));
    expect_clean_exit(row, c, r);
    if (row.check) row.check(row, c, r);
}

std::string extract_target(IsolatedCase& c, const std::string& name) {
    return c.path("extract/" + name);
}

const Row kRows[] = {
    // The commands that update nothing.
    {.name = "list",
     .args = {"--list"},
     .out = {"package.xml\n", "PIEConfig.xml\n", "Version.txt\n", "l64/fakeplug\n"}},
    {.name = "version_paged",
     .args = {"-v"},
     .check =
         [](const Row&, IsolatedCase& c, const RunResult& r) {
             EXPECT_THAT(c.paged_text(), HasSubstr("Update Package 25.04.00 (BLD_725) \n"));
             EXPECT_THAT(c.paged_text(), HasSubstr("Fake plug-in package 2.0.0\n"));
             EXPECT_THAT(r.out, Not(HasSubstr("Fake plug-in package")));
         }},
    {.name = "version_missing",
     .args = {"-v"},
     .status = 1,
     .out = {"Version.txt File not found in archive"},
     .package = [](PackageBuilder& p) { p.without_version_text(); }},
    {.name = "extract_new",
     .args = {"--extract", "@extract/new"},
     .check =
         [](const Row&, IsolatedCase& c, const RunResult& r) {
             const std::string folder = extract_target(c, "new");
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
         [](const Row&, IsolatedCase& c, const RunResult&) {
             EXPECT_EQ(read_file(c.path("extract/full/keep.txt")), "kept");
             EXPECT_THAT(entries_of(c.path("extract/full")), ::testing::ElementsAre("keep.txt"));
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
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Roads, UpdatePackage, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace kp::test
