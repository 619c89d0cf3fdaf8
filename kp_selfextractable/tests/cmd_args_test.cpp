/*
 * Checks kp::parse_cmd_args and kp::check_option_combination against tables of cases. Each parse
 * case passes an argument vector and compares two things: the set of fields that describe finds
 * changed from their initial values, and the text written to the report stream. Each combination
 * case parses first, then judges the resulting record and compares the three members of the
 * OptionCheck. Separate tests cover each flag spelling, standard output as the default report
 * stream, independence from the ICU default locale, and the usage text byte for byte against a
 * golden file.
 */
#include "cmd_args.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "files.h"

namespace {

using Fields = std::set<std::string>;

// Every field that differs from its initial value, as "name" or "name=value", so a case states
// the whole record and a field set by mistake shows up.
Fields describe(const kp::CmdArgs& a) {
    // The set is rebuilt from scratch on each call, so two records compare equal only when exactly
    // the same fields differ from their initial values.
    Fields f;
    // The lambda picks a branch at compile time from the field's type. A bool appears by name when
    // true, a string as name=value when non-empty, and anything else as name=value when non-zero.
    // For example, an inv_timeout of 7 gives "inv_timeout=7", while 0 gives nothing, which is why
    // TimeoutZero expects only upd_timeout_set.
    auto add = [&f](const char* name, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
            if (v) f.insert(name);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            if (!v.empty()) f.insert(std::string(name) + "=" + v);
        } else {
            if (v != 0) f.insert(std::string(name) + "=" + std::to_string(v));
        }
    };
// The macro stringizes the member name, so set entries spell the fields exactly as the cases do. A
// field missing from the list below is never compared.
#define KP_FIELD(name) add(#name, a.name)
    KP_FIELD(install_path); KP_FIELD(pass_through); KP_FIELD(ascii_log_path);
    KP_FIELD(unicode_log_path); KP_FIELD(extract_path); KP_FIELD(selective_update_list);
    KP_FIELD(inv_timeout); KP_FIELD(upd_timeout); KP_FIELD(args_present); KP_FIELD(invalid);
    KP_FIELD(help); KP_FIELD(silent); KP_FIELD(force); KP_FIELD(check_only); KP_FIELD(reboot);
    KP_FIELD(update_rollback); KP_FIELD(query_inventory); KP_FIELD(pass_through_set);
    KP_FIELD(install_path_set); KP_FIELD(ascii_log_set); KP_FIELD(unicode_log_set);
    KP_FIELD(extract_set); KP_FIELD(selective_update_set); KP_FIELD(drivers_set); KP_FIELD(list);
    KP_FIELD(version); KP_FIELD(framework_version); KP_FIELD(installer_version);
    KP_FIELD(other_option_seen); KP_FIELD(inv_timeout_set); KP_FIELD(upd_timeout_set);
    KP_FIELD(stop_on_failure); KP_FIELD(uninstall);
#undef KP_FIELD
    return f;
}

// Element 0 of args is the program name. fields is the exact expected describe set, and output is
// the exact expected report text, with one line per reported argument.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    Fields fields;
    std::string output;
};

// Most cases: an option after the program name.
const char* const A = "args_present";
// The extract cases that omit O show that --extract and its folder leave this field unset. When
// the argument after --extract is -q, it is taken as the folder, so silent stays unset, yet the
// field is still set.
const char* const O = "other_option_seen";

