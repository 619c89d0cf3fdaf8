// The rule-tree builder: where each element lands, what the markers mark, and the order of the
// root rules.
#include "KPXRuleBuilder.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "KPXCreation_testing.h"
#include "KPXRuleBuilder_testing.h"

namespace {

class RuleBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetCurrentRootRuleForTesting();
        FailCreationForTesting(0);
    }
    void TearDown() override {
        ResetCurrentRootRuleForTesting();
        FailCreationForTesting(0);
    }

    // The rules of an ActivationRules element with this content.
    std::unique_ptr<KPXRuleList> Build(const std::string& rules) {
        const std::string text = "<ActivationRules>" + rules + "</ActivationRules>";
        return BuildRuleList(text.c_str(), data);
    }
    // The one rule of this text, which must be built.
    const KPXRuleRootElement& One(const std::string& rule) {
        list = Build(rule);
        EXPECT_TRUE(list && list->size() == 1);
        if (!list || list->empty()) throw std::runtime_error("no rule built");
        return *list->front();
    }

    DeviceComponentList data;
    std::unique_ptr<KPXRuleList> list;
};

struct TreeCase {
    const char* name;
    const char* rule;  // one Rule element
    bool holds;
    RuleRequirementType requirement;
    const char* description;  // of the rule's condition, without the root's own lines
};

// SystemRule never holds, so an AND over it tells whether the AND or a marker is the
// condition.
const TreeCase kTreeCases[] = {
    {"a marker after the AND becomes the condition",
     "<Rule><Message text='m'/><AND><SystemRule/></AND><RebootRequiredRule/></Rule>", true,
     REQUIREMENT_REBOOT, "\nKPXRuleElementRebootRequiredRule with reboot flag as True."},
    {"a marker before the AND leaves the AND as the condition",
     "<Rule><RebootRequiredRule/><AND><SystemRule/></AND></Rule>", false, REQUIREMENT_REBOOT,
     "\n----------AND Operator Start--------"
     "\nKPXRuleElementSystemRule -- To be implemented -- returning as false."
     "\n----------AND Operator End--------"},
    {"the last marker anywhere in the subtree decides",
     "<Rule><RebootRequiredRule/><AND><ComponentRule><BMCResetRequiredRule/></ComponentRule>"
     "</AND></Rule>",
     false, REQUIREMENT_BMC_RESET,
     "\n----------AND Operator Start--------"
     "\nKPXRuleElementComponentRule with details:  Activation Rule details: Non-PCI Device "
     "Details: ComponentID: , ComponentType: , Version: "
     "\n----------AND Operator End--------"},
    {"a marker under NOT marks the rule and is false there",
     "<Rule><ContainerPowerCycleRequiredRule/><OR><NOT><BMCResetRequiredRule/></NOT></OR>"
     "</Rule>",
     false, REQUIREMENT_BMC_RESET,
     "\n----------OR Operator Start--------\n----------NOT Operator Start--------"
     "\nKPXBMCResetRequiredRule with BMCReset flag as True."
     "\n----------NOT Operator End--------\n----------OR Operator End--------"},
    {"a marker inside an unknown element has no effect",
     "<Rule><Unknown><RebootRequiredRule/></Unknown><AND/></Rule>", true, REQUIREMENT_NONE,
     "\n----------AND Operator Start--------\n----------AND Operator End--------"},
    {"children an element already read, and non-elements, drop out",
     "<Rule><Message text='m'/><!-- c --><![CDATA[x]]><OR><ComponentType value='X'/>"
     "<OSRule/><ContextLabel/></OR></Rule>",
     false, REQUIREMENT_NONE,
     "\n----------OR Operator Start--------"
     "\nKPXRuleElementOSRule -- To be implemented -- returning as false."
     "\nKPXRuleElementContextLabel -- To be implemented -- returning as false."
     "\n----------OR Operator End--------"},
    {"a VersionRule without version is dropped, leaving an empty AND",
     "<Rule><AND><VersionRule/></AND></Rule>", true, REQUIREMENT_NONE,
     "\n----------AND Operator Start--------\n----------AND Operator End--------"},
    {"NOT keeps the last element child",
     "<Rule><NOT><AND/><SystemRule/></NOT></Rule>", true, REQUIREMENT_NONE,
     "\n----------NOT Operator Start--------"
     "\nKPXRuleElementSystemRule -- To be implemented -- returning as false."
     "\n----------NOT Operator End--------"},
};

