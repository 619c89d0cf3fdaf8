// The rule-tree builder: where each element lands, what the markers mark, and the order of the
// root rules.
#include "KPXRuleBuilder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "KPXCreation_testing.h"
#include "KPXImplActivationRuleEngine.h"
#include "KPXRuleBuilder_testing.h"
#include "rule_fixtures.h"

namespace {

// Tests how the rule builder turns an ActivationRules text into a sorted list of root rules: which
// element becomes a rule's condition, which requirement marker sets the rule's requirement, how
// the index is read, and in what order rules end up. Builds share the global current root rule,
// the creation-failure counter and the in-place reading switch, so the fixture clears the first
// two before and after each test and turns in-place reading back on afterwards. Build wraps rule
// text in an ActivationRules element and hands it to BuildRuleList. One builds exactly one rule
// and keeps the list in a member, so the returned reference stays valid until the next build
// replaces it.
class RuleBuilderTest : public ::testing::Test {
protected:
    // The global current root rule is what markers attach to during a build; leaving it set would
    // let one test's markers land on another test's rule.
    void SetUp() override {
        ResetCurrentRootRuleForTesting();
        FailCreationForTesting(0);
    }
    void TearDown() override {
        ResetCurrentRootRuleForTesting();
        FailCreationForTesting(0);
        // In-place reading is switched on here because the element-by-element test leaves it off
        // after its last pass.
        ReadRulesInPlaceForTesting(true);
    }

    // The rules of an ActivationRules element with this content.
    std::unique_ptr<KPXRuleList> Build(const std::string& rules) {
        // Callers pass only the Rule elements, so this supplies the ActivationRules root that
        // BuildRuleList needs.
        const std::string text = "<ActivationRules>" + rules + "</ActivationRules>";
        return BuildRuleList(text.c_str(), data);
    }
    // The one rule of this text, which must be built.
    const KPXRuleRootElement& One(const std::string& rule) {
        // The list is stored in a member rather than a local because the returned reference points
        // into it; a later Build or One destroys it and leaves earlier references dangling.
        list = Build(rule);
        EXPECT_TRUE(list && list->size() == 1);
        // The EXPECT above has already recorded the failure; throwing ends the test instead of
        // calling front() on a missing or empty list.
        if (!list || list->empty()) throw std::runtime_error("no rule built");
        return *list->front();
    }