// Rejected arguments are reported lower-cased as "invalid option -- <arg>". The exception is
// "--extract=<x>", which gets "Invalid option: " followed by the argument as typed. Every case's
// output ends with a newline or is empty.
const ParseCase kParseCases[] = {
    {"ProgramOnly", {"pkg"}, {}, ""},
    {"EmptyProgramName", {""}, {"invalid"}, "invalid option -- \n"},
    {"EmptyArgumentIsReported", {"pkg", "-q", "", "-f"}, {A, O, "invalid", "silent", "force"},
     "invalid option -- \n"},
    {"UpperCaseFlag", {"pkg", "-Q"}, {A, O, "silent"}, ""},
    {"NoEffectFlags", {"pkg", "-i", "-DEBUGINV", "-fi", "-FactoryInstall"}, {A, O}, ""},
    {"DashNIsNoOption", {"pkg", "-n"}, {A, O, "invalid"}, "invalid option -- -n\n"},
    {"EveryRejectedArgumentReported", {"pkg", "-N", "-q", "--Bogus=X"},
     {A, O, "invalid", "silent"}, "invalid option -- -n\ninvalid option -- --bogus=x\n"},
    // Extract command: matched as typed, takes the next argument whatever it is.
    {"ExtractUpperCaseIsNoOption", {"pkg", "--EXTRACT", "dir"}, {A, O, "invalid"},
     "invalid option -- --extract\ninvalid option -- dir\n"},
    {"ExtractFolderKeptAsTyped", {"pkg", "--extract", "My Dir"},
     {A, "extract_path=My Dir", "extract_set"}, ""},
    {"ExtractSwallowsOption", {"pkg", "--extract", "-q"}, {A, O, "extract_set"}, ""},
    {"ExtractLast", {"pkg", "--extract"}, {A, "extract_set"}, ""},
    {"ExtractEmptyFolder", {"pkg", "--extract", ""}, {A, "extract_set"}, ""},
    {"ExtractWithEquals", {"pkg", "--extract=d", "x"}, {A, "extract_path=x", "extract_set", "invalid"},
     "Invalid option: --extract=d\n"},
    {"ExtractWithEqualsLast", {"pkg", "--extract=d"}, {A, "extract_set", "invalid"},
     "Invalid option: --extract=d\n"},
    {"ExtractPrefix", {"pkg", "--extractall", "d"}, {A, "extract_path=d", "extract_set"}, ""},
    {"ExtractThenOption", {"pkg", "--extract", "d", "-v"},
     {A, O, "extract_path=d", "extract_set", "version"}, ""},
    {"LaterExtractReplacesFolder", {"pkg", "--extract", "a", "--extract", "-c"},
     {A, O, "extract_set"}, ""},
    // Valued options: matched in lower case, value as typed.
    {"LogKeepsCase", {"pkg", "-L=/Tmp/My.log"}, {A, O, "ascii_log_path=/Tmp/My.log", "ascii_log_set"}, ""},
    {"LongLog", {"pkg", "-LOG=/Tmp/A=B"}, {A, O, "ascii_log_path=/Tmp/A=B", "ascii_log_set"}, ""},
    {"EmptyLog", {"pkg", "-l="}, {A, O, "invalid"}, "invalid option -- -l=\n"},
    {"EmptyLongLog", {"pkg", "-log="}, {A, O, "invalid"}, "invalid option -- -log=\n"},
    {"UnicodeLog", {"pkg", "-Ulog=/V/U.Log"}, {A, O, "unicode_log_path=/V/U.Log", "unicode_log_set"}, ""},
    {"EmptyUnicodeLog", {"pkg", "-u="}, {A, O, "invalid"}, "invalid option -- -u=\n"},
    {"DeviceListNormalised", {"pkg", "-su=Disk.1;Disk.2 RAID.3"},
     {A, O, "selective_update_list=disk.1,disk.2,raid.3", "selective_update_set"}, ""},
    {"LongDeviceListLowersAsciiOnly", {"pkg", "--SelectiveUpdate=\xC3\x84;B"},
     {A, O, "selective_update_list=\xC3\x84,b", "selective_update_set"}, ""},
    {"EmptyDeviceList", {"pkg", "-su="}, {A, O, "selective_update_set"}, ""},
    {"EmptyXml", {"pkg", "-xml="}, {A, O, "invalid"}, "invalid option -- -xml=\n"},
    {"Xml", {"pkg", "-XML=Any"}, {A, O}, ""},
    {"EmptyDrivers", {"pkg", "-drivers="}, {A, O, "drivers_set", "invalid"}, "invalid option -- -drivers=\n"},
    {"Drivers", {"pkg", "-Drivers=/d"}, {A, O, "drivers_set"}, ""},
    {"EmptyInstallPath", {"pkg", "--installpath="}, {A, O, "install_path_set", "invalid"}, "invalid option -- --installpath=\n"},
    {"ShortInstallPath", {"pkg", "-InstallPath=/Opt/X"},
     {A, O, "install_path=/Opt/X", "install_path_set"}, ""},
    {"EmptyBmcPath", {"pkg", "--bmcpath="}, {A, O, "invalid"}, "invalid option -- --bmcpath=\n"},
    {"BmcPath", {"pkg", "--BMCPATH=usbnic"}, {A, O}, ""},
    {"PassThrough", {"pkg", "--PassThrough=Run Now"},
     {A, O, "pass_through=Run Now", "pass_through_set"}, ""},
    {"EmptyPassThrough", {"pkg", "--passthrough="}, {A, O, "pass_through_set", "invalid"}, "invalid option -- --passthrough=\n"},
    // Time-outs: an optional "+" and decimal digits that fit 64 bits.
    {"TimeoutPlusAndZeros", {"pkg", "--invtimeout=+007"}, {A, O, "inv_timeout=7", "inv_timeout_set"}, ""},
    {"TimeoutLargest", {"pkg", "--UPDTIMEOUT=18446744073709551615"},
     {A, O, "upd_timeout=18446744073709551615", "upd_timeout_set"}, ""},
    {"TimeoutZero", {"pkg", "--updtimeout=0"}, {A, O, "upd_timeout_set"}, ""},
    {"TimeoutUnit", {"pkg", "--invtimeout=10s"}, {A, O, "invalid"}, "invalid option -- --invtimeout=10s\n"},
    {"TimeoutNegative", {"pkg", "--invtimeout=-5"}, {A, O, "invalid"}, "invalid option -- --invtimeout=-5\n"},
    {"TimeoutOverflow", {"pkg", "--invtimeout=18446744073709551616"}, {A, O, "invalid"}, "invalid option -- --invtimeout=18446744073709551616\n"},
    {"TimeoutEmpty", {"pkg", "--invtimeout="}, {A, O, "invalid"}, "invalid option -- --invtimeout=\n"},
    {"TimeoutSignOnly", {"pkg", "--updtimeout=+"}, {A, O, "invalid"}, "invalid option -- --updtimeout=+\n"},
    {"TimeoutTwoSigns", {"pkg", "--updtimeout=++1"}, {A, O, "invalid"}, "invalid option -- --updtimeout=++1\n"},
    {"TimeoutSpace", {"pkg", "--updtimeout= 1"}, {A, O, "invalid"}, "invalid option -- --updtimeout= 1\n"},
    // Lower-casing beyond ASCII.
    {"KelvinSignMatchesK", {"pkg", "--framewor\xE2\x84\xAAversion"}, {A, O, "framework_version"}, ""},
    {"NonAsciiReportedInLowerCase", {"pkg", "-\xC3\x84"}, {A, O, "invalid"}, "invalid option -- -\xC3\xA4\n"},
    {"DottedCapitalIGrows", {"pkg", "-\xC4\xB0nstallpath=/x"}, {A, O, "invalid"},
     "invalid option -- -i\xCC\x87nstallpath=/x\n"},
    {"FinalSigma", {"pkg", "-\xCE\x91\xCE\xA3"}, {A, O, "invalid"},
     "invalid option -- -\xCE\xB1\xCF\x82\n"},
    {"SigmaInsideAWord", {"pkg", "-\xCE\xA3\xCE\x91"}, {A, O, "invalid"},
     "invalid option -- -\xCF\x83\xCE\xB1\n"},
    {"IllFormedBytesKept", {"pkg", "-Q\xFF\xC3"}, {A, O, "invalid"}, "invalid option -- -q\xFF\xC3\n"},
};

