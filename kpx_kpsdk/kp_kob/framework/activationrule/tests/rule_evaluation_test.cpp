// Evaluation of the rule elements and of the engine's rule list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KPXActivationRuleEngine.h"
#include "KPXImplActivationRuleEngine.h"
#include "KPXRuleBuilder.h"
#include "KPXRuleBuilder_testing.h"
#include "rule_fixtures.h"

namespace {

using namespace kp::test;

// Checks how rule elements and the engine evaluate against device records: hex id comparison,
// ComponentRule matching for PCI and non-PCI devices, the logical operators, comparison of version
// parts as text, splitting of version strings, ComparisonRule over any device, the result flags,
// and the engine's choice of the first holding rule by index. EvaluationTest builds one element at
// a time with a fresh builder over its data and clears the global current root rule around each
// test, because markers in the texts set it.
TEST(CompareHexIdTest, PadsToFourLowerCasesAndComparesWhole) {
    struct Case {
        const char* device;
        const char* rule;
        bool same;
    };
    // Both ids are padded with zeros to four characters and compared without regard to case, so
    // "1F9" and "01f9" both become "01f9". A device-side "0x1a" is taken as plain text and differs
    // from "001a".
    const Case cases[] = {
        {"1028", "1028", true}, {"a", "000A", true},  {"10", "0010", true},
        {"", "0000", true},     {"1F9", "01f9", true}, {"0x1a", "001a", false},
        {"1a", "1b", false},    {"", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " / " + c.rule);
        EXPECT_EQ(CompareHexId(c.device, c.rule), c.same);
    }
    // An id longer than four characters on either side throws instead of returning false: "0x1028"
    // on the rule side, "12345" on the device side.
    EXPECT_THROW(CompareHexId("1028", "0x1028"), KPXRuleEvaluationError);
    EXPECT_THROW(CompareHexId("12345", "1"), KPXRuleEvaluationError);
}

// Builds a PCI record with a single PCIInfo entry (fifth field empty), version 1.0 and type FRMW,
// so tests vary only the four ids.
DeviceComponentDetails pci_device(const char* vendor, const char* subvendor, const char* device,
                                  const char* subdevice) {
    DeviceComponentDetails d;
    d.isPCIDevice = true;
    d.pciInfoList.push_back({vendor, subvendor, device, subdevice, ""});
    d.version = "1.0";
    d.componentType = "FRMW";
    return d;
}

class EvaluationTest : public ::testing::Test {
protected:
    void SetUp() override { ResetCurrentRootRuleForTesting(); }
    void TearDown() override { ResetCurrentRootRuleForTesting(); }

    // A new builder per call means each element is built against the data as it is at the moment
    // of the call.
    std::unique_ptr<IKPXRuleElement> Element(const std::string& text) {
        KPXRuleTreeBuilder builder(data);
        std::unique_ptr<IKPXRuleElement> element = builder.BuildRuleTree(text, nullptr);
        if (!element) ADD_FAILURE() << "not built: " << text;
        return element;
    }
    bool Holds(const std::string& text) {
        std::unique_ptr<IKPXRuleElement> element = Element(text);
        // An element that was not built counts as not holding, and Element has already logged the
        // failure.
        return element && element->Evaluate();
    }

