// Package validation against one machine: the road each difference takes and the code it ends
// with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kp_validation_module.h"
#include "validation_fixture.h"

namespace {

using kp::test::DependencySpec;
using kp::test::Machine;
using kp::test::OsEntry;

// One road: a name for the test, an edit applied to the default machine from fake_machine, and the
// outcome code validation must end with.
struct Road {
    const char* name;
    std::function<void(Machine&)> edit;
    uint8_t code;
};

// Index 0 is the hard dependency on 777 and index 1 the soft one on 778, as fake_machine orders
// them; an edit that clears or reorders the list first would make these references point elsewhere
// or past the end.
DependencySpec& hard_dependency(Machine& m) {
    return m.package.devices[0].dependencies[0];
}
DependencySpec& soft_dependency(Machine& m) {
    return m.package.devices[0].dependencies[1];
}

// Device 4242 (Fake.Slot.1) selected without dependencies of its own, beside device 777
// (Fake.Slot.2, not selected) whose dependency on 778 asks for a version not installed.
void select_first_beside_one_with_unmet(Machine& m, bool hard) {
    // The copy keeps device 4242's display and other fields; only the component id and
    // dependencies change, so the two package devices differ in id alone.
    kp::test::DeviceSpec other = m.package.devices[0];
    other.component_id = 777;
    // Only the dependency on 778 is kept, and at 9.0 it is unmet because 778 is installed at
    // 1.0.0; hard decides whether that counts as a hard or a soft failure.
    other.dependencies = {m.package.devices[0].dependencies[1]};
    other.dependencies[0].hard = hard;
    other.dependencies[0].version = "9.0";
    m.package.devices[0].dependencies.clear();
    m.package.devices.push_back(other);
    // Lower case, because the selection compares against lower-cased FQDDs: the
    // SelectionComparesLowerCasedFqdd road shows Fake.Slot.1 in the list ends with 5.
    m.fqdd_list = {"fake.slot.1"};
}

// Each road changes the default machine in one respect; the codes seen are 0 for a package that
// applies, 5 for a system, operating system or device mismatch, 4 for an unmet hard dependency and
// 13 when only a soft one is unmet.
const Road kRoads[] = {
    {"DefaultRoad", [](Machine&) {}, 0},
    // System.
    {"NoBrandsNeedNoSmbiosFile",
     [](Machine& m) {
         // With no brands the system check is skipped, so a missing smbios_inv.xml does not fail;
         // the next road shows the same missing file fails once brands exist.
         m.package.brands.clear();
         // The roads after this one show the system id comparison ignores the case of the hex
         // digits and accepts an id without prefix, but treats 0X as no prefix and ends with 5.
         m.smbios.reset();
     },
     0},
    {"BrandsNeedTheSmbiosFile", [](Machine& m) { m.smbios.reset(); }, 5},
    {"LowerCaseHexDigitsMatch", [](Machine& m) { m.smbios->system_id = "0x0a1b"; }, 0},
    {"CapitalXIsNoPrefix", [](Machine& m) { m.smbios->system_id = "0X0A1B"; }, 5},
    {"IdentifierWithoutPrefix", [](Machine& m) { m.smbios->system_id = "0A1B"; }, 0},
    {"OtherSystem", [](Machine& m) { m.smbios->system_id = "0x9999"; }, 5},
    {"SecondBrandMatches",
     [](Machine& m) {
         // Inserted before the matching brand, so the check must go past a brand whose models do
         // not fit.
         m.package.brands.insert(m.package.brands.begin(),
                                 {"Other servers", {{"1111", "Other 1"}}});
     },
     0},
    {"BrandWithoutModelsAcceptsAnySystem",
     [](Machine& m) {
         // A brand listing no models accepts a system id that matches nothing in the package.
         m.package.brands = {{"Any server", {}}};
         m.smbios->system_id = "0x9999";
     },
     0},
    // Operating system.
    {"PackageNaAcceptsX86",
     [](Machine& m) {
         // A package arch of na accepts the installed x86 entry, while the next road shows it
         // refuses the default installed x64.
         m.package.operating_systems[0].arch = "na";
         m.inventory.operating_systems = {kp::test::fake_os("x86")};
     },
     0},
    {"PackageNaRefusesX64", [](Machine& m) { m.package.operating_systems[0].arch = "na"; }, 5},
    {"InstalledNaAcceptsAnyArchitecture",
     [](Machine& m) { m.inventory.operating_systems = {kp::test::fake_os("na")}; }, 0},
    {"ServicePackNotOlder",
     [](Machine& m) {
         // Fields run vendor, arch, major, minor, service pack major, service pack minor, build:
         // here service pack 2 installed against 1 required, all else equal, passes.
         m.package.operating_systems = {{"FakeOS", "x64", "6", "5", "1", "0", "7"}};
         m.inventory.operating_systems = {{"FakeOS", "x64", "6", "5", "2", "0", "7"}};
     },
     0},
    {"ServicePackOlder",
     [](Machine& m) {
         // Installed service pack 0 against the package's 1 ends with 5.
         m.package.operating_systems = {{"FakeOS", "x64", "6", "5", "1", "0", "7"}};
         m.inventory.operating_systems = {{"FakeOS", "x64", "6", "5", "0", "0", "7"}};
     },
     5},
    {"OtherBuildNumber",
     [](Machine& m) {
         // Same versions but build 8 installed against 7 ends with 5, so the build number must
         // match exactly.
         m.package.operating_systems = {{"FakeOS", "x64", "6", "5", "1", "0", "7"}};
         m.inventory.operating_systems = {{"FakeOS", "x64", "6", "5", "1", "0", "8"}};
     },
     5},
    {"VendorAndArchitectureEachFailOneEntry",
     [](Machine& m) {
         // The first entry fails on vendor and the second on architecture (x86 against installed
         // x64); with no single entry matching every field the check ends with 5.
         m.package.operating_systems = {{"VendorA", "x86", "0", "0", "0", "0", ""},
                                        {"FakeOS", "x86", "0", "0", "0", "0", ""}};
     },
     5},
    {"InventoryWithoutOperatingSystem", [](Machine& m) { m.inventory.operating_systems.clear(); },
     5},
    {"PackageWithoutOperatingSystems",
     [](Machine& m) {
         // A package that lists no operating systems passes even with none in the inventory,
         // whereas the road before shows an empty inventory list fails against a listed one.
         m.package.operating_systems.clear();
         m.inventory.operating_systems.clear();
     },
     0},
    // Devices.
    {"PciMatchDespiteOtherComponentIds",
     [](Machine& m) {
         // The package's PCI quadruple matches the inventory's once the 0x prefixes, leading zeros
         // and letter case are set aside, and that pairs the devices although the component ids
         // 4242 and 5000 differ.
         m.package.devices[0].pci = {{"0x1572", "8086", "6", "1af4"}};
         m.inventory.devices[0].component_id = "5000";
         m.inventory.devices[0].pci = {"0x1572", "0x8086", "0006", "0x1AF4"};
     },
     0},
    {"OtherComponentIdsEndTheTestEvenWithEqualUniqueIds",
     [](Machine& m) {
         // Equal unique ids do not rescue the pair: when the inventory device has a component id,
         // a different one decides the match.
         m.package.devices[0].unique_identifiers = "uid-1";
         m.inventory.devices[0].unique_identifier = "uid-1";
         m.inventory.devices[0].component_id = "4243";
     },
     5},
    {"UniqueIdWhenTheInventoryHasNoComponentId",
     [](Machine& m) {
         // With the inventory component id cleared the unique id decides; the next road shows that
         // both ids empty give no pair and code 5.
         m.package.devices[0].unique_identifiers = "uid-1";
         m.inventory.devices[0].unique_identifier = "uid-1";
         m.inventory.devices[0].component_id.clear();
     },
     0},
    {"EmptyUniqueIdMatchesNothing", [](Machine& m) { m.inventory.devices[0].component_id.clear(); },
     5},
    {"NoInventoryDevices", [](Machine& m) { m.inventory.devices.clear(); }, 5},
    // Selective update.
    {"SelectedFqddMissing", [](Machine& m) { m.fqdd_list = {"fake.slot.9"}; }, 5},
    {"SelectedDeviceWithUnselectedDependencies", [](Machine& m) { m.fqdd_list = {"fake.slot.1"}; },
     0},
    {"SelectionComparesLowerCasedFqdd", [](Machine& m) { m.fqdd_list = {"Fake.Slot.1"}; }, 5},
    {"UnselectedDeviceWithUnmetHardDependencyIsNotJudged",
     [](Machine& m) { select_first_beside_one_with_unmet(m, true); }, 0},
    {"UnselectedDeviceWithUnmetSoftDependencyIsNotJudged",
     [](Machine& m) { select_first_beside_one_with_unmet(m, false); }, 0},
    {"WithoutSelectionEveryDeviceIsJudged",
     [](Machine& m) {
         // Clearing the selection after the helper makes device 777 judged too, so its unmet hard
         // dependency ends with 4.
         select_first_beside_one_with_unmet(m, true);
         m.fqdd_list.clear();
     },
     4},
    // Dependencies.
    {"HardUnmetThenMet",
     [](Machine& m) {
         // The met copy is taken before the original is raised to 1.0.1 and is appended after it;
         // a later met entry for the same device does not cancel the earlier unmet one, so the
         // road ends with 4.
         DependencySpec met = hard_dependency(m);
         hard_dependency(m).version = "1.0.1";
         m.package.devices[0].dependencies.push_back(met);
     },
     4},
    {"SoftUnmetOnly", [](Machine& m) { soft_dependency(m).version = "1.1"; }, 13},
    {"HardWinsOverSoft",
     [](Machine& m) {
         // With both unmet, the hard dependency's 4 wins over the soft dependency's 13.
         soft_dependency(m).version = "1.1";
         hard_dependency(m).version = "1.1";
     },
     4},
    {"RequiredVersionEqualPartByPart", [](Machine& m) { hard_dependency(m).version = "1.0"; }, 0},
    {"DependencyOnAbsentDevice", [](Machine& m) { hard_dependency(m).component_id = 999; }, 4},
    {"HardDependencyOnOsWithoutInventoryOs",
     [](Machine& m) {
         // Neither side lists an operating system, so a dependency naming one cannot be met and
         // ends with 4.
         m.package.operating_systems.clear();
         m.inventory.operating_systems.clear();
         hard_dependency(m).operating_systems = {{"FakeOS", "x64", "1", "0", "0", "0", ""}};
     },
     4},
    {"DependencyOsMatchesInstalledOs",
     [](Machine& m) {
         // The dependency's FakeOS x64 1.0 entry fits the installed 1.0, so the dependency passes.
         hard_dependency(m).operating_systems = {{"FakeOS", "x64", "1", "0", "0", "0", ""}};
     },
     0},
    {"DependencyPlatformOther", [](Machine& m) { hard_dependency(m).model_ids = {"1111"}; }, 4},
    {"DependencyPlatformLowerCaseHex",
     [](Machine& m) {
         // The second model id matches system 0x0A1B by lower-case digits without prefix; the road
         // before, with 1111 alone, ends with 4.
         hard_dependency(m).model_ids = {"1111", "0a1b"};
     },
     0},
    {"DependencyByPciOnDeviceWithoutComponentId",
     [](Machine& m) {
         // The dependency is identified by PCI only, and inventory device 777 (index 1) loses its
         // component id and gets unprefixed lower-case PCI ids, so the match must come from
         // normalised PCI values.
         hard_dependency(m).component_id.reset();
         hard_dependency(m).pci = {{"0x10FB", "0x8086", "", ""}};
         m.inventory.devices[1].component_id.clear();
         m.inventory.devices[1].pci = {"10fb", "8086", "", ""};
     },
     0},
    {"PackageDeviceMissingFromInventorySkipsItsDependencies",
     [](Machine& m) {
         // Device 5555 has no inventory counterpart, so no pair forms for it and its hard
         // dependency at 9.0 is never checked; the road passes with 0.
         kp::test::DeviceSpec absent = m.package.devices[0];
         absent.component_id = 5555;
         absent.dependencies[0].version = "9.0";
         m.package.devices.push_back(absent);
     },
     0},
};

// Lets gtest name a failing road by its name instead of its bytes.
void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

class Roads : public kp::test::ValidationTest, public ::testing::WithParamInterface<Road> {};

// Each road starts from a fresh default machine, so no edit leaks into the next.
TEST_P(Roads, EndWithTheirCode) {
    Machine machine = kp::test::fake_machine();
    GetParam().edit(machine);
    const kp::ValidationOutcome outcome = validate(machine);
    EXPECT_EQ(outcome.code, GetParam().code);
    // validation.xml is expected on every road, the failing ones included.
    EXPECT_TRUE(kp::test::file_exists(work / "validation.xml"));
}

INSTANTIATE_TEST_SUITE_P(Validation, Roads, ::testing::ValuesIn(kRoads),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

using Validation = kp::test::ValidationTest;

// The displays list every brand name and model display up to the matching brand and its matching
// model; the later brand, though it also lists 0A1B, adds nothing.
TEST_F(Validation, EveryBrandUpToTheMatchingOneGivesItsDisplays) {
    Machine machine = kp::test::fake_machine();
    machine.package.brands = {{"Other servers", {{"1111", "Other 1"}, {"2222", "Other 2"}}},
                              {"Fake servers", {{"0A1B", "Fake Server 1"}}},
                              {"Later servers", {{"0A1B", "Never seen"}}}};
    ASSERT_EQ(validate(machine).code, 0);
    std::vector<std::string> texts;
    for (const kp::Display& d : context.supported_system_displays) texts.push_back(d.cdata);
    EXPECT_EQ(texts, (std::vector<std::string>{"Other servers", "Other 1", "Other 2",
                                               "Fake servers", "Fake Server 1"}));
    EXPECT_TRUE(context.system_valid);
}

// The selection narrows the inventory and the pairs to slot 1, yet the hard dependency raised to
// 1.1 is still checked against unselected device 777 and ends with 4.
TEST_F(Validation, TheSelectionNarrowsThePairsButNotTheDependencies) {
    Machine machine = kp::test::fake_machine();
    machine.fqdd_list = {"fake.slot.1"};
    kp::test::DependencySpec& hard = machine.package.devices[0].dependencies[0];
    hard.version = "1.1";  // 777 is installed at 1.0.0 and not selected
    const kp::ValidationOutcome outcome = validate(machine);
    EXPECT_EQ(outcome.code, 4);
    // The filtered inventory keeps the device's FQDD in its original case even though the
    // selection was matched in lower case.
    ASSERT_EQ(context.inventory.devices.size(), 1u);
    EXPECT_EQ(context.inventory.devices[0].fqdd, "Fake.Slot.1");
    ASSERT_EQ(context.validated_devices.size(), 1u);
    EXPECT_TRUE(logged("Filter fqdd_device fake.slot.1"));
    // The unselected device gets no Device element in the document.
    EXPECT_EQ(validation_document().find("componentID=\"777\""), std::string::npos);
    // The writer still finds the unselected device the dependency names, and the
    // administrator is told which requirement is missing.
    EXPECT_NE(logger.support_log().find("Current version: 1.0.0 \n   Required version:  1.1"),
              std::string::npos);
    EXPECT_NE(outcome.message.find("Current version: 1.0.0 \n   Required version:  1.1"),
              std::string::npos)
        << outcome.message;
}

// Missing SMBIOS data ends the run with 5 before the system and operating system checks run, so
// system_valid and os_valid are still true afterwards.
TEST_F(Validation, EarlyFailuresLeaveTheFlagsSet) {
    Machine machine = kp::test::fake_machine();
    machine.smbios.reset();
    ASSERT_EQ(validate(machine).code, 5);
    EXPECT_TRUE(logged("Bios info not available"));
    EXPECT_TRUE(context.system_valid);
    EXPECT_TRUE(context.os_valid);
    // The writer then reaches the devices part: no pairs, state -1.
    EXPECT_NE(validation_document().find("<TargetCompareState>-1</TargetCompareState>"),
              std::string::npos);
}

// Only an empty SMBIOS inventory is provided, and no package or inventory document; each failure
// logs its line, the code is 5 and validation.xml is still written.
TEST_F(Validation, MissingDocumentsFailWithTheirLines) {
    // No package.xml, no sp_inv.xml, no smbios_inv.xml, no brands to skip the system check.
    controller.smbios_inventory("");  // the controller side writes an empty file
    const kp::ValidationOutcome outcome = kp::validate_package(context);
    EXPECT_EQ(outcome.code, 5);
    EXPECT_TRUE(logged("Failed to open file with error No such file or directory"));
    EXPECT_TRUE(logged("inventory info not available"));
    EXPECT_TRUE(kp::test::file_exists(work / "validation.xml"));
}

// Only the soft dependency is unmet, giving 13; the support log gets the document and the support
// text, each after a package-log marker, and the download path comes from the soft dependency's
// path.
TEST_F(Validation, TheDocumentAndTheSupportTextReachTheSupportLog) {
    Machine machine = kp::test::fake_machine();
    machine.package.devices[0].dependencies[1].version = "1.1";
    const kp::ValidationOutcome outcome = validate(machine);
    ASSERT_EQ(outcome.code, 13);
    const std::string support = logger.support_log();
    EXPECT_NE(support.find("<< PACKAGE LOG >>" + validation_document()), std::string::npos);
    EXPECT_NE(support.find("<< PACKAGE LOG >>The prerequisite software version for this update "
                           "was not found: \n   Software Name: Fake Device \n   Current version: "
                           "1.0.0 \n   Required version: 1.1\n DownloadPath: "
                           "https://downloads.vesk.com/FOLDER02/Soft_A00.BIN"),
              std::string::npos);
    // The user message starts with a line feed and joins the newer-version text and the soft
    // requirement with another.
    EXPECT_EQ(outcome.message,
              "\n The version of this Update Package is newer than the currently installed "
              "version. \n   Software application name: Fake Device firmware \n   Package "
              "version: 2.0.0 \n   Installed version: 1.0.0\nThe prerequisite software version "
              "for this update was not found: \n   Software Name: Fake Device \n   Current "
              "version: 1.0.0 \n   Required version: 1.1");
}

// A directory named validation.xml makes the write fail, but the code and message still come from
// validation itself.
TEST_F(Validation, ADocumentThatCannotBeWrittenChangesNoOutcome) {
    std::filesystem::create_directory(work / "validation.xml");
    Machine machine = kp::test::fake_machine();
    machine.package.devices[0].dependencies[0].version = "1.1";
    const kp::ValidationOutcome outcome = validate(machine);
    EXPECT_EQ(outcome.code, 4);
    EXPECT_NE(outcome.message.find("Required version:  1.1"), std::string::npos);
    // Both the failed write and the failed read-back are logged, and the directory is left empty.
    EXPECT_TRUE(logged("Failed to write validation.xml Is a directory"));
    EXPECT_TRUE(logged("Failed to read validation.xml Invalid argument"));
    EXPECT_TRUE(std::filesystem::is_empty(work.path() / "validation.xml"));
}

}  // namespace
