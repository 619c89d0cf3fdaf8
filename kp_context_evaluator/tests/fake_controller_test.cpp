// The scripted controller that every document-reader test stands on.
#include "fake_controller.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

using kp::test::FakeController;

// brand() scripts the record that update_brand_details publishes into SE_BRAND_INFO, and
// rewriter() scripts the edit to the text. One update counts as one brand call.
TEST(FakeController, PublishesTheScriptedRecordAndRewritesTexts) {
    FakeController controller;
    kp::SEBrandInfo record;
    record.is_locked = true;
    record.branding_type = kp::SEBrandType::SEBTStringRebrand;
    record.manufacturer_name = "Acme";
    controller.brand(record).rewriter([](std::string& text) { text += " (rewritten)"; });

    std::string text = "doc";
    kp::update_brand_details(text);
    EXPECT_EQ(text, "doc (rewritten)");
    EXPECT_EQ(*kp::SE_BRAND_INFO.lock(), record);
    EXPECT_EQ(controller.brand_calls(), 1);
}

// After no_controller() the text is left as it was, and SE_BRAND_INFO stays default-constructed.
TEST(FakeController, NoControllerLeavesTextsAndRecordAlone) {
    FakeController controller;
    controller.no_controller();
    std::string text = "<SoftwareComponent veskVersion=\"1\"/>";
    kp::update_brand_details(text);
    EXPECT_EQ(text, "<SoftwareComponent veskVersion=\"1\"/>");
    EXPECT_EQ(*kp::SE_BRAND_INFO.lock(), kp::SEBrandInfo{});
}

TEST(FakeController, AnswersScriptedQueriesAndCountsResets) {
    FakeController controller;
    // The setters chain. activation takes the combined flags and the message that fetches will
    // hand out.
    controller.is_17g(true).pm_details(0x5).redfish_pm_details(0x3F).activation(
        kp::ACTIVATION_REBOOT | kp::ACTIVATION_BMC_RESET, "Reboot now\n\n");
    EXPECT_TRUE(kp::get_is_system_17g());
    EXPECT_EQ(kp::get_pm_details(), 0x5u);
    EXPECT_EQ(kp::get_redfish_pm_details(), 0x3Fu);
    // The message is kept by the evaluation and released by the one fetch after it.
    std::string message = "as it was";
    // A fetch made before get_activation_rule_details leaves the caller's string untouched.
    kp::get_activation_rule_msg(message);
    EXPECT_EQ(message, "as it was");
    // The two flags combined read back as 5.
    EXPECT_EQ(kp::get_activation_rule_details(), 5u);
    kp::get_activation_rule_msg(message);
    EXPECT_EQ(message, "Reboot now\n\n");
    message.clear();
    // The message is handed out once, so a further fetch leaves the cleared string empty.
    kp::get_activation_rule_msg(message);
    EXPECT_EQ(message, "");
    kp::send_bmc_reset_cmd();
    kp::send_bmc_reset_cmd();
    // Each send_bmc_reset_cmd call adds one reset to the count.
    EXPECT_EQ(controller.bmc_resets(), 2);
}

TEST(FakeController, PlacesTheSmbiosInventoryInTheWorkFolder) {
    kp::test::ScopedTestLogger logs;
    kp::test::TempDir work;
    // Points the work folder at a fresh directory so that smbios_inv.xml lands where the test can
    // read it.
    kp::set_temp_dir(work.str());
    FakeController controller;
    controller.smbios_inventory("<SMBIOSInventory />");
    EXPECT_TRUE(kp::generate_smbios_inventory());
    EXPECT_EQ(kp::test::read_file(work / "smbios_inv.xml"), "<SMBIOSInventory />");
    // A file already there is reused, as the real side does.
    controller.smbios_inventory("<SMBIOSInventory BiosVersion=\"2\" />");
    EXPECT_TRUE(kp::generate_smbios_inventory());
    EXPECT_EQ(kp::test::read_file(work / "smbios_inv.xml"), "<SMBIOSInventory />");
}

TEST(FakeController, ReusingAnSmbiosInventoryNeedsNoScript) {
    kp::test::ScopedTestLogger logs;
    kp::test::TempDir work;
    kp::set_temp_dir(work.str());
    kp::test::write_file(work / "smbios_inv.xml", "<SMBIOSInventory />");
    FakeController controller;
    EXPECT_TRUE(kp::generate_smbios_inventory());
    EXPECT_EQ(kp::test::read_file(work / "smbios_inv.xml"), "<SMBIOSInventory />");
    std::filesystem::remove(work / "smbios_inv.xml");
    // Once the file is gone, the unscripted call records a non-fatal failure naming the function
    // and returns false.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(kp::generate_smbios_inventory()),
                            "generate_smbios_inventory");
}

TEST(FakeController, AnUnscriptedCallFailsTheTestNotTheProcess) {
    FakeController controller;
    std::string text = "unchanged";
    // Each unscripted query records a non-fatal failure naming itself and returns false or 0, so
    // the test body continues.
    EXPECT_NONFATAL_FAILURE(kp::update_brand_details(text), "update_brand_details");
    EXPECT_EQ(text, "unchanged");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(kp::get_is_system_17g()), "get_is_system_17g");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::get_activation_rule_details(), 0u),
                            "get_activation_rule_details");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::get_pm_details(), 0u), "get_pm_details");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kp::get_redfish_pm_details(), 0u),
                            "get_redfish_pm_details");
}

TEST(FakeController, SafeFromWorkerThreads) {
    FakeController controller;
    controller.is_17g(false);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([] {
            for (int k = 0; k < 100; ++k) kp::send_bmc_reset_cmd();
        });
    for (auto& w : workers) w.join();
    // Four threads times 100 calls gives 400; any lost increment under concurrent calls would show
    // as a smaller count.
    EXPECT_EQ(controller.bmc_resets(), 400);
}

}  // namespace
