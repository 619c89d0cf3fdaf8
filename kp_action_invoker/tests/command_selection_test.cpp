// The action context's start values and setters, and the choice of command line, output file
// and time-out with the debug lines the choice writes.
#include "action_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_logger.h"

namespace {

using kp::ActionContext;
using kp::PIEPlugin;
using kp::SelectedCommand;
using kp::TimeoutKind;
using Lines = std::vector<std::string>;

const std::vector<std::string> kTokens = {">", ">>", "|"};

// Expects create("en") to differ from a default-built context only in the tokens and language,
// with both validity flags true, every list empty, last_code 0 and no time-out given.
TEST(ActionContext, StartsWithTheTokensTheLanguageAndBothValidityFlagsSet) {
    ActionContext context = ActionContext::create("en");
    EXPECT_EQ(context.inventory_settings.redirection_tokens, kTokens);
    EXPECT_EQ(context.update_settings.redirection_tokens, kTokens);
    EXPECT_EQ(context.language, "en");
    EXPECT_TRUE(context.system_valid);
    EXPECT_TRUE(context.os_valid);
    ActionContext expected;
    expected.inventory_settings.redirection_tokens = kTokens;
    expected.update_settings.redirection_tokens = kTokens;
    expected.language = "en";
    EXPECT_EQ(context.package, expected.package);
    EXPECT_EQ(context.inventory, expected.inventory);
    EXPECT_EQ(context.smbios, expected.smbios);
    EXPECT_TRUE(context.validated_devices.empty() && context.valid_operating_systems.empty() &&
                context.supported_system_displays.empty() && context.fqdd_list.empty());
    EXPECT_EQ(context.inventory_settings.last_code, 0);
    EXPECT_FALSE(context.update_settings.timeout_given);

    // A true flag sets the inventory pass-through and false the update one; the second update call
    // replaces the first, so "-u -y" is kept, as checked below.
    context.set_pass_through("-i -x", true);
    context.set_pass_through("-u -x", false);
    context.set_pass_through("-u -y", false);
    context.set_install_path_command("tool -u -p /opt/x");
    EXPECT_EQ(context.inventory_settings.pass_through, "-i -x");
    EXPECT_EQ(context.update_settings.pass_through, "-u -y");
    EXPECT_EQ(context.update_settings.install_path_command, "tool -u -p /opt/x");
}

// The list order, not the position in the command, decides the cut: in "a > b | c" with {"|",
// ">"}, "|" is tried first, so the result is "a > b ". Quotes are not honoured ("'a > b'" is cut
// inside them), the space before the token stays, and an empty command or token list comes back
// unchanged with cut false.
TEST(CutRedirection, CutsAtTheFirstTokenInListOrderThatOccurs) {
    struct Case {
        std::string command;
        std::vector<std::string> tokens;
        std::string expected;
        bool cut;
    };
    const Case cases[] = {
        {"tool -i -o inv.xml > out.txt", kTokens, "tool -i -o inv.xml ", true},
        {"tool -u >> log.txt", kTokens, "tool -u ", true},
        {"tool -u | tee x > y", kTokens, "tool -u | tee x ", true},
        {"tool -u | tee x", kTokens, "tool -u ", true},
        {"tool>x", kTokens, "tool", true},
        {"tool -u 'a > b'", kTokens, "tool -u 'a ", true},
        {"tool -u", kTokens, "tool -u", false},
        {"", kTokens, "", false},
        {"a > b | c", {"|", ">"}, "a > b ", true},
        {"a > b", {}, "a > b", false},
    };
    for (const Case& c : cases) {
        kp::CutCommand got = kp::cut_redirection(c.command, c.tokens);
        EXPECT_EQ(got.command, c.expected) << c.command;
        EXPECT_EQ(got.cut, c.cut) << c.command;
    }
}

// The normal command has no redirection, while the forced one ends in "> forced.xml", so cutting
// it leaves "tool -u -f " with its trailing space.
PIEPlugin plugin() {
    PIEPlugin p;
    p.startfile = "tool";
    p.cli_to_file = {"tool -u -o update.xml", "update.xml"};
    p.cliforce_to_file = {"tool -u -f > forced.xml", "forced.xml"};
    return p;
}

// Priority is pass-through, then install path, then the configured pair, and selective_update is
// appended after a space in every case. Pass-through builds startfile + " " + pass_through with no
// output file. The install-path command is kept whole, "> x" included, and only "exec_command" is
// logged. The forced case shows the double space: "tool -u -f " + " " + "-su dev1,dev2", with cut
// true and forced.xml as output.
TEST(SelectUpdateCommand, PassThroughOverInstallPathOverTheConfiguredPairSelectiveUpdateAlways) {
    struct Case {
        const char* what;
        std::string pass_through;
        std::string install_path;
        bool force;
        SelectedCommand expected;
        Lines log;
    };
    const Case cases[] = {
        {"pass-through", "-x", "inst -p /opt", false, {"tool -x -su dev1,dev2", "", false},
         {"Pass through is enabled. tool -x"}},
        {"install path", "", "inst -p /opt > x", false, {"inst -p /opt > x -su dev1,dev2", "", false},
         {"exec_command"}},
        {"normal", "", "", false, {"tool -u -o update.xml -su dev1,dev2", "update.xml", false}, {}},
        {"forced", "", "", true, {"tool -u -f  -su dev1,dev2", "forced.xml", true}, {}},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger logger;
        kp::UpdateSettings settings = ActionContext::create("en").update_settings;
        settings.pass_through = c.pass_through;
        settings.install_path_command = c.install_path;
        settings.selective_update = "-su dev1,dev2";
        SelectedCommand got = kp::select_update_command(settings, plugin(), c.force);
        EXPECT_EQ(got.command, c.expected.command) << c.what;
        EXPECT_EQ(got.output_file, c.expected.output_file) << c.what;
        EXPECT_EQ(got.cut, c.expected.cut) << c.what;
        EXPECT_EQ(logger.debug_entries(), c.log) << c.what;
    }
}

// An empty forced command gets no selective-update suffix, even when one is set, yet the output
// file still comes from the forced pair.
TEST(SelectUpdateCommand, AnEmptyForcedCommandStaysEmpty) {
    kp::test::ScopedTestLogger logger;
    PIEPlugin p = plugin();
    p.cliforce_to_file = {"", "update.xml"};
    kp::UpdateSettings settings = ActionContext::create("en").update_settings;
    EXPECT_EQ(kp::select_update_command(settings, p, true).command, "");
    settings.selective_update = "-su dev1";
    SelectedCommand got = kp::select_update_command(settings, p, true);
    EXPECT_EQ(got.command, "");
    EXPECT_EQ(got.output_file, "update.xml");
}

// Without pass-through, "inv -i > inv.xml" is cut to "inv -i ", and the debug line joins command
// and file with a space, hence the two spaces. With pass-through the command is startfile + " " +
// pass_through, with no output file and no cut.
TEST(SelectInventoryCommand, PassThroughCommandElseTheCutFileCommand) {
    PIEPlugin p;
    p.startfile = "inv";
    p.cli_to_file = {"inv -i > inv.xml", "inv.xml"};
    kp::InventorySettings settings = ActionContext::create("en").inventory_settings;
    {
        kp::test::ScopedTestLogger logger;
        SelectedCommand got = kp::select_inventory_command(settings, p);
        EXPECT_EQ(got.command, "inv -i ");
        EXPECT_EQ(got.output_file, "inv.xml");
        EXPECT_TRUE(got.cut);
        EXPECT_EQ(logger.debug_entries(), Lines{"Pass through is not enabled. inv -i  inv.xml"});
    }
    settings.pass_through = "-i -x";
    kp::test::ScopedTestLogger logger;
    SelectedCommand got = kp::select_inventory_command(settings, p);
    EXPECT_EQ(got.command, "inv -i -x");
    EXPECT_EQ(got.output_file, "");
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(logger.debug_entries(), Lines{"Pass through is enabled. inv -i -x"});
}

// Expects the package time-out of 600 to win unless the command line gave a larger value. An equal
// or smaller given value (600, 300) keeps 600 and logs the "less" line with 600. Without a given
// value, 600 is kept and nothing is logged, even for 900.
TEST(SelectTimeout, TheCommandLineCanOnlyRaiseThePackagesTimeOut) {
    struct Case {
        bool given;
        uint64_t command_line;
        TimeoutKind kind;
        uint64_t expected;
        Lines log;
    };
    // Each expected message ends in a space, and the chosen time-out is appended to it.
    const std::string inv_greater =
        "Cli configured inv timeout is greater than KOB inv timeout, thus override with cli inv "
        "timeout ";
    const std::string inv_less =
        "Cli configured inv timeout is less than KOB inv timeout, thus ignore cli inv timeout and "
        "consider KOB inv timeout ";
    const std::string upd_greater =
        "Cli configured update timeout is greater than KOB update timeout, thus override with "
        "cli update timeout ";
    const std::string upd_less =
        "Cli configured update timeout is less than KOB update timeout, thus ignore cli update "
        "timeout and consider KOB update timeout ";
    const Case cases[] = {
        {true, 900, TimeoutKind::Inventory, 900, {inv_greater + "900"}},
        {true, 600, TimeoutKind::Inventory, 600, {inv_less + "600"}},
        {true, 300, TimeoutKind::Inventory, 600, {inv_less + "600"}},
        {false, 900, TimeoutKind::Inventory, 600, {}},
        {true, 900, TimeoutKind::Update, 900, {upd_greater + "900"}},
        {true, 300, TimeoutKind::Update, 600, {upd_less + "600"}},
        {false, 0, TimeoutKind::Update, 600, {}},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger logger;
        EXPECT_EQ(kp::select_timeout(600, c.given, c.command_line, c.kind), c.expected);
        EXPECT_EQ(logger.debug_entries(), c.log);
    }
}

}  // namespace