    // Device records passed to every build; they stay empty unless a test fills them before
    // building.
    DeviceComponentList data;
    std::unique_ptr<KPXRuleList> list;
};

// One row of the tree test: a single Rule text and what its built root must report.
struct TreeCase {
    const char* name;
    const char* rule;  // one Rule element
    // Expected result of Evaluate on the root, which is the result of its condition.
    bool holds;
    // The requirement the root ends up with after every marker in the build has been applied.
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

// For each row this checks the value, the requirement and the dump of the condition. In the first
// row, Message is read by the root and the AND comes next, but the RebootRequiredRule after it
// replaces the AND as the condition; the marker evaluates true, so the rule holds with
// REQUIREMENT_REBOOT even though the SystemRule under the AND is false.
TEST_F(RuleBuilderTest, ElementsLandWhereTheBuildOrderPutsThem) {
    for (const TreeCase& c : kTreeCases) {
        SCOPED_TRACE(c.name);
        const KPXRuleRootElement& rule = One(c.rule);
        EXPECT_EQ(rule.Evaluate(), c.holds);
        EXPECT_EQ(rule.GetRequirementType(), c.requirement);
        // An ASSERT inside the loop returns from the whole test, so a missing child hides the rows
        // after it.
        ASSERT_NE(rule.GetChild(), nullptr);
        EXPECT_EQ(rule.GetChild()->Describe(), c.description);
    }
}

// The nested Rule becomes the current root while it is built. The outer rule keeps the Reboot
// requirement set before the nesting, and the BMCReset marker after the nested Rule marks the
// nested rule instead.
TEST_F(RuleBuilderTest, ANestedRuleTakesOverTheMarkersAfterIt) {
    const KPXRuleRootElement& outer =
        One("<Rule index='1'><RebootRequiredRule/>"
            "<AND><Rule index='2'><SystemRule/></Rule><BMCResetRequiredRule/></AND></Rule>");
    EXPECT_EQ(outer.GetRequirementType(), REQUIREMENT_REBOOT);
    // Its condition is the SystemRule, which is false, so the AND holding the nested rule is false
    // too.
    EXPECT_FALSE(outer.Evaluate());  // the nested rule's condition is the SystemRule
    EXPECT_EQ(g_pCurrentRootRule, nullptr);  // forgotten when the build ends
}

TEST_F(RuleBuilderTest, ANestedRuleOutsideTheTreeStillTakesTheMarkers) {
    // The nested Rule lands under a ComponentRule, which takes no children: it is kept alive
    // while the build goes on, and the marker after it marks it, not the outer rule.
    const KPXRuleRootElement& outer =
        One("<Rule><AND/><ComponentRule><Rule/><RebootRequiredRule/></ComponentRule></Rule>");
    // The only marker comes after the nested Rule, so the outer rule is never marked and stays at
    // REQUIREMENT_NONE.
    EXPECT_EQ(outer.GetRequirementType(), REQUIREMENT_NONE);
}

// Leading spaces and a sign are accepted, reading stops at the first non-digit, and text with no
// digits gives 0. Wider values keep only their low 32 bits: 4294967297 is 2^32 + 1, giving 1;
// 2147483648 is 2^31, giving INT32_MIN; the 20-digit value saturates to the 64-bit maximum, whose
// low 32 bits are all ones, giving -1.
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

// Returns the messages of the rules in list order. Each test rule carries a distinct message, so
// this sequence shows the order of the list.
std::vector<std::string> messages(const KPXRuleList& list) {
    std::vector<std::string> out;
    for (const auto& rule : list) out.push_back(rule->GetMessage());
    return out;
}

// Rules are sorted by ascending index, and the two index-1 rules keep document order. The Other
// element is dropped even though it has an index attribute.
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
    // Twenty rules with equal index 4, followed by one with index 3. The index-3 rule has to move
    // ahead of all twenty while the twenty keep their order 0 to 19, which a sort that is not
    // stable could break.
    list = Build(many + "<Rule index='3'><Message text='first'/></Rule>");
    ASSERT_TRUE(list);
    order.insert(order.begin(), "first");
    EXPECT_EQ(messages(*list), order);
}

// Everything the engine takes from a built rule, one line per rule in list order.
std::vector<std::string> built_rules(const KPXRuleList& list) {
    std::vector<std::string> out;
    for (const auto& rule : list) {
        // Index, name, message, requirement as a number, the result of Evaluate and the full tree
        // dump all go on one line, so a difference in any of them makes the two lists unequal.
        out.push_back(std::to_string(rule->GetIndex()) + " " + rule->GetName() + " " +
                      rule->GetMessage() + " " + std::to_string(rule->GetRequirementType()) +
                      (rule->Evaluate() ? " holds" : " fails") + rule->Describe());
    }
    return out;
}

// Gives "none" when EvaluateRules finds no holding rule or returns no result. Otherwise it gives
// the message followed by one word per set flag, so a wrong flag shows up as a text difference.
std::string result_of(const KPXRuleList& list) {
    std::unique_ptr<IKPXActivationRuleResult> result;
    if (!EvaluateRules(list, result) || !result) return "none";
    return result->GetMessage() + (result->IsRebootRequired() ? " reboot" : "") +
           (result->IsContainerPowerCycleRequired() ? " power cycle" : "") +
           (result->IsBMCResetRequired() ? " BMC reset" : "");
}

// The bulk build reads thousands of rules in one document. It has to give the same rules, in the
// same order and with the same result, as building each Rule text on its own and adding it with
// AddRootRule.
TEST_F(RuleBuilderTest, AFewThousandRulesBuildAsTheSameRulesOneByOne) {
    // Two fixture device records, so the ComponentRule, VersionRule and ComparisonRule conditions
    // have data to match against.
    data = {kp::test::record_of(kp::test::device_a()), kp::test::record_of(kp::test::device_b())};

    // Some hold and some do not; markers sit at every depth and a nested Rule takes over.
    const char* const kConditions[] = {
        "<RebootRequiredRule/><AND><VersionRule version='1.0.0'/><NOT><SystemRule/></NOT></AND>",
        "<OR><ComponentRule version='1.2.8'><Device componentID='159'/>"
        "<ComponentType value='BIOS'/></ComponentRule><ContainerPowerCycleRequiredRule/></OR>",
        "<BMCResetRequiredRule/>\n  <AND>\n    <ComponentRule><Device><PCIInfo vendorID='8086' "
        "subVendorID='1028' deviceID='1572' subDeviceID='01F9'/></Device></ComponentRule>\n"
        "    <ComparisonRule attributeName='vendorVersion' format='major.minor.build' "
        "operator='GreaterThan' formatPartForComparison='minor'/>\n  </AND>",
        "<AND><NOT><Rule index='9'><RebootRequiredRule/></Rule></NOT><OSRule/></AND>"
        "<Unknown><BMCResetRequiredRule/></Unknown>",
        "<!-- none --><VersionRule version='20.6.13'/><ComponentRule><BMCResetRequiredRule/>"
        "</ComponentRule>",
    };
    // Rule k takes condition k % 5, so each of the five condition shapes appears 500 times.
    constexpr size_t kRules = 2500;
    std::vector<std::string> rules;
    std::string all;
    for (size_t k = 0; k < kRules; ++k) {
        // 23 indexes in no order, about a hundred rules each.
        const std::string index = std::to_string((k * 37) % 23 - 5);
        rules.push_back("<Rule index='" + index + "' name='r" + std::to_string(k) +
                        "'><Message text='m" + std::to_string(k) + "'/>" +
                        kConditions[k % std::size(kConditions)] + "</Rule>");
        all += rules.back() + "\n";
    }
    list = Build(all);
    ASSERT_TRUE(list);

    KPXRuleList one_by_one;
    for (const std::string& text : rules) {
        // Each rule gets a fresh builder over the same data, so nothing carries over from one
        // rule's build to the next.
        KPXRuleTreeBuilder builder(data);
        std::unique_ptr<IKPXRuleElement> built = builder.BuildRuleTree(text, nullptr);
        // BuildRuleTree returns the element interface; a Rule text must give a root element, and
        // the cast checks that.
        auto* rule = dynamic_cast<KPXRuleRootElement*>(built.get());
        ASSERT_NE(rule, nullptr);
        // Ownership is released only after the cast has succeeded, and then handed to exactly one
        // unique_ptr, so the rule is deleted once.
        built.release();
        // The lists can only compare equal if AddRootRule puts each rule where the bulk build put
        // it, ties included.
        AddRootRule(one_by_one, std::unique_ptr<KPXRuleRootElement>(rule));
    }
    EXPECT_EQ(built_rules(*list), built_rules(one_by_one));
    // Besides the per-rule lines, the first holding rule and its flags must match as well.
    EXPECT_EQ(result_of(*list), result_of(one_by_one));
    // The third rule of the lowest index is the first to hold.
    EXPECT_EQ(result_of(*list), "m46 power cycle");
}

// Read in place, these elements would make other rules than each read on its own text does;
// the builder must notice and read them one by one.
TEST_F(RuleBuilderTest, DocumentsThatReadOtherwiseInPlaceAreReadElementByElement) {
    // Each pair holds a full document and the value its one rule must evaluate to in both reading
    // modes.
    const std::pair<const char*, bool> cases[] = {
        // The prefix is declared above the element: on its own text it is unknown and drops
        // out, so the AND has no child and holds.
        {"<ActivationRules xmlns:p='urn:x'><Rule><AND><p:SystemRule/></AND></Rule>"
         "</ActivationRules>",
         true},
        {"<ActivationRules><Rule xmlns:p='urn:x'><AND><p:SystemRule/></AND></Rule>"
         "</ActivationRules>",
         true},
        {"<ActivationRules><Rule><AND><SystemRule/></AND></Rule></ActivationRules>", false},
        // The document type's default version stays behind: the VersionRule has none, drops
        // out, and the AND holds.
        {"<!DOCTYPE ActivationRules [<!ATTLIST VersionRule version CDATA '1.0.0'>]>"
         "<ActivationRules><Rule><AND><VersionRule/></AND></Rule></ActivationRules>",
         true},
        {"<ActivationRules><Rule><AND><VersionRule version='1.0.0'/></AND></Rule>"
         "</ActivationRules>",
         false},
    };
    // A single non-PCI record with installed version 1.2.9. A VersionRule asking for 1.0.0 is
    // therefore false, so the AND over it fails, while an AND whose VersionRule was dropped is
    // empty and holds.
    DeviceComponentDetails bios;
    bios.componentID = "159";
    bios.version = "1.2.9";
    data = {bios};
    // The expected values are the same in both passes, so reading in place has to fall back to
    // element-by-element reading for these documents.
    for (const bool in_place : {true, false}) {
        ReadRulesInPlaceForTesting(in_place);
        for (const auto& [text, holds] : cases) {
            SCOPED_TRACE(std::string(text) + (in_place ? " in place" : " one by one"));
            // BuildRuleList gets the whole text, because these documents carry their own root,
            // namespace declarations or document type.
            list = BuildRuleList(text, data);
            ASSERT_TRUE(list);
            ASSERT_EQ(list->size(), 1u);
            EXPECT_EQ(list->front()->Evaluate(), holds);
        }
    }
}

// An empty root, a root with only non-Rule children, an unclosed Rule and a wrong root name must
// each give no list at all, not an empty one.
TEST_F(RuleBuilderTest, NoListWithoutABuiltRule) {
    for (const char* text : {"<ActivationRules/>", "<ActivationRules><Other/></ActivationRules>",
                             "<ActivationRules><Rule index='1'/><Rule>",
                             "<Rules><Rule index='1'/></Rules>"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(BuildRuleList(text, data), nullptr);
    }
    FailCreationForTesting(2);  // the list, then the only Rule
    // The second creation, the only Rule, fails, so no rule is built and no list is returned.
    EXPECT_EQ(Build("<Rule/>"), nullptr);
}

// Only the Device part of the ComponentRule changes between rows. Row one: the PCIInfo with no
// vendorID is dropped and the enum attribute is ignored. Row two: ids given as attributes on
// Device are used and its PCIInfo child is not. Row three: of two non-PCI Devices, only the last
// one is kept. Row four: a PCI Device is not replaced by a later non-PCI one.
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
        // CreateRuleElement builds this one element with its children, without a Rule around it.
        std::unique_ptr<IKPXRuleElement> rule = builder.CreateRuleElement(text);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->Describe(), std::string("\nKPXRuleElementComponentRule with details:  "
                                                "Activation Rule details: ") +
                                        description);
    }
}

// With the counter at 1, the next creation fails. A failed AND comes back as null, so only that
// element is dropped. A failed marker throws bad_alloc and leaves the current rule's requirement
// untouched, while a marker that is created marks the current rule at once.
TEST_F(RuleBuilderTest, AFailedCreationDropsOnlyThatElementAFailedMarkerThrows) {
    KPXRuleRootElement current(1, "n", "m");
    // Markers mark whatever the global current rule points to; here that is a local, and TearDown
    // clears the pointer before the local goes away.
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
    // The list, the Rule and the AND are the first three creations and succeed, and the OR is the
    // fourth and fails. The AND stays as the condition because nothing after it replaces it.
    const KPXRuleRootElement& rule = One("<Rule><AND/><OR/></Rule>");
    EXPECT_EQ(rule.GetChild()->Describe(),
              "\n----------AND Operator Start--------\n----------AND Operator End--------");
}

}  // namespace
