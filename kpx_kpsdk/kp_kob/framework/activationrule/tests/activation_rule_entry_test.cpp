// The three entry points, run in a scratch work folder on package.xml (UTF-16 with a mark, as
// packages carry it) and validation.xml (in the validation writer's form).
#include "ActivationRule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "DebugLog_testing.h"
#include "KPXCreation_testing.h"
#include "debug_log_lines.h"
#include "files.h"
#include "rule_fixtures.h"
#include "temp_dir.h"

namespace {

using namespace kp::test;

// debug_log_messages shows a line without the log's layout (here: the blank lines that end a
// kept message) as "?".
const std::string kBlank = "?";
// Logged by engine initialisation; every expected log that gets past initialisation starts with
// it.
const std::string kLeaving = "Leaving KPXImplActivationRuleEngine::Initialize().";
// Logged when the evaluation itself stops, for example on a PCI id longer than four characters.
// The flags are then 0.
const std::string kFailed = "get_activation_rule_details() failed";
// The text KeepEarlierMessage leaves kept, with its two trailing newlines; a row expecting it kept
// no new message.
const std::string kEarlier = "Earlier message.\n\n";

// Turns a null kept message into "(null)", so an EXPECT_EQ failure prints readably instead of
// building a string from null.
std::string message_now() {
    const char* kept = get_activation_rule_message();
    return kept == nullptr ? std::string("(null)") : std::string(kept);
}

class EntryPointTest : public ::testing::Test {
protected:
    // Reset runs before and after each test, so the shared log, the kept message and the
    // creation-failure setting do not leak between tests.
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        ResetDebugLogForTesting();
        free_activation_rule_message();
        // 0 turns creation failures off.
        FailCreationForTesting(0);
    }

    static void WritePackage(const std::string& rules, ByteOrder order = ByteOrder::Little) {
        // package_with wraps the rules, and the file is written as UTF-16 in the given byte order.
        write_utf16_file("package.xml", package_with(rules), order);
    }

    // A first evaluation that keeps kEarlier; its log file is removed again.
    static void KeepEarlierMessage() {
        WritePackage(R"(<ActivationRules><Rule index="1"><Message text="Earlier message."/>)"
                     R"(<RebootRequiredRule/></Rule></ActivationRules>)");
        write_file("validation.xml", validation_with(device_b()));
        // An ASSERT here returns only from this helper; the calling test still runs its own
        // checks.
        ASSERT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
        ASSERT_EQ(message_now(), kEarlier);
        // Removing the log lets each row see only the lines of its own evaluation.
        std::filesystem::remove("activationre.log");
    }

    // True when the shared log is closed: a new opener then names the file.
    static bool LogClosed() {
        DebugLog& log = DebugLog::Instance();
        // Closing the probe at once and removing its file leaves the log and the folder as they
        // were.
        const bool closed = log.Open("probe.log") == 0;
        log.Close();
        std::filesystem::remove("probe.log");
        return closed;
    }

    // Members are destroyed in reverse order, so in_dir is undone before dir's folder goes away.
    TempDir dir;
    ScopedChdir in_dir{dir.path()};
};

// One row of the table: what to write, then the expected flags, kept message and log lines.
struct EntryCase {
    const char* name;
    std::optional<std::string> rules;       // nullopt: no package.xml; "": no rules in it
    std::optional<std::string> validation;  // nullopt: no validation.xml
    // The expected return of get_activation_rule_details.
    uint32_t flags;
    std::string message;                    // kept afterwards
    std::optional<std::vector<std::string>> log;  // nullopt: no "activationre.log"
};

