/*
 * Checks the value semantics of the package record: a default SoftwareComponent and its nested
 * records hold only empty strings, false and 0, and operator== reaches every level. Each Change
 * pairs a label with one edit. The loop copies the fixture, edits the copy and expects inequality,
 * then rebuilds the fixture to show that the sample itself was untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package_fixture.h"
#include "software_component.h"

namespace {

using kp::SoftwareComponent;

// name labels a failure; apply edits exactly one field of the copy in place.
struct Change {
    const char* name;
    std::function<void(SoftwareComponent&)> apply;
};

// Validation tells "no description" by comparing with the default record, so no default may
// hold a value. Every field is spelled out, so that a default initializer that is not empty
// shows.
TEST(SoftwareComponentModel, DefaultIsTheAllEmptyRecord) {
    const SoftwareComponent c;
    EXPECT_FALSE(c.is_populated || c.has_activation_rules || c.reboot_required ||
                 c.container_power_cycle_required || c.supports_selective_update ||
                 c.disable_supported_system_display || c.supported_systems.display);
    EXPECT_EQ(c.size, 0u);
    // The nested FMPInventory and FMPUpdate are spelled as {false, ""} and {false, false}, so the
    // defaults are checked one level down too.
    EXPECT_TRUE(c.fmp_wrapper == (kp::FMPWrapperInformation{{false, ""}, {false, false}, "", "",
                                                           "", "", false, "", ""}));
    EXPECT_TRUE(kp::SupportedDevice{} ==
                (kp::SupportedDevice{{}, {"", "", ""}, {}, false, {}, {}, {},
                                     {"", "", "", "", "", 0, false, "", ""},
                                     {"", "", "", "", false}, 0, "", false}));
    EXPECT_TRUE(kp::OperatingSystem{} ==
                (kp::OperatingSystem{{}, "", "", "", "", "", "", "", "", "", "", false, 0}));
    // Dependency and SoftDependency hold the same data in different member orders, which is why
    // expected_dependency assigns by member name and not by position.
    EXPECT_TRUE(kp::Dependency{} == (kp::Dependency{"", 0, "", "", "", "", "", "", false, {}, {},
                                                    {}, {"", "", ""}, false, {}, {},
                                                    {{}, {}, "", ""}}));
    EXPECT_TRUE(kp::SoftDependency{} == (kp::SoftDependency{{}, {}, {}, {"", "", ""}, false,
                                                            {{}, {}, "", ""}, {}, {}, "", 0, "",
                                                            "", "", "", "", "", false}));
}

TEST(SoftwareComponentModel, EveryFieldTakesPartInEquality) {
    const SoftwareComponent sample = kp::test::expected_sample_component();
    // The edits range from a root flag to fields four levels down, and include a list's length and
    // its order.
    const Change changes[] = {
        {"is_populated", [](SoftwareComponent& c) { c.is_populated = false; }},
        {"a PCIInfo of a dependency",
         [](SoftwareComponent& c) {
             c.supported_devices[0].dependencies[0].dep_pci_info[0].subvendor_id = "0x1029";
         }},
        {"a SoftDependency number",
         [](SoftwareComponent& c) {
             c.supported_devices[0].soft_dependencies[0].component_id = 43;
         }},
        {"a model deep in a SoftDependency",
         [](SoftwareComponent& c) {
             c.supported_devices[0].soft_dependencies[0].dep_brand.models[0].system_id = "0A2C";
         }},
        {"a Display text",
         [](SoftwareComponent& c) { c.supported_systems.brands[0].display[0].cdata += ' '; }},
        {"a list's length", [](SoftwareComponent& c) { c.supported_devices.pop_back(); }},
        {"list order", [](SoftwareComponent& c) { std::swap(c.name[0], c.name[1]); }},
        {"a nested flag", [](SoftwareComponent& c) { c.fmp_wrapper.update.rollback = false; }},
        {"a 32-bit number",
         [](SoftwareComponent& c) { c.supported_operating_systems[0].suite_mask = 0; }},
        {"the last root field",
         [](SoftwareComponent& c) { c.container_power_cycle_context.clear(); }},
    };
    for (const Change& change : changes) {
        SoftwareComponent copy = sample;
        // Confirms the copy starts equal, so a failure of the check after the edit comes from the
        // edit and not from copying.
        ASSERT_TRUE(copy == sample) << change.name;
        change.apply(copy);
        EXPECT_FALSE(copy == sample) << change.name;
        // If the copy shared nested storage with sample, the edit would reach sample too;
        // comparing it with a freshly built fixture shows that it did not.
        EXPECT_TRUE(sample == kp::test::expected_sample_component())
            << "copy is deep: " << change.name;
    }
}

}  // namespace