TEST_F(RuleBuilderTest, ElementsLandWhereTheBuildOrderPutsThem) {
    for (const TreeCase& c : kTreeCases) {
        SCOPED_TRACE(c.name);
        const KPXRuleRootElement& rule = One(c.rule);
        EXPECT_EQ(rule.Evaluate(), c.holds);
        EXPECT_EQ(rule.GetRequirementType(), c.requirement);
        ASSERT_NE(rule.GetChild(), nullptr);
        EXPECT_EQ(rule.GetChild()->Describe(), c.description);
    }
}

TEST_F(RuleBuilderTest, ANestedRuleTakesOverTheMarkersAfterIt) {
    const KPXRuleRootElement& outer =
        One("<Rule index='1'><RebootRequiredRule/>"
            "<AND><Rule index='2'><SystemRule/></Rule><BMCResetRequiredRule/></AND></Rule>");
    EXPECT_EQ(outer.GetRequirementType(), REQUIREMENT_REBOOT);
    EXPECT_FALSE(outer.Evaluate());  // the nested rule's condition is the SystemRule
    EXPECT_EQ(g_pCurrentRootRule, nullptr);  // forgotten when the build ends
}

TEST_F(RuleBuilderTest, ANestedRuleOutsideTheTreeStillTakesTheMarkers) {
    // The nested Rule lands under a ComponentRule, which takes no children: it is kept alive
    // while the build goes on, and the marker after it marks it, not the outer rule.
    const KPXRuleRootElement& outer =
        One("<Rule><AND/><ComponentRule><Rule/><RebootRequiredRule/></ComponentRule></Rule>");
    EXPECT_EQ(outer.GetRequirementType(), REQUIREMENT_NONE);
}

TEST(RuleIndexTest, ReadLikeStrtolKeepingTheLow32Bits) {
    const std::pair<const char*, int32_t> cases[] = {
        {"07", 7},          {"-2", -2},         {"abc", 0},  {"", 0},
        {"12abc", 12},      {"  +5", 5},        {"4294967297", 1},
        {"2147483648", INT32_MIN},               {"99999999999999999999", -1},
    };
    for (const auto& [text, index] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseRuleIndex(text), index);
    }
}

std::vector<std::string> messages(const KPXRuleList& list) {
    std::vector<std::string> out;
    for (const auto& rule : list) out.push_back(rule->GetMessage());
    return out;
}

TEST_F(RuleBuilderTest, RulesAreSortedByIndexEqualOnesInDocumentOrder) {
    list = Build(R"(<Rule index="3"><Message text="3"/></Rule><Other index="0"/>)"
                 R"(<Rule index="1"><Message text="1a"/></Rule>)"
                 R"(<Rule index="2"><Message text="2"/></Rule>)"
                 R"(<Rule index="1"><Message text="1b"/></Rule>)"
                 R"(<Rule index="-2"><Message text="-2"/></Rule>)");
    ASSERT_TRUE(list);
    EXPECT_EQ(messages(*list), (std::vector<std::string>{"-2", "1a", "1b", "2", "3"}));

    std::string many;
    std::vector<std::string> order;
    for (int k = 0; k < 20; ++k) {
        many += "<Rule index='4'><Message text='" + std::to_string(k) + "'/></Rule>";
        order.push_back(std::to_string(k));
    }
    list = Build(many + "<Rule index='3'><Message text='first'/></Rule>");
    ASSERT_TRUE(list);
    order.insert(order.begin(), "first");
    EXPECT_EQ(messages(*list), order);
}

