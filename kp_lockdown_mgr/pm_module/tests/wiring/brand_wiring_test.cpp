// The update side's package reader through the real bindings: the rewriting reaches the record
// the reader builds.
#include "brand_fixture.h"
#include "files.h"
#include "package_documents.h"
#include "package_update_elements.h"

namespace brand_test {
namespace {

using BrandWiring = BrandTest;

std::string package_naming_the_maker() {
    return kp::test::replace_once(kp::test::sample_package_xml(), "<![CDATA[Network Firmware]]>",
                                  "<![CDATA[Vesk Serrant Network Firmware]]>");
}

TEST_F(BrandWiring, PackageTextsOfARebrandedServerNameTheManufacturer) {
    smbios_maker("Acme");
    bmc_.update([](SimBmc::State& s) {
        s.pm_status = 3;
        s.product_name = "Widget";
    });
    const auto result = kp::read_package_xml_bytes(
        kp::test::utf16_bytes(package_naming_the_maker(), kp::test::ByteOrder::Little));
    ASSERT_TRUE(result.record);
    ASSERT_FALSE(result.record->name.empty());
    EXPECT_EQ(result.record->name.front().cdata, "Acme  Network Firmware");
    EXPECT_EQ(kp::SE_BRAND_INFO.lock()->branding_type, kp::SEBrandType::SEBTCompleteRebrand);
}

// A manufacturer name that would break the document where it lands (a control character, "--"
// in a comment) no longer cuts the package short: everything after it is read.
TEST_F(BrandWiring, AnyManufacturerNameLeavesThePackageWhole) {
    smbios_maker("A--B\x01");
    bmc_.update([](SimBmc::State& s) {
        s.pm_status = 3;
        s.product_name = "Widget";
    });
    const std::string text = kp::test::replace_once(
        package_naming_the_maker(), "<![CDATA[Vesk Serrant", "<!-- by Vesk --><![CDATA[Vesk Serrant");
    const auto read = [](const std::string& xml) {
        return kp::read_package_xml_bytes(kp::test::utf16_bytes(xml, kp::test::ByteOrder::Little));
    };
    const auto result = read(text);
    ASSERT_TRUE(result.record);
    ASSERT_FALSE(result.record->name.empty());
    EXPECT_EQ(result.record->name.front().cdata, "A--B  Network Firmware");
    const auto without_comment = read(package_naming_the_maker());
    ASSERT_TRUE(without_comment.record);
    EXPECT_EQ(*result.record, *without_comment.record);
}

TEST_F(BrandWiring, PackageTextsOfAServerWithoutIdentityModuleStayAsTheyAre) {
    smbios_maker("Acme");
    const auto result = kp::read_package_xml_bytes(
        kp::test::utf16_bytes(package_naming_the_maker(), kp::test::ByteOrder::Little));
    ASSERT_TRUE(result.record);
    ASSERT_FALSE(result.record->name.empty());
    EXPECT_EQ(result.record->name.front().cdata, "Vesk Serrant Network Firmware");
    EXPECT_TRUE(kp::SE_BRAND_INFO.lock()->is_initialized);
}

}  // namespace
}  // namespace brand_test