std::vector<EntryCase> entry_cases() {
    const std::string a_message = "Reset the BMC to activate the adapter firmware.";
    const std::string a_reboot = "Reboot to activate the adapter firmware.";
    const std::string b_message = "Power-cycle the enclosure.";
    const std::string b_reboot = "Reboot to finish the BIOS update.";
    // A Rule keeps only its last element child. Moving the BMC reset marker after the AND makes
    // the marker, which always holds, the condition, while it still sets the requirement.
    const std::string a_marker_last = replace_once(
        replace_once(kRulesA, "<BMCResetRequiredRule/>\n", ""), "</AND>\n",
        "</AND>\n    <BMCResetRequiredRule/>\n");
    // Clearing the sub-device id makes validation.xml unreadable, which gives the five lines
    // below.
    ValidationDevice a_no_subdevice = device_a();
    a_no_subdevice.subdevice_id = "";
    const std::vector<std::string> unreadable_validation = {
        "Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.",
        "Did not find any device information from validation xml file.",
        kLeaving,
        "Error occured during parsing the validation XML data.",
        "Error occurred during initialize activation rule engine."};
    // Each row runs after KeepEarlierMessage, so kEarlier means no new message was kept. A kept
    // message shows in the log as kLeaving, the message and two kBlank lines.
    return {
        {"A: the lower index holds and asks for a BMC reset", kRulesA,
         validation_with(device_a()), ACTIVATION_BMC_RESET, a_message + "\n\n",
         std::vector<std::string>{kLeaving, a_message, kBlank, kBlank}},
        {"A: minor 10 against 9 compares as text, so rule 2 holds", kRulesA,
         validation_with(device_a("20.9.13", "20.10.13")), ACTIVATION_REBOOT, a_reboot + "\n\n",
         std::vector<std::string>{kLeaving, a_reboot, kBlank, kBlank}},
        {"A: a rule id of six characters ends the evaluation",
         replace_once(kRulesA, R"(subDeviceID="01F9")", R"(subDeviceID="0x01F9")"),
         validation_with(device_a()), 0, kEarlier, std::vector<std::string>{kLeaving, kFailed}},
        {"A: a device without sub-device id is unreadable", kRulesA,
         validation_with(a_no_subdevice), 0, kEarlier, unreadable_validation},
        {"A: a marker after the AND is the condition", a_marker_last,
         validation_with(device_a("20.5.13", "20.4.13")), ACTIVATION_BMC_RESET,
         a_message + "\n\n", std::vector<std::string>{kLeaving, a_message, kBlank, kBlank}},
        {"B: component and NOT hold", kRulesB, validation_with(device_b()),
         ACTIVATION_CONTAINER_POWER_CYCLE, b_message + "\n\n",
         std::vector<std::string>{kLeaving, b_message, kBlank, kBlank}},
        {"B: another installed version leaves the build comparison", kRulesB,
         validation_with(device_b("1.2.8")), ACTIVATION_REBOOT, b_reboot + "\n\n",
         std::vector<std::string>{kLeaving, b_reboot, kBlank, kBlank}},
        {"B: nothing holds", kRulesB, validation_with(device_b("1.0.0", "1.0.0")), 0, kEarlier,
         std::vector<std::string>{kLeaving}},
        {"B: a VersionRule without version leaves an empty NOT",
         replace_once(kRulesB, R"(<VersionRule version="1.0.0"/>)", "<VersionRule/>"),
         validation_with(device_b()), ACTIVATION_REBOOT, b_reboot + "\n\n",
         std::vector<std::string>{kLeaving, b_reboot, kBlank, kBlank}},
        {"B: build 10 is not greater than 8 as text",
         replace_once(kRulesB, R"(operator="NotEqualTo")", R"(operator="GreaterThan")"),
         validation_with(device_b("1.2.8")), 0, kEarlier, std::vector<std::string>{kLeaving}},
        {"a rule without marker keeps its message",
         replace_once(kRulesB, "<ContainerPowerCycleRequiredRule/>", ""),
         validation_with(device_b()), 0, b_message + "\n\n",
         std::vector<std::string>{kLeaving, b_message, kBlank, kBlank}},
        {"an empty message leaves the kept one",
         replace_once(kRulesB, R"(text="Power-cycle the enclosure.")", R"(text="")"),
         validation_with(device_b()), ACTIVATION_CONTAINER_POWER_CYCLE, kEarlier,
         std::vector<std::string>{kLeaving}},
        // Only the element an XML parser reads: valid blanks after a name, nothing that merely
        // looks like it in a comment, a CDATA section or a processing instruction.
        {"a line feed and a tab after the names",
         replace_once(replace_once(kRulesB, "<ActivationRules>", "<ActivationRules\n\t>"),
                      "</ActivationRules>", "</ActivationRules\t\n>"),
         validation_with(device_b()), ACTIVATION_CONTAINER_POWER_CYCLE, b_message + "\n\n",
         std::vector<std::string>{kLeaving, b_message, kBlank, kBlank}},
        {"rules in a comment, a CDATA section and an instruction before the real ones",
         "<!-- " + kRulesA + " -->\n<Note><![CDATA[" + kRulesA + "]]></Note>\n<?note " + kRulesA +
             " ?>\n" + kRulesB,
         validation_with(device_b()), ACTIVATION_CONTAINER_POWER_CYCLE, b_message + "\n\n",
         std::vector<std::string>{kLeaving, b_message, kBlank, kBlank}},
        {"a package.xml that is not well-formed",
         replace_once(kRulesB, "</OR>", "</NOT>"), validation_with(device_b()), 0, kEarlier,
         std::vector<std::string>{
             "package.xml is not well-formed XML: its activation rules cannot be read."}},
        {"validation.xml with another root", kRulesB,
         replace_once(validation_with(device_b()), "SVMValidation lang", "SVMInventory lang"),
         0, kEarlier,
         std::vector<std::string>{kLeaving, "Error occured during parsing the validation XML data.",
                                  "Error occurred during initialize activation rule engine."}},
        {"no rules in package.xml", "", validation_with(device_b()), 0, kEarlier, std::nullopt},
        {"no package.xml", std::nullopt, validation_with(device_b()), 0, kEarlier, std::nullopt},
        {"no validation.xml", kRulesB, std::nullopt, 0, kEarlier, std::nullopt},
    };
}

