// Element and attribute rules, fed as small documents.
#include <gtest/gtest.h>

#include <string>

#include "pie_config.h"
#include "pie_config_fixture.h"

namespace kp {
namespace {

// Wraps the body in a PIEConfig root. A refused document records a non-fatal failure and returns a
// default PIEConfig, so the remaining expectations still run.
PIEConfig read_body(const std::string& body) {
    auto config =
        parse_pie_config_text("<PIEConfig SchemaVersion=\"1.5\">" + body + "</PIEConfig>");
    if (!config) ADD_FAILURE() << "refused: " << body;
    return config.value_or(PIEConfig{});
}

struct FlagCase {
    std::string body;
    bool copy_required;
    bool reboot_required;
    bool redfish_rollback_required;
};

TEST(PieConfigRules, FlagsNeedTheirExactText) {
    // The empty body shows the reading defaults: copy true, the others false. Text must match
    // exactly, so " 0" and "0\n" keep copy_required. A flag still counts when it sits inside
    // another element such as Runtime.
    const FlagCase cases[] = {
        {"", true, false, false},
        {"<CopyRequired>0</CopyRequired>", false, false, false},
        {"<CopyRequired>1</CopyRequired>", true, false, false},
        {"<CopyRequired>false</CopyRequired>", true, false, false},
        {"<CopyRequired> 0</CopyRequired>", true, false, false},
        {"<CopyRequired>0\n</CopyRequired>", true, false, false},
        {"<Runtime><CopyRequired>0</CopyRequired></Runtime>", false, false, false},
        {"<RebootRequired>1</RebootRequired>", true, true, false},
        {"<RebootRequired>true</RebootRequired>", true, false, false},
        {"<RedfishRollbackRequired>1</RedfishRollbackRequired>", true, false, true},
        {"<RedfishRollbackRequired>01</RedfishRollbackRequired>", true, false, false},
        // Once set, a later element cannot clear a flag.
        {"<CopyRequired>0</CopyRequired><CopyRequired>1</CopyRequired>", false, false, false},
        {"<RebootRequired>1</RebootRequired><RebootRequired>0</RebootRequired>", true, true, false},
    };
    for (const auto& c : cases) {
        PIEConfig config = read_body(c.body);
        EXPECT_EQ(config.copy_required, c.copy_required) << c.body;
        EXPECT_EQ(config.reboot_required, c.reboot_required) << c.body;
        EXPECT_EQ(config.redfish_rollback_required, c.redfish_rollback_required) << c.body;
    }
}

TEST(PieConfigRules, PluginNumbersAreUnsignedDecimalOrZero) {
    // Timeout and type get the same text. 18446744073709551615 is the largest 64-bit value and is
    // kept; one more overflows and reads as 0.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"600", 600},
        {"+600", 600},
        {"-5", 0},
        {" 600", 0},
        {"abc", 0},
        {"", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
    };
    for (const auto& [text, value] : cases) {
        PIEConfig config = read_body("<Plugin description=\"Inventory\" timeout=\"" + text +
                                     "\" type=\"" + text + "\"/>");
        EXPECT_EQ(config.inventory.timeout, value) << "'" << text << "'";
        EXPECT_EQ(config.inventory.type, value) << "'" << text << "'";
    }
}

TEST(PieConfigRules, MessageIdIsUnsigned32BitAndResetsPerMessage) {
    // 4294967295 is the largest 32-bit id. A Message without an id gets 0 because the id resets
    // per Message. The code attribute is ignored, and "+3" reads as 3.
    PIEConfig config = read_body(
        "<Plugin description=\"Inventory\"><Messages>"
        "<Message id=\"4294967295\">max</Message><Message id=\"4294967296\">over</Message>"
        "<Message id=\"7\">seven</Message><Message>no id</Message>"
        "<Message code=\"3\" id=\"+3\">plus</Message>"
        "</Messages></Plugin>");
    const std::vector<PIEMessage> expected = {
        {4294967295u, "max"}, {0, "over"}, {7, "seven"}, {0, "no id"}, {3, "plus"}};
    EXPECT_EQ(config.inventory.messages, expected);
}

TEST(PieConfigRules, AnyPluginAttributeButDescriptionAndTimeoutSetsType) {
    // "kind" is neither description nor timeout, so it sets the type.
    PIEConfig config = read_body("<Plugin kind=\"4\" description=\"PreInstall\" timeout=\"5\"/>");
    EXPECT_EQ(config.pre_install.type, 4u);
    EXPECT_EQ(config.pre_install.timeout, 5u);
}

// An element with no text of its own reads as empty: it never borrows the text of the element
// before it (the output file of a plug-in must not become its command).
TEST(PieConfigRules, ElementWithoutOwnTextIsEmpty) {
    // <Output/> and whitespace-only text leave Output empty, so the pairs end with "". Message 2's
    // text belongs to <b>, so the message itself is empty. <CopyRequired/> keeps true, and
    // OperatingSystem's text belongs to its Name child.
    PIEConfig config = read_body(
        "<Plugin description=\"Execution\">"
        "<CliToFile><Command>nicupd -u</Command><Output/></CliToFile>"
        "<CliforceToFile><Command>nicupd -f</Command><Output>  \n</Output></CliforceToFile>"
        "<CliToStdout><Command>x</Command></CliToStdout><Startfile></Startfile>"
        "<Modules><Module>libnic.so</Module><Module/></Modules>"
        "<Messages><Message id=\"1\">text</Message><Message id=\"2\"><b>inner</b></Message>"
        "</Messages></Plugin>"
        "<RebootRequired>0</RebootRequired><CopyRequired/>"
        "<Runtime><OperatingSystem><Name>lx</Name></OperatingSystem></Runtime>");
    const PIEPlugin& p = config.execution;
    EXPECT_EQ(p.cli_to_file, (PIECommand{"nicupd -u", ""}));
    EXPECT_EQ(p.cliforce_to_file, (PIECommand{"nicupd -f", ""}));
    EXPECT_EQ(p.startfile, "");
    EXPECT_EQ(p.modules, (std::vector<std::string>{"libnic.so", ""}));
    EXPECT_EQ(p.messages, (std::vector<PIEMessage>{{1, "text"}, {2, ""}}));
    EXPECT_TRUE(config.copy_required);
    EXPECT_EQ(config.operating_system, "");
}

TEST(PieConfigRules, TextIsTakenUnchangedAndLastRunWins) {
    // Whitespace around "lx" is kept. In Startfile the comment and <x/> split the text, so the
    // last run "b" replaces "a". "&amp;" reads as "&".
    PIEConfig config = read_body(
        "<Runtime><OperatingSystem>\n  lx \n</OperatingSystem></Runtime>"
        "<Plugin description=\"Inventory\"><Startfile>a<!-- note --><x/>b</Startfile>"
        "<Modules><Module>lib&amp;.so</Module><Module><![CDATA[cdata.so]]></Module></Modules>"
        "</Plugin>");
    EXPECT_EQ(config.operating_system, "\n  lx \n");
    EXPECT_EQ(config.inventory.startfile, "b");
    // CDATA sections change nothing, so the second module has no text of its own.
    EXPECT_EQ(config.inventory.modules, (std::vector<std::string>{"lib&.so", ""}));
}

TEST(PieConfigRules, PluginSlotIsChosenByExactDescriptionAndLastWins) {
    // The second Inventory overwrites the first. "execution" and "uninstall" do not match exactly,
    // so both go to the execution slot, and the later "uninstall" plug-in replaces "exec".
    PIEConfig config = read_body(
        "<Plugins>"
        "<Plugin description=\"Inventory\"><Startfile>inv1</Startfile></Plugin>"
        "<Plugin description=\"Inventory\"><Startfile>inv2</Startfile></Plugin>"
        "<Plugin description=\"UnInstall\"><Startfile>un</Startfile></Plugin>"
        "<Plugin description=\"PreInstall\"><Startfile>pre</Startfile></Plugin>"
        "<Plugin description=\"PostInstall\"><Startfile>post</Startfile></Plugin>"
        "<Plugin description=\"execution\"><Startfile>exec</Startfile></Plugin>"
        "<Plugin description=\"uninstall\"><Startfile>lower</Startfile></Plugin>"
        "</Plugins>");
    EXPECT_EQ(config.inventory.startfile, "inv2");
    EXPECT_EQ(config.uninstall.startfile, "un");
    EXPECT_EQ(config.pre_install.startfile, "pre");
    EXPECT_EQ(config.post_install.startfile, "post");
    EXPECT_EQ(config.execution.startfile, "lower");
    EXPECT_EQ(config.execution.description, "uninstall");
}

TEST(PieConfigRules, EachPluginStartsEmpty) {
    // The Inventory's type, timeout, module, message and stdout command must not reach the
    // PostInstall plug-in, which has only its description and startfile.
    PIEConfig config = read_body(
        "<Plugin type=\"3\" description=\"Inventory\" timeout=\"9\">"
        "<Modules><Module>a.so</Module></Modules><Messages><Message id=\"1\">m</Message></Messages>"
        "<CliToStdout><Command>inv</Command></CliToStdout></Plugin>"
        "<Plugin description=\"PostInstall\"><Startfile>post</Startfile></Plugin>");
    PIEPlugin expected;
    expected.description = "PostInstall";
    expected.startfile = "post";
    EXPECT_EQ(config.post_install, expected);
}

TEST(PieConfigRules, ContentOutsideAPluginGoesToTheNextPlugin) {
    // Modules and Messages read before any Plugin wait in the scratch plug-in and land in
    // PreInstall when it closes.
    PIEConfig config = read_body(
        "<Modules><Module>early.so</Module></Modules>"
        "<Messages><Message id=\"4\">early</Message></Messages>"
        "<Plugin description=\"PreInstall\"><Startfile>pre</Startfile></Plugin>");
    EXPECT_EQ(config.pre_install.modules, (std::vector<std::string>{"early.so"}));
    EXPECT_EQ(config.pre_install.messages, (std::vector<PIEMessage>{{4, "early"}}));
}

TEST(PieConfigRules, CommandAfterItsOutputWaitsForTheNextOutput) {
    // CliToFile's Output closes first and takes an empty command. "late" then waits and pairs with
    // CliforceToFile's Output.
    PIEConfig config = read_body(
        "<Plugin description=\"Execution\">"
        "<CliToFile><Output>first.xml</Output><Command>late</Command></CliToFile>"
        "<CliforceToFile><Output>second.xml</Output></CliforceToFile>"
        "</Plugin>");
    EXPECT_EQ(config.execution.cli_to_file, (PIECommand{"", "first.xml"}));
    EXPECT_EQ(config.execution.cliforce_to_file, (PIECommand{"late", "second.xml"}));
}

TEST(PieConfigRules, OutputOutsideAFileFormEmptiesThePendingCommand) {
    // Rollback's Output consumes the pending "rb", so CliToFile's pair gets an empty command.
    PIEConfig config = read_body(
        "<Plugin description=\"Execution\">"
        "<Rollback><Command>rb</Command><Output>rb.xml</Output></Rollback>"
        "<CliToFile><Output>update.xml</Output></CliToFile></Plugin>");
    EXPECT_EQ(config.execution.cli_to_file, (PIECommand{"", "update.xml"}));
}

TEST(PieConfigRules, FeaturesGoToTheirSlotsAndUnknownOnesAreDropped) {
    // "Unknown" and the lowercase "installpath" are dropped, the latter without touching
    // InstallPath. Attribute order in commandLine does not matter, and sep="|" counts as the
    // separator because any attribute but value does.
    PIEConfig config = read_body(
        "<FeatureSet>"
        "<Feature name=\"ExtractDrivers\"><commandLine value=\"-drivers=\"/></Feature>"
        "<Feature name=\"InstallDriversOnly\"><commandLine value=\"-i\"/></Feature>"
        "<Feature name=\"Unknown\"><commandLine value=\"-x\" valueSeperator=\";\"/></Feature>"
        "<Feature name=\"InstallPath\"/>"
        "<Feature name=\"DisableForceUpdate\"><commandLine value=\"\"/></Feature>"
        "<Feature name=\"SelectiveUpdate\"><commandLine valueSeperator=\",\" value=\"-su \"/>"
        "</Feature>"
        "<Feature id=\"9\" name=\"UnInstallSupported\"><commandLine sep=\"|\"/></Feature>"
        "<Feature name=\"installpath\"><commandLine value=\"-p\"/></Feature>"
        "</FeatureSet>");
    EXPECT_EQ(config.extract_drivers, (PIEFeature{"ExtractDrivers", "-drivers=", ""}));
    EXPECT_EQ(config.install_drivers_only, (PIEFeature{"InstallDriversOnly", "-i", ""}));
    EXPECT_EQ(config.install_path, (PIEFeature{"InstallPath", "", ""}));
    EXPECT_EQ(config.disable_force_update, (PIEFeature{"DisableForceUpdate", "", ""}));
    EXPECT_EQ(config.selective_update, (PIEFeature{"SelectiveUpdate", "-su ", ","}));
    EXPECT_EQ(config.uninstall_supported, (PIEFeature{"UnInstallSupported", "", "|"}));
}

TEST(PieConfigRules, NamesMatchByLocalNameAndCase) {
    // Prefixed p:Plugin, p:Startfile and p:timeout are expected to match their plain names.
    // Lowercase copyrequired and startfile must be ignored.
    PIEConfig config = read_body(
        "<p:Plugins xmlns:p=\"urn:example:pie\">"
        "<p:Plugin description=\"Inventory\" p:timeout=\"30\"><p:Startfile>inv</p:Startfile>"
        "</p:Plugin></p:Plugins>"
        "<copyrequired>0</copyrequired><Plugin description=\"PostInstall\">"
        "<startfile>lower</startfile></Plugin>");
    EXPECT_EQ(config.inventory.startfile, "inv");
    EXPECT_EQ(config.inventory.timeout, 30u);
    EXPECT_TRUE(config.copy_required);
    EXPECT_EQ(config.post_install.startfile, "");
}

}  // namespace
}  // namespace kp