TEST_F(RuleBuilderTest, NoListWithoutABuiltRule) {
    for (const char* text : {"<ActivationRules/>", "<ActivationRules><Other/></ActivationRules>",
                             "<ActivationRules><Rule index='1'/><Rule>",
                             "<Rules><Rule index='1'/></Rules>"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(BuildRuleList(text, data), nullptr);
    }
    FailCreationForTesting(2);  // the list, then the only Rule
    EXPECT_EQ(Build("<Rule/>"), nullptr);
}

TEST_F(RuleBuilderTest, DevicesOfAComponentRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"<Device><PCIInfo vendorID='8086' subVendorID='1028' deviceID='1572' subDeviceID='0x6' "
         "enum='1'/><PCIInfo deviceID='9999'/><PCIInfo vendorID='10DE' deviceID='2'/></Device>",
         "PCI Device Details: VendorID: 8086, SubVendorID: 1028, DeviceID: 1572, SubDeviceID: "
         "0x6; VendorID: 10DE, SubVendorID: , DeviceID: 2, SubDeviceID: ; , ComponentType: T, "
         "Version: 1.0"},
        {"<Device vendorID='8086' subVendorID='1' deviceID='2' subDeviceID='3' "
         "componentID='5'><PCIInfo deviceID='9'/></Device>",
         "PCI Device Details: VendorID: 8086, SubVendorID: 1, DeviceID: 2, SubDeviceID: 3; , "
         "ComponentType: T, Version: 1.0"},
        {"<Device componentID='5'/><Device componentID='6'/>",
         "Non-PCI Device Details: ComponentID: 6, ComponentType: T, Version: 1.0"},
        {"<Device><PCIInfo vendorID='1' deviceID='2'/></Device><Device componentID='5'/>",
         "PCI Device Details: VendorID: 1, SubVendorID: , DeviceID: 2, SubDeviceID: ; , "
         "ComponentType: T, Version: 1.0"},
    };
    for (const auto& [devices, description] : cases) {
        SCOPED_TRACE(devices);
        KPXRuleTreeBuilder builder(data);
        const std::string text = std::string("<ComponentRule version='1.0'>") + devices +
                                 "<ComponentType value='T'/></ComponentRule>";
        std::unique_ptr<IKPXRuleElement> rule = builder.CreateRuleElement(text);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->Describe(), std::string("\nKPXRuleElementComponentRule with details:  "
                                                "Activation Rule details: ") +
                                        description);
    }
}

TEST_F(RuleBuilderTest, AFailedCreationDropsOnlyThatElementAFailedMarkerThrows) {
    KPXRuleRootElement current(1, "n", "m");
    g_pCurrentRootRule = &current;
    KPXRuleTreeBuilder builder(data);
    FailCreationForTesting(1);
    EXPECT_EQ(builder.CreateRuleElement("<AND/>"), nullptr);
    FailCreationForTesting(1);
    EXPECT_THROW(builder.CreateRuleElement("<RebootRequiredRule/>"), std::bad_alloc);
    EXPECT_EQ(current.GetRequirementType(), REQUIREMENT_NONE);
    EXPECT_NE(builder.CreateRuleElement("<BMCResetRequiredRule/>"), nullptr);
    EXPECT_EQ(current.GetRequirementType(), REQUIREMENT_BMC_RESET);

    // The OR of the rule fails: the rule is built without it.
    FailCreationForTesting(4);  // the list, the Rule, the AND, then the OR
    const KPXRuleRootElement& rule = One("<Rule><AND/><OR/></Rule>");
    EXPECT_EQ(rule.GetChild()->Describe(),
              "\n----------AND Operator Start--------\n----------AND Operator End--------");
}

}  // namespace