// Makes gtest print only the case name for a failing parameter, instead of dumping the struct's
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesRecordAndReport) {
    // A fresh stream per case, so the output holds only this call's report.
    std::ostringstream out;
    const kp::CmdArgs args = kp::parse_cmd_args(GetParam().args, out);
    EXPECT_EQ(describe(args), GetParam().fields);
    EXPECT_EQ(out.str(), GetParam().output);
}

// Test names come from the case names. gtest needs them unique and made only of letters, digits
// and underscores, which each name here satisfies.
INSTANTIATE_TEST_SUITE_P(CmdArgs, Parse, testing::ValuesIn(kParseCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Mixed-case spellings show that flags match regardless of case.
TEST(Parse, EveryFlagSpellingSetsItsOwnField) {
    const std::pair<const char*, const char*> flags[] = {
        {"-H", "help"},
        {"--Help", "help"},
        {"-V", "version"},
        {"--VERSION", "version"},
        {"--FrameworkVersion", "framework_version"},
        {"-fV", "framework_version"},
        {"--InstallerVersion", "installer_version"},
        {"-Iv", "installer_version"},
        {"-F", "force"},
        {"-R", "reboot"},
        {"-C", "check_only"},
        {"-QI", "query_inventory"},
        {"--QueryInventory", "query_inventory"},
        {"-X", "uninstall"},
        {"--StopOnFailure", "stop_on_failure"},
        {"--LIST", "list"},
        {"--URB", "update_rollback"},
    };
    // Each spelling is parsed alone after "pkg" and must yield exactly args_present,
    // other_option_seen and its own field. A spelling that also set a neighbouring field would
    // fail, and the streamed spelling names which one did.
    for (const auto& [spelling, field] : flags) {
        std::ostringstream out;
        EXPECT_EQ(describe(kp::parse_cmd_args({"pkg", spelling}, out)), (Fields{A, O, field}))
            << spelling;
        EXPECT_EQ(out.str(), "");
    }
}

TEST(Parse, ReportsOnStandardOutputByDefault) {
    testing::internal::CaptureStdout();
    // Uses the overload without a stream, whose report is captured from standard output.
    const kp::CmdArgs args = kp::parse_cmd_args({"pkg", "-n"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid option -- -n\n");
    EXPECT_TRUE(args.invalid);
}

// A Turkish default locale would lower-case "I" to a dotless i that no option matches.
TEST(Parse, TheDefaultLocaleDoesNotChangeMatching) {
    // Saved as a string so it can be restored after parsing under the Turkish default.
    const std::string previous = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::ostringstream out;
    // Expects "-I" to set nothing and "-IV" to set installer_version, with no report.
    // Locale-dependent lower-casing would give a dotless i and report both as invalid.
    const kp::CmdArgs args = kp::parse_cmd_args({"pkg", "-I", "-IV"}, out);
    // Restored before the checks, so tests that follow run under the previous default.
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(describe(args), (Fields{A, O, "installer_version"}));
    EXPECT_EQ(out.str(), "");
}

struct CombinationCase {
    const char* name;
    std::vector<std::string> args;
    kp::OptionCheck expected;
};

// Value-initialised: the case the combination check allows.
constexpr kp::OptionCheck kAllowed{};
// kRefused and kInvalid differ in the second member and in the message. The test compares every
// member, so a change in any one of them fails.
constexpr kp::OptionCheck kRefused{true, true, "Invalid option combination"};
constexpr kp::OptionCheck kInvalid{true, false, "Invalid option:"};

// RebootWithoutSilent is allowed while ForceWithoutSilent is refused, and a rejected argument
// gives kInvalid even when the combination alone would be refused. In ExtractSwallowingSilent, -q
// is consumed as the folder and the case expects kRefused.
const CombinationCase kCombinationCases[] = {
    {"Nothing", {"pkg"}, kAllowed},
    {"QueryInventoryWithoutSilent", {"pkg", "-qi"}, kRefused},
    {"QueryInventorySilentCheck", {"pkg", "-qi", "-q", "-c"}, kAllowed},
    {"QueryInventoryWithForce", {"pkg", "-qi", "-q", "-f"}, kRefused},
    {"QueryInventoryWithReboot", {"pkg", "-qi", "-q", "-r"}, kRefused},
    {"QueryInventoryWithDeviceList", {"pkg", "-qi", "-q", "-su=a"}, kRefused},
    {"QueryInventoryWithInstallPath", {"pkg", "-qi", "-q", "--installpath=/p"}, kRefused},
    {"QueryInventoryWithList", {"pkg", "-qi", "-q", "--list"}, kRefused},
    {"DeviceListWithList", {"pkg", "-su=a", "-q", "--list"}, kRefused},
    {"DeviceListWithoutSilent", {"pkg", "-su=a"}, kRefused},
    {"DeviceListWithHelp", {"pkg", "-su=a", "-q", "-h"}, kRefused},
    {"DeviceListSilentForced", {"pkg", "-su=a", "-q", "-f"}, kAllowed},
    {"DeviceListWithCheckAndForce", {"pkg", "-su=a", "-q", "-c", "-f"}, kRefused},
    {"InstallPathWithoutSilent", {"pkg", "--installpath=/p"}, kRefused},
    {"InstallPathWithVersion", {"pkg", "--installpath=/p", "-q", "-v"}, kRefused},
    {"InstallPathSilent", {"pkg", "--installpath=/p", "-q"}, kAllowed},
    {"CheckWithForce", {"pkg", "-c", "-f"}, kRefused},
    {"CheckWithReboot", {"pkg", "-c", "-r", "-q"}, kRefused},
    {"ForceWithoutSilent", {"pkg", "-f"}, kRefused},
    {"ForceSilent", {"pkg", "-f", "-q"}, kAllowed},
    {"RebootWithoutSilent", {"pkg", "-r"}, kAllowed},
    {"ExtractAlone", {"pkg", "--extract", "d"}, kAllowed},
    {"ExtractWithVersion", {"pkg", "--extract", "d", "-v"}, kRefused},
    {"ExtractSwallowingSilent", {"pkg", "--extract", "-q"}, kRefused},
    {"RejectedArgument", {"pkg", "-n"}, kInvalid},
    {"RejectedArgumentBeatsRefusedCombination", {"pkg", "-c", "-f", "-l="}, kInvalid},
};

void PrintTo(const CombinationCase& c, std::ostream* os) { *os << c.name; }

class Combination : public testing::TestWithParam<CombinationCase> {};

TEST_P(Combination, IsJudged) {
    std::ostringstream out;
    // The parse report goes to out and is not checked here; only the judgement of the record is
    // compared.
    const kp::OptionCheck check = kp::check_option_combination(kp::parse_cmd_args(GetParam().args, out));
    EXPECT_EQ(check.refused, GetParam().expected.refused);
    EXPECT_EQ(check.print_message, GetParam().expected.print_message);
    EXPECT_EQ(check.message, GetParam().expected.message);
}

INSTANTIATE_TEST_SUITE_P(CmdArgs, Combination, testing::ValuesIn(kCombinationCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Usage, MatchesGoldenFileByteForByte) {
    // The golden file is found beside this source file through __FILE__, not through the working
    // directory.
    const auto golden_path = std::filesystem::path(__FILE__).parent_path() / "usage.golden";
    const std::string golden = kp::test::read_file(golden_path.string());
    // The ASSERT stops the test if the golden file is missing or of another size, before the text
    // comparison.
    ASSERT_EQ(golden.size(), 1835u);
    EXPECT_EQ(kp::usage_text(), golden);
    testing::internal::CaptureStdout();
    kp::print_usage();
    // print_usage writes the same text followed by exactly one newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), golden + "\n");
}

}  // namespace