TEST_F(EntryPointTest, FlagsMessageAndLogOfEachCase) {
    // All rows share one folder; SCOPED_TRACE names the row whose check fails.
    for (const EntryCase& c : entry_cases()) {
        SCOPED_TRACE(c.name);
        KeepEarlierMessage();
        // Both files are removed first, so a nullopt in the row really means the file is absent.
        std::filesystem::remove("package.xml");
        std::filesystem::remove("validation.xml");
        if (c.rules) WritePackage(*c.rules);
        if (c.validation) write_file("validation.xml", *c.validation);

        EXPECT_EQ(get_activation_rule_details(), c.flags);
        EXPECT_EQ(message_now(), c.message);
        // Every row must end with the shared log closed, whether it failed or not.
        EXPECT_TRUE(LogClosed());
        if (c.log) {
            EXPECT_EQ(debug_log_messages("activationre.log"), *c.log);
        } else {
            EXPECT_FALSE(file_exists("activationre.log"));
        }
        std::filesystem::remove("activationre.log");
    }
}

TEST_F(EntryPointTest, MessageIsHandedOutUntilFreed) {
    // SetUp freed any message, so nothing is kept yet.
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    free_activation_rule_message();  // nothing kept: nothing happens
    WritePackage(kRulesB);
    write_file("validation.xml", validation_with(device_b()));
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_CONTAINER_POWER_CYCLE);
    EXPECT_EQ(message_now(), "Power-cycle the enclosure.\n\n");
    free_activation_rule_message();
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    // A second free once the message is gone must do nothing.
    free_activation_rule_message();

    // Without validation.xml the evaluation returns 0 and keeps no message, so the pointer stays
    // null after the earlier free.
    std::filesystem::remove("validation.xml");
    EXPECT_EQ(get_activation_rule_details(), 0u);
    EXPECT_EQ(get_activation_rule_message(), nullptr);
}

