// The bindings of controller_bindings.h over the simulated BMC, SMBIOS and the activation rules:
// what each answers and what it writes to the debug log.
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "brand_fixture.h"
#include "PMDetails_testing.h"
#include "files.h"
#include "package_documents.h"
#include "sebrand_details.h"
#include "stderr_capture.h"
#include "validation_documents.h"

namespace brand_test {
namespace {

using kp::test::read_file;
using kp::test::write_file;
using Entries = std::vector<std::string>;

// The exact log line written when the IPMI library cannot be loaded; the entry lists below compare
// it whole.
const char kLoadFailed[] = "Unable to load the KVTIPMI Library. Returning NULL";

using ControllerBindings = BrandTest;

TEST_F(ControllerBindings, GenerationWithoutADeviceIsPre17G) {
    no_device();
    // stderr goes to a file while err is alive, which covers the failed load.
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    EXPECT_FALSE(kp::get_is_system_17g());
    EXPECT_EQ(entries(), (Entries{"get_is_system_17g : Begin", kLoadFailed, "get_is_system_17g : End"}));
    EXPECT_TRUE(bmc_.sent().empty());
}

// Code 0x61 reads as 17G and 0x50 as before it. The generation request is sent again on each call.
// The success path's last entry is "get_is_system_17g: End", without the space the no-device path
// uses.
TEST_F(ControllerBindings, GenerationIsAskedAfreshOnEachCall) {
    struct Case {
        uint8_t code;
        bool expected;
        const char* decision;
    };
    for (const Case& c : {Case{0x61, true, "System is 17G"}, Case{0x50, false, "System is Pre 17G"}}) {
        SCOPED_TRACE(c.decision);
        // The debug log spans the loop, so only the entries this call added are compared.
        const size_t before = entries().size();
        bmc_.update([&](SimBmc::State& s) { s.generation = c.code; });
        EXPECT_EQ(kp::get_is_system_17g(), c.expected);
        const Entries e = entries();
        EXPECT_EQ(Entries(e.begin() + static_cast<long>(before), e.end()),
                  (Entries{"get_is_system_17g : Begin", c.decision, "get_is_system_17g: End"}));
        EXPECT_EQ(bmc_.requests().back(), kGeneration);
        // No file descriptor is left open, so each query closed its IPMI bracket.
        EXPECT_TRUE(bmc_.open_fds().empty());
    }
}

TEST_F(ControllerBindings, ResetReportsOnlyARequestThatFailed) {
    struct Case {
        const char* name;
        Reply reply;
        Entries expected;
    };
    // A reply with completion code C1 adds no log line; only a send that failed is reported.
    const std::vector<Case> cases = {
        {"answered C1", Reply::code(0xC1), {"send_bmc_reset_cmd : Begin", "send_bmc_reset_cmd : End"}},
        {"failed send",
         Reply::send_fails(),
         {"send_bmc_reset_cmd : Begin", "Failed to send BMC reset command", "send_bmc_reset_cmd : End"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = entries().size();
        bmc_.script(kColdReset, {c.reply});
        kp::send_bmc_reset_cmd();
        const Entries e = entries();
        EXPECT_EQ(Entries(e.begin() + static_cast<long>(before), e.end()), c.expected);
        EXPECT_EQ(bmc_.requests().back(), kColdReset);
        EXPECT_TRUE(bmc_.open_fds().empty());
    }
}

TEST_F(ControllerBindings, ResetWithoutADeviceSendsNothing) {
    no_device();
    kp::test::StderrCapture err(dir_ / "stderr.txt");
    kp::send_bmc_reset_cmd();
    EXPECT_EQ(entries(), (Entries{"send_bmc_reset_cmd : Begin", kLoadFailed, "send_bmc_reset_cmd : End"}));
    EXPECT_TRUE(bmc_.sent().empty());
}

TEST_F(ControllerBindings, SmbiosInventoryInTheWorkFolderIsReused) {
    smbios_maker("Acme");
    // An existing inventory file is reused as it is, even when empty, and logged as present.
    write_file(dir_ / "smbios_inv.xml", "");
    EXPECT_TRUE(kp::generate_smbios_inventory());
    EXPECT_EQ(read_file(dir_ / "smbios_inv.xml"), "");
    EXPECT_EQ(entries(), (Entries{"tempdir path " + dir_.str(), "smbios file exist"}));
}

TEST_F(ControllerBindings, SmbiosInventoryIsWrittenWhenMissing) {
    smbios_maker("Acme");
    EXPECT_TRUE(kp::generate_smbios_inventory());
    // A missing inventory is written from the SMBIOS table; "R760" is the model smbios_maker put
    // there.
    EXPECT_NE(read_file(dir_ / "smbios_inv.xml").find("ProductName= \"R760\""), std::string::npos)
        << read_file(dir_ / "smbios_inv.xml");
    EXPECT_EQ(entries(), (Entries{"tempdir path " + dir_.str()}));
}

TEST_F(ControllerBindings, RuleMessageIsConvertedAndReleased) {
    struct Case {
        const char* name;
        const char* kept;
        std::string expected;
        Entries lines;
    };
    // The byte E9 alone is invalid UTF-8 and becomes EF BF BD. An empty message fails conversion
    // and a null one is logged as NULL; both leave the text as it was.
    const std::vector<Case> cases = {
        {"invalid byte", "Caf\xE9 reboot\n\n", "Caf\xEF\xBF\xBD reboot\n\n",
         // The message's own two line feeds make an empty entry behind it.
         {"get_activation_rule_msg : Begin", "rule_msg : Caf\xEF\xBF\xBD reboot", "",
          "get_activation_rule_msg : End"}},
        {"empty", "", "as it was",
         {"get_activation_rule_msg : Begin", "Failed to convert C string",
          "get_activation_rule_msg : End"}},
        {"none", nullptr, "as it was",
         {"get_activation_rule_msg : Begin", "get_activation_rule_message returned NULL",
          "get_activation_rule_msg : End"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = entries().size();
        SetActivationRuleMessageForTesting(c.kept);
        std::string text = "as it was";
        kp::get_activation_rule_msg(text);
        EXPECT_EQ(text, c.expected);
        // In every case, the kept message is gone after one call.
        EXPECT_EQ(get_activation_rule_message(), nullptr);
        const Entries e = entries();
        EXPECT_EQ(Entries(e.begin() + static_cast<long>(before), e.end()), c.lines);
    }
}

TEST_F(ControllerBindings, ActivationFlagsComeFromTheRules) {
    // The package is written as little-endian UTF-16 with one rule that holds a message and a BMC
    // reset requirement.
    kp::test::write_utf16_file(
        "package.xml",
        kp::test::replace_once(kp::test::sample_package_xml(),
                               "  <ActivationRules>\n    <Rule index=\"1\"/>\n  </ActivationRules>\n",
                               "<ActivationRules><Rule index=\"1\"><Message text=\"Reset the BMC.\"/>"
                               "<BMCResetRequiredRule/></Rule></ActivationRules>\n"),
        kp::test::ByteOrder::Little);
    kp::test::ValidationDocument validation;
    validation.system_id = "0A2B";
    validation.compare_state = 1;
    kp::test::ValidationDevice bios;
    bios.display = "BIOS";
    bios.component_id = "159";
    bios.version = "1.2.9";
    bios.component_type = "BIOS";
    // A package version newer than the installed one gives the validation document a BIOS update
    // to apply.
    bios.package_version = "1.2.10";
    validation.devices.push_back(bios);
    write_file("validation.xml", kp::test::validation_xml(validation));

    // The flags hold only the BMC reset bit, and the message comes back with two line feeds added.
    EXPECT_EQ(kp::get_activation_rule_details(), uint32_t{kp::ACTIVATION_BMC_RESET});
    std::string text;
    kp::get_activation_rule_msg(text);
    EXPECT_EQ(text, "Reset the BMC.\n\n");
}

TEST_F(ControllerBindings, DefaultProductNameReplacesTheTextOnlyWhenOneCame) {
    // The header requires the caller to have the IPMI library loaded, so the test loads it here
    // and releases it at the end.
    ASSERT_TRUE(InitIPMILibrary());
    bmc_.update([](SimBmc::State& s) { s.default_product_name = "Base\xFF"; });
    std::string text = "before";
    kp::get_default_product_name(text);
    EXPECT_EQ(text, "Base\xEF\xBF\xBD");
    EXPECT_EQ(entries().back(), "default product name is Base\xEF\xBF\xBD");

    // When the BMC answers C9, the binding leaves the text as the earlier call set it.
    bmc_.script(kDefaultProductName, {Reply::code(0xC9)});
    kp::get_default_product_name(text);
    EXPECT_EQ(text, "Base\xEF\xBF\xBD");
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
}

TEST_F(ControllerBindings, DiskPermissionsOfAnUnbrandedServerAreAllAllowed) {
    ResetPMDetailsForTesting();
    fake_.set_stderr_silencing(true);
    // This reading is taken with stderr silencing on and asks only the two queries mode 0 needs.
    EXPECT_EQ(kp::get_pm_details(), 15u);
    // Mode 0: the status and lockdown queries only, nothing of the secure update.
    EXPECT_EQ(bmc_.requests(), (std::vector<Bytes>{kPmStatus, kLockdown}));
    fake_.set_stderr_silencing(false);
    // With silencing off, the second reading gives another value but sends no further request.
    EXPECT_EQ(kp::get_pm_details(), 255u);
    EXPECT_EQ(bmc_.requests().size(), 2u);
    ResetPMDetailsForTesting();
}

// Once the run is asked to stop, no binding sends the BMC anything (no reset, no query), and
// none reads as "allowed": the permissions refuse (a ready Trovik that allows nothing over
// Redfish), the server reads as before the 17th generation, the brand record stays unread and
// the text as it was.
TEST_F(ControllerBindings, AStoppedRunSendsNothingAndIsGrantedNothing) {
    fake_.set_stderr_silencing(true);
    bmc_.update([](SimBmc::State& s) {
        s.generation = 0x61;
        s.pm_status = 3;
    });
    // request_stop is called before any binding, so every binding below sees the stop from its
    // start.
    kp::request_stop(SIGTERM);
    EXPECT_EQ(kp::get_pm_details(), 0u);
    EXPECT_EQ(kp::get_redfish_pm_details(), uint32_t{kp::PM_BMC_IS_TROVIK | kp::PM_BMC_READY});
    EXPECT_FALSE(kp::get_is_system_17g());
    kp::send_bmc_reset_cmd();
    std::string text = "Vesk PowerBox";
    kp::update_brand_details(text);
    EXPECT_EQ(text, "Vesk PowerBox");
    EXPECT_FALSE(kp::SE_BRAND_INFO.lock()->is_initialized);
    EXPECT_TRUE(bmc_.sent().empty());
    // The Redfish permissions kept what they held for a later reading.
    kp::clear_stop_for_tests();
    EXPECT_EQ(RedfishPMFlagsForTesting(), 0x3Fu);
}

// The binding is the real query: a BMC that is no Trovik gets no Redfish request and clears
// bits 4 and 5 only.
TEST_F(ControllerBindings, RedfishQueryOfABmcThatIsNoTrovik) {
    // A BMC of kind Ymb is the case the comment above calls no Trovik.
    bmc_.update([](SimBmc::State& s) { s.kind = SimBmc::Kind::Ymb; });
    EXPECT_EQ(kp::get_redfish_pm_details(), uint32_t{0x0F});
    // Only one message was sent, so no Redfish request followed the query.
    ASSERT_EQ(bmc_.sent().size(), 1u);
    EXPECT_EQ(bmc_.sent()[0].bytes, (Bytes{0x30, 0xA2, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace brand_test
