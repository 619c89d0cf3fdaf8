// The dumps of the rule trees and the data set.
#include <gtest/gtest.h>

#include <string>

#include "KPXImplActivationRuleEngine.h"
#include "KPXRuleBuilder.h"
#include "KPXRuleBuilder_testing.h"
#include "rule_fixtures.h"

namespace {

using namespace kp::test;

// Checks the text dumps of built rule trees against fixed expected strings, and the dumps of the
// engine's rules and device data. Each DescriptionCase pairs a rule text with the exact Describe
// output expected from a builder over two BIOS-like records. EngineDumps compares DescribeRules
// and DescribeInputDataSet before and after InitializeEngine loads a rule text and a validation
// document built from the fixture devices.
struct DescriptionCase {
    const char* rule;
    const char* description;
};

TEST(RuleDescriptionTest, GoldenRows) {
    // The two records differ only in their versions, so the ComparisonRule dump shows an installed
    // and packaged pair for each record, in data order.
    DeviceComponentDetails one;
    one.componentID = "159";
    one.componentType = "BIOS";
    one.version = "1.2.9";
    one.packageVersion = "1.2.10";
    DeviceComponentDetails two = one;
    two.version = "2.0";
    two.packageVersion = "2.1";
    const DeviceComponentList devices = {one, two};

    // In the third case the NOT has no child and the marker after it takes over as the condition,
    // so the dump shows only the marker under the root.
    const DescriptionCase cases[] = {
        {"<Rule index='3' name='N1'><Message text='M1'/><AND><OSRule/></AND></Rule>",
         "KPXRuleRootElement with details Index: 3, Name: N1, Message: M1"
         "\n----------Root Rule Start--------"
         "\n----------AND Operator Start--------"
         "\nKPXRuleElementOSRule -- To be implemented -- returning as false."
         "\n----------AND Operator End--------"
         "\n----------Root Rule End--------"},
        {"<ComparisonRule attributeName='vendorVersion' format='major.minor' operator='Equal' "
         "formatPartForComparison='minor'/>",
         "\nKPXRuleElementComparisonRule with details AttributeName: vendorVersion, Format: "
         "major.minor, Operator: Equal, FormatPartForComparison: minor, Installed version : "
         "1.2.9, Packaged version : 1.2.10, Installed version : 2.0, Packaged version : 2.1"},
        {"<Rule index='-1'><NOT/><ContainerPowerCycleRequiredRule/></Rule>",
         "KPXRuleRootElement with details Index: -1, Name: , Message: "
         "\n----------Root Rule Start--------"
         "\nKPXContainerPowerCycleRequiredRuleElement with container power cycle flag as True."
         "\n----------Root Rule End--------"},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.rule);
        KPXRuleTreeBuilder builder(devices);
        std::unique_ptr<IKPXRuleElement> element = builder.BuildRuleTree(c.rule, nullptr);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->Describe(), c.description);
    }

    const DeviceComponentList no_devices;
    KPXRuleTreeBuilder none(no_devices);
    // With no device records the installed version is empty, which leaves two spaces before
    // "Activation Rule".
    EXPECT_EQ(none.CreateRuleElement("<VersionRule version='1.0'/>")->Describe(),
              "\nKPXRuleElementVersionRule with details Installed version:  Activation Rule "
              "Version: 1.0");
    // A NOT with no child dumps as " - " instead of the operator's start and end lines.
    EXPECT_EQ(none.CreateRuleElement("<NOT/>")->Describe(), " - ");
    // This test has no fixture, and building the rules above sets the global current root rule, so
    // it is cleared here.
    ResetCurrentRootRuleForTesting();
}

TEST(RuleDescriptionTest, EngineDumps) {
    KPXImplActivationRuleEngine engine;
    // Before initialization the rule dump is a lone newline and the data dump is empty.
    EXPECT_EQ(engine.DescribeRules(), "\n");
    EXPECT_EQ(engine.DescribeInputDataSet(), "");

    ValidationDocument document;
    document.devices = {device_a(), device_b()};
    const std::string rules =
        "<ActivationRules><Rule index='2'><SystemRule/></Rule><Rule index='1'/></ActivationRules>";
    ASSERT_EQ(engine.InitializeEngine(rules.c_str(), validation_xml(document).c_str()),
              KPX_RULE_ENGINE_OK);
    // One line per device record in document order: the PCI one in PCI form, the other by
    // component id.
    EXPECT_EQ(engine.DescribeInputDataSet(),
              "PCI Device Details: VendorID: 8086, SubVendorID: 1028, DeviceID: 1572, "
              "SubDeviceID: 1F9; , ComponentType: FRMW, Version: 20.5.13\n"
              "Non-PCI Device Details: ComponentID: 159, ComponentType: BIOS, Version: 1.2.9\n");
    // Index 1 comes before index 2 even though the text lists them the other way round. Each
    // rule's dump ends in a newline, and the dump ends with one more.
    EXPECT_EQ(engine.DescribeRules(),
              "KPXRuleRootElement with details Index: 1, Name: , Message: "
              "\n----------Root Rule Start--------\n----------Root Rule End--------\n"
              "KPXRuleRootElement with details Index: 2, Name: , Message: "
              "\n----------Root Rule Start--------"
              "\nKPXRuleElementSystemRule -- To be implemented -- returning as false."
              "\n----------Root Rule End--------\n\n");
}

}  // namespace