    DeviceComponentList data;
};

// A PCI device matches on its four ids alone. A rule subDeviceID of "6" equals the device's "0006"
// after padding, and one PCIInfo matching any device is enough.
TEST_F(EvaluationTest, PCIDevicesMatchByIdentityOnly) {
    data = {pci_device("8086", "1028", "1572", "6"), pci_device("10de", "1028", "2204", "0001")};
    const std::pair<const char*, bool> cases[] = {
        // Version and component type of the rule do not matter for a PCI device.
        {"<ComponentRule version='9'><Device><PCIInfo vendorID='8086' subVendorID='1028' "
         "deviceID='1572' subDeviceID='0006'/></Device><ComponentType value='X'/></ComponentRule>",
         true},
        {"<ComponentRule><Device vendorID='10DE' subVendorID='1028' deviceID='2204' "
         "subDeviceID='1'/></ComponentRule>",
         true},
        {"<ComponentRule><Device><PCIInfo vendorID='8086' subVendorID='1029' deviceID='1572' "
         "subDeviceID='6'/><PCIInfo vendorID='10de' subVendorID='1028' deviceID='2204' "
         "subDeviceID='1'/></Device></ComponentRule>",
         true},
        {"<ComponentRule><Device><PCIInfo vendorID='8086' subVendorID='1028' deviceID='1572' "
         "subDeviceID='7'/></Device></ComponentRule>",
         false},
        // The device id differs first, so the long sub-device id is never reached.
        {"<ComponentRule><Device><PCIInfo vendorID='8086' subVendorID='1028' deviceID='9999' "
         "subDeviceID='0x0006'/></Device></ComponentRule>",
         false},
        // No PCI identity in the rule: no PCI device matches, even by component id.
        {"<ComponentRule version='1.0'><Device componentID='0'/><ComponentType value='FRMW'/>"
         "</ComponentRule>",
         false},
    };
    for (const auto& [rule, holds] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(Holds(rule), holds);
    }
    // A six-character sub-device id makes evaluation throw out of Holds instead of giving false.
    EXPECT_THROW(Holds("<ComponentRule><Device><PCIInfo vendorID='8086' deviceID='1572' "
                       "subDeviceID='0x0006'/></Device></ComponentRule>"),
                 KPXRuleEvaluationError);
}

// A non-PCI device matches when its component id and type are equal as exact text and the rule's
// version equals the installed version. So "0159" does not match "159", "bios" does not match
// "BIOS", and the packaged 1.2.10 does not count.
TEST_F(EvaluationTest, OtherDevicesMatchByIdTypeAndInstalledVersion) {
    DeviceComponentDetails bios;
    bios.componentID = "159";
    bios.componentType = "BIOS";
    bios.version = "1.2.9";
    bios.packageVersion = "1.2.10";
    data = {pci_device("8086", "1028", "1572", "6"), bios};
    const std::pair<const char*, bool> cases[] = {
        {"<ComponentRule version='1.2.9'><Device componentID='159'/><ComponentType value='BIOS'/>"
         "</ComponentRule>",
         true},
        {"<ComponentRule version='1.2.10'><Device componentID='159'/>"
         "<ComponentType value='BIOS'/></ComponentRule>",
         false},
        {"<ComponentRule version='1.2.9'><Device componentID='159'/>"
         "<ComponentType value='bios'/></ComponentRule>",
         false},
        {"<ComponentRule version='1.2.9'><Device componentID='0159'/>"
         "<ComponentType value='BIOS'/></ComponentRule>",
         false},
        // The installed version, never the packaged one.
        {"<VersionRule version='1.2.9'/>", true},
        {"<VersionRule version='1.2.10'/>", false},
    };
    for (const auto& [rule, holds] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(Holds(rule), holds);
    }
}

// An empty AND holds, while an empty OR and an empty NOT do not. The OR row holds only because its
// marker evaluates true, and a Rule with no condition is false.
TEST_F(EvaluationTest, LogicalOperations) {
    const std::pair<const char*, bool> cases[] = {
        {"<AND/>", true},
        {"<OR/>", false},
        {"<NOT/>", false},
        {"<AND><RebootRequiredRule/><OSRule/></AND>", false},
        {"<OR><ContextLabel/><SystemRule/><OSRule/><BMCResetRequiredRule/></OR>", true},
        {"<NOT><OR/></NOT>", true},
        {"<Rule/>", false},
        {"<Rule><AND/></Rule>", true},
    };
    for (const auto& [rule, holds] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(Holds(rule), holds);
    }
}

// Each version is split on dots and the part at a zero-based position is compared as text. "10"
// sorts before "9", and "a" (97) sorts after "B" (66), so case counts. A missing part, or an
// operator not spelled exactly, gives false for every operator.
TEST(VersionPartTest, ComparesOnePartAsText) {
    struct Case {
        const char* packaged;
        const char* installed;
        int position;
        const char* op;
        bool holds;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", 2, "GreaterThan", false},  // "10" < "9" as text
        {"1.2.10", "1.2.9", 2, "LessThan", true},
        {"1.2.10", "1.2.9", 2, "NotEqualTo", true},
        {"1.2.9", "1.2.9", 2, "Equal", true},
        {"1.2.9", "1.3.9", 2, "Equal", true},
        {"1.2.9", "1.2.9", 2, "GreaterThanOrEqualTo", true},
        {"1.2.8", "1.2.9", 2, "GreaterThanOrEqualTo", false},
        {"1.2.9", "1.2.9", 2, "LessThanOrEqualTo", true},
        {"1.2.a", "1.2.B", 2, "GreaterThan", true},
        {"1.2", "1.2.9", 2, "NotEqualTo", false},  // no third part
        {"1.2.9", "1.2", 2, "NotEqualTo", false},
        {"1..2", "1.3", 1, "Equal", false},  // empty parts do not count: "2" against "3"
        {"1.2.9", "1.2.8", 2, "greaterthan", false},
        {"1.2.9", "1.2.8", 2, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.packaged) + " " + c.op + " " + c.installed);
        EXPECT_EQ(CompareVersionPart(c.packaged, c.installed, c.position, c.op), c.holds);
    }
}