TEST_F(EntryPointTest, LinesGoToALogAnotherComponentHoldsOpenWhichIsThenClosed) {
    // Another component holds the log open first. The engine writes its lines there instead of
    // creating activationre.log, and LogClosed checks that it is closed afterwards.
    ASSERT_EQ(DebugLog::Instance().Open("debug_status.log"), 0);
    WritePackage(kRulesB);
    write_file("validation.xml", validation_with(device_b()));
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_CONTAINER_POWER_CYCLE);
    EXPECT_TRUE(LogClosed());
    EXPECT_FALSE(file_exists("activationre.log"));
    EXPECT_EQ(debug_log_messages("debug_status.log"),
              (std::vector<std::string>{kLeaving, "Power-cycle the enclosure.", kBlank, kBlank}));
}

// Each character outside ASCII must keep its meaning: narrowing by the low byte turns U+2122
// into '"' and "é" into a byte that is not UTF-8.
TEST_F(EntryPointTest, TextOutsideAsciiArrivesAsUtf8) {
    // The message and device names mix ASCII with multi-byte UTF-8 sequences; the kept message
    // must be the same bytes plus two newlines.
    const std::string message = "Red\xC3\xA9marrer \xE2\x84\xA2 \xF0\x9F\x98\x80";
    ValidationDevice device = device_b();
    device.display = "Carte r\xC3\xA9seau";
    device.application_display = "BIOS \xE2\x84\xA2";
    // Both byte orders of package.xml must give the same UTF-8 message.
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        SCOPED_TRACE(order == ByteOrder::Little ? "UTF-16LE" : "UTF-16BE");
        WritePackage(replace_once(kRulesB, "Power-cycle the enclosure.", message), order);
        write_file("validation.xml", validation_with(device));
        EXPECT_EQ(get_activation_rule_details(), ACTIVATION_CONTAINER_POWER_CYCLE);
        EXPECT_EQ(message_now(), message + "\n\n");
    }
}

// Every creation of an evaluation failing in turn: never a crash or a leak (the sanitizer
// build checks), the log always closed, and at most one flag.
TEST_F(EntryPointTest, EachFailedCreationEndsCleanly) {
    WritePackage(kRulesA);
    write_file("validation.xml", validation_with(device_a()));
    // A first run with nothing failing counts how many creations one evaluation makes.
    FailCreationForTesting(0);
    ASSERT_EQ(get_activation_rule_details(), ACTIVATION_BMC_RESET);
    const unsigned long creations = CreationsForTesting();
    ASSERT_GT(creations, 5u);
    bool marker_failed = false;
    // The loop fails each creation in turn, from the first to the last one counted.
    for (unsigned long nth = 1; nth <= creations; ++nth) {
        SCOPED_TRACE(nth);
        free_activation_rule_message();
        // nth selects which creation of this run fails.
        FailCreationForTesting(nth);
        const uint32_t flags = get_activation_rule_details();
        // flags & (flags - 1) is 0 only for zero or a single set bit: 4 & 3 is 0, but 6 & 5 is 4.
        EXPECT_EQ(flags & (flags - 1), 0u);
        EXPECT_TRUE(LogClosed());
        const std::vector<std::string> log = debug_log_messages("activationre.log");
        // Failing the very first creation stops initialisation before anything else is logged.
        if (nth == 1) {
            EXPECT_EQ(log, std::vector<std::string>{
                               "No memory: Error occurred during initialize activation rule "
                               "engine."});
        }
        // A log ending in kFailed means a creation failed inside the evaluation, so there must be
        // no flag and no kept message.
        if (!log.empty() && log.back() == kFailed) {
            marker_failed = true;
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(get_activation_rule_message(), nullptr);
        }
    }
    // At least one nth must have failed a creation inside the evaluation, so that path was
    // reached.
    EXPECT_TRUE(marker_failed);
}

}  // namespace