// The second argument is a set of delimiter characters, and empty parts are dropped.
// FindTokenIndex counts only non-empty parts, so "minor" in "major..minor" is at 1, and it returns
// -1 for a missing or empty token.
TEST(SplitStringTest, PartsAreNeverEmpty) {
    EXPECT_EQ(SplitString("..a..b.", "."), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("a.b-c", ".-"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(SplitString("...", "."), std::vector<std::string>{});
    EXPECT_EQ(FindTokenIndex("major.minor.build", "build"), 2);
    EXPECT_EQ(FindTokenIndex("major..minor", "minor"), 1);
    EXPECT_EQ(FindTokenIndex("major.minor.build", "patch"), -1);
    EXPECT_EQ(FindTokenIndex("major.minor.build", ""), -1);
}

// The rule holds if any device satisfies it. Only the second record has packaged build "9" above
// installed "8", which is enough for GreaterThan. The attribute name is matched case-sensitively,
// and a format without the requested part gives false.
TEST_F(EvaluationTest, ComparisonRulesLookAtAnyDevice) {
    DeviceComponentDetails other = pci_device("1", "2", "3", "4");
    other.version = "1.2.9";
    other.packageVersion = "1.2.9";
    DeviceComponentDetails newer = other;
    newer.version = "1.2.8";
    newer.packageVersion = "1.2.9";
    data = {other, newer};
    const std::pair<const char*, bool> cases[] = {
        {"<ComparisonRule attributeName='vendorVersion' format='major.minor.build' "
         "operator='GreaterThan' formatPartForComparison='build'/>",
         true},
        {"<ComparisonRule attributeName='VendorVersion' format='major.minor.build' "
         "operator='GreaterThan' formatPartForComparison='build'/>",
         false},
        {"<ComparisonRule attributeName='vendorVersion' format='major.minor' "
         "operator='GreaterThan' formatPartForComparison='build'/>",
         false},
        {"<ComparisonRule attributeName='vendorVersion' format='major.minor.build' "
         "operator='LessThan' formatPartForComparison='build'/>",
         false},
    };
    for (const auto& [rule, holds] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(Holds(rule), holds);
    }
}

// Each requirement turns on exactly its own flag, and REQUIREMENT_NONE turns on none.
TEST(RuleResultTest, OneFlagPerRequirement) {
    struct Case {
        RuleRequirementType type;
        bool power_cycle, reboot, bmc_reset;
    };
    const Case cases[] = {{REQUIREMENT_NONE, false, false, false},
                          {REQUIREMENT_CONTAINER_POWER_CYCLE, true, false, false},
                          {REQUIREMENT_REBOOT, false, true, false},
                          {REQUIREMENT_BMC_RESET, false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        KPXImplActivationRuleResult result("m", c.type);
        EXPECT_EQ(result.GetMessage(), "m");
        EXPECT_EQ(result.IsContainerPowerCycleRequired(), c.power_cycle);
        EXPECT_EQ(result.IsRebootRequired(), c.reboot);
        EXPECT_EQ(result.IsBMCResetRequired(), c.bmc_reset);
    }
}

// The result comes from the first holding rule of the fixture rules in index order. A holding rule
// with no marker gives a result with no flags.
TEST(RuleEngineTest, TheFirstRuleByIndexThatHoldsGivesTheResult) {
    std::unique_ptr<IKPXActivationRuleEngine> engine;
    ASSERT_EQ(CreateActivationRuleEngine(kRulesA.c_str(), validation_with(device_a()).c_str(),
                                         engine),
              KPX_RULE_ENGINE_OK);
    for (int pass = 0; pass < 2; ++pass) {  // asking again gives the same answer
        std::unique_ptr<IKPXActivationRuleResult> result;
        ASSERT_TRUE(engine->GetResult(result));
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->GetMessage(), "Reset the BMC to activate the adapter firmware.");
        EXPECT_TRUE(result->IsBMCResetRequired());
        EXPECT_FALSE(result->IsRebootRequired() || result->IsContainerPowerCycleRequired());
    }

    const std::string unmarked = R"(<ActivationRules><Rule index="1"><Message text="m"/><AND/>)"
                                 R"(</Rule></ActivationRules>)";
    ASSERT_EQ(CreateActivationRuleEngine(unmarked.c_str(), validation_with(device_a()).c_str(),
                                         engine),
              KPX_RULE_ENGINE_OK);
    std::unique_ptr<IKPXActivationRuleResult> result;
    ASSERT_TRUE(engine->GetResult(result));
    EXPECT_FALSE(result->IsBMCResetRequired() || result->IsRebootRequired() ||
                 result->IsContainerPowerCycleRequired());

    const std::string none = R"(<ActivationRules><Rule index="1"><OR/></Rule></ActivationRules>)";
    ASSERT_EQ(CreateActivationRuleEngine(none.c_str(), validation_with(device_a()).c_str(), engine),
              KPX_RULE_ENGINE_OK);
    // When no rule holds, GetResult returns false and sets the result left over from the previous
    // call back to null.
    EXPECT_FALSE(engine->GetResult(result));
    EXPECT_EQ(result, nullptr);
}

// If either text cannot yield rules or device data, creation reports UNREADABLE and leaves the
// engine null; an ActivationRules element with no Rule counts as unreadable.
TEST(RuleEngineTest, UnreadableTextsGiveNoEngine) {
    std::unique_ptr<IKPXActivationRuleEngine> engine;
    EXPECT_EQ(CreateActivationRuleEngine(kRulesA.c_str(), "<SVMValidation/>", engine),
              KPX_RULE_ENGINE_UNREADABLE);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(CreateActivationRuleEngine("<ActivationRules/>", validation_with(device_a()).c_str(),
                                         engine),
              KPX_RULE_ENGINE_UNREADABLE);
    EXPECT_EQ(engine, nullptr);
    // Nesting beyond the parser's limit makes the rule text unreadable.
    std::string deep = "<ActivationRules><Rule index='1'>";
    // 300 nested ANDs inside the Rule go beyond the parser's nesting limit.
    for (int k = 0; k < 300; ++k) deep += "<AND>";
    for (int k = 0; k < 300; ++k) deep += "</AND>";
    deep += "</Rule></ActivationRules>";
    EXPECT_EQ(CreateActivationRuleEngine(deep.c_str(), validation_with(device_a()).c_str(), engine),
              KPX_RULE_ENGINE_UNREADABLE);
}

}  // namespace
