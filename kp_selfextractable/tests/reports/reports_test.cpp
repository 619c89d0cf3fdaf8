// The version report before the update and the result report after it, from documents in a
// scratch work folder.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "interpreter.h"
#include "machine_documents.h"
#include "temp_dir.h"
#include "test_logger.h"
#include "update_status.h"

namespace {

using kp::VersionReport;
using kp::test::DeviceSpec;
using kp::test::InventoryDeviceSpec;
using kp::test::InventorySpec;
using kp::test::PackageSpec;

// Fixture for every test here: gtest builds a new one per test, so each test gets its own work
// folder for the documents, a logger whose debug, main and support logs the checks read, and a
// fake controller.
class Reports : public ::testing::Test {
public:
    // Runs before any test body or road set_up, so every test starts from the controller state
    // that no_controller() sets.
    Reports() { controller.no_controller(); }

    // The package is written as UTF-16 text under package.xml, while the inventory below is
    // written unconverted as sp_inv.xml; roads that need a broken document write those names
    // directly instead.
    void package(const PackageSpec& spec) const {
        kp::test::write_utf16_file(work / "package.xml", kp::test::package_xml(spec));
    }
    void inventory(const InventorySpec& spec) const {
        kp::test::write_file(work / "sp_inv.xml", kp::test::inventory_xml(spec));
    }
    // Needs an exact match with a whole debug entry, not a substring, so expected lines must carry
    // the full text, such as "get_invxml_status() - End".
    bool logged(const std::string& line) const {
        for (const std::string& entry : logger.debug_entries())
            if (entry == line) return true;
        return false;
    }

    kp::test::TempDir work;
    kp::test::ScopedTestLogger logger;
    kp::test::FakeController controller;
};

// The package side gives the component id as a number and a display name; every other DeviceSpec
// field keeps its default.
DeviceSpec device_with_id(uint64_t id, std::string name) {
    DeviceSpec d;
    d.component_id = id;
    d.display = std::move(name);
    return d;
}

// The inventory side gives the component id as a string; the application name is derived, so
// installed("4343", "Second", "3.1") yields "Second firmware", the third field of the expected row
// in MatchedById.
InventoryDeviceSpec installed(std::string id, std::string name, std::string version) {
    InventoryDeviceSpec d;
    d.component_id = std::move(id);
    d.display = name;
    d.application_display = name + " firmware";
    d.version = std::move(version);
    return d;
}

// ---- versions before the update --------------------------------------------------------------

struct VersionRoad {
    // Used by PrintTo and by the instantiation's name lambda as the test name.
    const char* name;
    // Writes the road's documents into the fixture's work folder before get_invxml_status runs.
    std::function<void(Reports&)> set_up;
    uint8_t status;
    // Expected reports in order: device name, new version, application name, installed version,
    // messages.
    std::vector<VersionReport> rows;
};

// Package device 4242 is named "Fake Device"; device 4343 has no name. The component type defaults
// to "FRMW", and a driver road passes "DRVR".
PackageSpec two_devices(std::string type = "FRMW") {
    PackageSpec spec;
    spec.component_type = std::move(type);
    spec.devices = {device_with_id(4242, "Fake Device"), device_with_id(4343, "")};
    // display is optional, so reset leaves the name absent rather than empty, and its expected row
    // below carries empty strings.
    spec.devices[1].display.reset();  // a device without a name
    return spec;
}

// Rows expected when the package is read but no inventory is: one per package device, each with
// "NotAvailable" as its installed version.
const std::vector<VersionReport> kNotAvailable = {
    {"Fake Device", "2.0.0", "Fake Device", "NotAvailable", {}},
    {"", "2.0.0", "", "NotAvailable", {}}};

// In these roads status 1 comes with no rows or with NotAvailable rows, status 0 with matched
// rows, and status 5 with one row that holds only the inventory's messages.
const VersionRoad kVersionRoads[] = {
    {"NoDocuments", [](Reports&) {}, 1, {}},
    {"PackageWithoutInventory", [](Reports& t) { t.package(two_devices()); }, 1, kNotAvailable},
    {"InventoryWithoutPackage", [](Reports& t) { t.inventory({}); }, 1, {}},
    {"UnreadablePackage",
     [](Reports& t) {
         // "x" is not a package document, so even with an inventory present the result is status 1
         // and no rows.
         kp::test::write_file(t.work / "package.xml", "x");
         t.inventory({});
     },
     1,
     {}},
    {"UnreadableInventoryOfFirmware",
     [](Reports& t) {
         t.package(two_devices());
         // An inventory that cannot be parsed gives no rows for a firmware package; the driver
         // road below gets NotAvailable rows from the same bytes.
         kp::test::write_file(t.work / "sp_inv.xml", "\xFF\xFE<bad/>");
     },
     1,
     {}},
    {"UnreadableInventoryOfDriver",
     [](Reports& t) {
         t.package(two_devices("DRVR"));
         kp::test::write_file(t.work / "sp_inv.xml", "\xFF\xFE<bad/>");
     },
     1, kNotAvailable},
    {"MatchedById",
     [](Reports& t) {
         t.package(two_devices());
         // Only "4343" matches a package id. The row takes its names and installed version from
         // the inventory, and package device 4242 gets no row.
         t.inventory({{}, {installed("7", "Other", "1"), installed("4343", "Second", "3.1")}, {}});
     },
     0,
     {{"Second", "2.0.0", "Second firmware", "3.1", {}}}},
    {"MatchedByIdAndByPciGivesTwoRows",
     [](Reports& t) {
         // The package gives PCI ids upper-case with a 0x prefix and the inventory gives them
         // lower-case without one. The test expects them to match, so one device matched both by
         // id and by PCI gives two identical rows.
         PackageSpec spec = two_devices();
         spec.devices[0].pci = {{"0x10FB", "0x8086", "", ""}};
         t.package(spec);
         InventoryDeviceSpec d = installed("4242", "Fake", "1.0");
         d.pci = {"10fb", "8086", "", ""};
         t.inventory({{}, {d}, {}});
     },
     0,
     {{"Fake", "2.0.0", "Fake firmware", "1.0", {}},
      {"Fake", "2.0.0", "Fake firmware", "1.0", {}}}},
    {"NoIdMatchesEveryPackageDeviceWithoutOne",
     [](Reports& t) {
         // Neither package device has a component id, and the installed device's id is empty, so
         // each package device gets a row: two rows from one inventory device.
         PackageSpec spec;
         spec.devices = {DeviceSpec{"A", std::nullopt, "", {}, {}},
                         DeviceSpec{"B", std::nullopt, "", {}, {}}};
         t.package(spec);
         t.inventory({{}, {installed("", "Bare", "5")}, {}});
     },
     0,
     {{"Bare", "2.0.0", "Bare firmware", "5", {}}, {"Bare", "2.0.0", "Bare firmware", "5", {}}}},
    {"NoMatch",
     [](Reports& t) {
         t.package(two_devices());
         // Nothing matches, so the inventory's own messages give status 5 and a single row with
         // empty device fields.
         t.inventory({{}, {installed("7", "Other", "1")}, {"Inventory collected", "No device"}});
     },
     5,
     {{"", "", "", "", {"Inventory collected", "No device"}}}},
};

// Lets gtest print a road by its name in failure messages instead of its raw bytes.
void PrintTo(const VersionRoad& road, std::ostream* out) {
    *out << road.name;
}

class VersionRoads : public Reports, public ::testing::WithParamInterface<VersionRoad> {};

TEST_P(VersionRoads, GiveTheirStatusAndRows) {
    GetParam().set_up(*this);
    const kp::InstalledVersions versions = kp::get_invxml_status(work.str());
    EXPECT_EQ(versions.status, GetParam().status);
    EXPECT_EQ(versions.reports, GetParam().rows);
    // The end line is expected on every road, even NoDocuments, so get_invxml_status reaches its
    // end log on each path tried here.
    EXPECT_TRUE(logged("get_invxml_status() - End"));
}

// Road names become test names, so each must be unique and made only of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Reports, VersionRoads, ::testing::ValuesIn(kVersionRoads),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Uses the same documents as NoMatch: besides status 5, the main log must carry the
// incompatibility notice and the "Update Result" block.
TEST_F(Reports, AnUnsupportedPackageWritesTheResultBlock) {
    package(two_devices());
    inventory({{}, {installed("7", "Other", "1")}, {}});
    ASSERT_EQ(kp::get_invxml_status(work.str()).status, 5);
    const std::string main = logger.main_log();
    EXPECT_NE(main.find("This Update Package is not compatible with your system Configuration"),
              std::string::npos);
    EXPECT_NE(main.find("> Update Result <"), std::string::npos);
    EXPECT_NE(main.find("Update was not applied"), std::string::npos);
    EXPECT_TRUE(logged("get_versions() - Unsupported KOB"));
}

// ---- result after the update -----------------------------------------------------------------

using kp::test::ResultDeviceSpec;
using kp::test::UpdateResultSpec;

struct ResultRoad {
    const char* name;
    UpdateResultSpec document;
    // Copied into record.package.reboot_required, so a reboot can be asked for by the package as
    // well as by the document.
    bool package_reboot;
    uint8_t code;
    bool succeeded;
    std::vector<kp::UpdateStatusEntry> entries;
};

// Builds one device of the result document. Its single message states the outcome, e.g. "A
// failed".
ResultDeviceSpec result_device(std::string name, bool ok) {
    return {name, name + " firmware", "2.0.0", ok, {name + (ok ? " updated" : " failed")}};
}

// The expected entry for result_device(name, ok). It has no outcome flag, so the outcome shows
// only in the message text.
kp::UpdateStatusEntry entry_of(std::string name, bool ok) {
    return {name, name + " firmware", "2.0.0", {name + (ok ? " updated" : " failed")}};
}

// As these roads expect, the code follows the last device: A failed then B ok gives 0, A ok then B
// failed gives 1, and success holds while one device succeeded. A reboot request turns success
// into 2, AllFailed stays 1 despite its reboot request, and document messages replace the device
// entries.
const ResultRoad kResultRoads[] = {
    {"FailedThenOk",
     {{result_device("A", false), result_device("B", true)}, true, {}, false},
     false,
     0,
     true,
     {entry_of("A", false), entry_of("B", true)}},
    {"OkThenFailed",
     {{result_device("A", true), result_device("B", false)}, true, {}, false},
     false,
     1,
     true,
     {entry_of("A", true), entry_of("B", false)}},
    {"DocumentAsksForReboot",
     {{result_device("A", true)}, true, {}, true},
     false,
     2,
     true,
     {entry_of("A", true)}},
    {"PackageAsksForReboot",
     {{result_device("A", true)}, false, {}, false},
     true,
     2,
     true,
     {entry_of("A", true)}},
    {"AllFailed",
     {{result_device("A", false)}, true, {}, true},
     false,
     1,
     false,
     {entry_of("A", false)}},
    {"DocumentMessagesWinOverDevices",
     {{result_device("A", false)}, true, {"Update finished", "second"}, false},
     false,
     0,
     true,
     {{"", "", "", {"Update finished", "second"}}}},
    {"DocumentStatusWithReboot", {{}, true, {}, false}, true, 2, true, {}},
    {"DocumentStatusFailed",
     {{}, false, {"Failed"}, false},
     false,
     1,
     false,
     {{"", "", "", {"Failed"}}}},
};

void PrintTo(const ResultRoad& road, std::ostream* out) {
    *out << road.name;
}

class ResultRoads : public Reports, public ::testing::WithParamInterface<ResultRoad> {};

TEST_P(ResultRoads, GiveCodeSuccessAndRows) {
    const ResultRoad& road = GetParam();
    // Only update.xml is written, and no PIEConfig.xml exists, so get_updatexml_status reads
    // update.xml even with the force flag set.
    kp::test::write_file(work / "update.xml", kp::test::update_result_xml(road.document));
    kp::SelfExtractableController record;
    record.work_folder = work.str();
    record.package.reboot_required = road.package_reboot;
    const kp::UpdateStatus status = kp::get_updatexml_status(record, true);
    EXPECT_EQ(status.code, road.code);
    EXPECT_EQ(status.update_succeeded, road.succeeded);
    EXPECT_EQ(status.entries, road.entries);
}

INSTANTIATE_TEST_SUITE_P(Reports, ResultRoads, ::testing::ValuesIn(kResultRoads),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Without PIEConfig.xml the default update.xml is read. Once its Execution plugin exists, the flag
// picks the CliToFile output (normal.xml) or the CliforceToFile output (forced.xml), and the
// leftover update.xml is ignored.
TEST_F(Reports, TheResultFileFollowsTheForceFlagAndDefaultsToUpdateXml) {
    kp::SelfExtractableController record;
    record.work_folder = work.str();
    kp::test::write_file(
        work / "update.xml",
        kp::test::update_result_xml({{result_device("Default", true)}, true, {}, false}));
    EXPECT_EQ(kp::get_updatexml_status(record, false).entries.at(0).device, "Default");
    EXPECT_TRUE(logged("get_execxml_filename() - Exec filename is: update.xml"));

    kp::test::write_file(
        work / "PIEConfig.xml",
        "<PIEConfig><Plugins><Plugin type=\"1\" description=\"Execution\" timeout=\"5\">"
        "<CliToFile><Command>p</Command><Output>normal.xml</Output></CliToFile>"
        "<CliforceToFile><Command>p -f</Command><Output>forced.xml</Output></CliforceToFile>"
        "</Plugin></Plugins></PIEConfig>");
    kp::test::write_file(
        work / "normal.xml",
        kp::test::update_result_xml({{result_device("Normal", true)}, true, {}, false}));
    kp::test::write_file(
        work / "forced.xml",
        kp::test::update_result_xml({{result_device("Forced", true)}, true, {}, false}));
    EXPECT_EQ(kp::get_updatexml_status(record, false).entries.at(0).device, "Normal");
    EXPECT_EQ(kp::get_updatexml_status(record, true).entries.at(0).device, "Forced");
}

// No result document at all gives code 1, no success and no entries. The logged path is the work
// folder plus "/update.xml", with no space after the colon.
TEST_F(Reports, AMissingResultIsAFailure) {
    kp::SelfExtractableController record;
    record.work_folder = work.str();
    const kp::UpdateStatus status = kp::get_updatexml_status(record, true);
    EXPECT_EQ(status.code, 1);
    EXPECT_FALSE(status.update_succeeded);
    EXPECT_TRUE(status.entries.empty());
    EXPECT_TRUE(
        logged("get_updatexml_status() - Update xml path is:" + work.str() + "/update.xml"));
}

// Code 2 brings both the restart notice and the "ready at reboot" line. Only a device's first
// message is written, so "unused" must be absent. The entry without a device prints its message
// but no empty "Device name" line, and the support log lines carry the package-log prefix.
TEST_F(Reports, TheStatusLogNamesDevicesAndTheReboot) {
    kp::log_update_status(false, 2,
                          {{"Fake Device", "Fake Device firmware", "2.0.0", {"Done", "unused"}},
                           {"", "", "", {"Document message"}}});
    const std::string main = logger.main_log();
    const std::string support = logger.support_log();
    for (const char* line : {"The system should be restarted for the update to take effect.",
                             "Device name : Fake Device", "Application name Fake Device firmware",
                             "Done", "Document message", "Update ready to be applied at reboot"})
        EXPECT_NE(main.find(line), std::string::npos) << line;
    EXPECT_EQ(main.find("unused"), std::string::npos);
    EXPECT_NE(support.find("<< PACKAGE LOG >>SVMExecution reboot specified: Yes"),
              std::string::npos);
    EXPECT_NE(support.find("<< PACKAGE LOG >>Device name : Fake Device"), std::string::npos);
    EXPECT_EQ(main.find("Device name : \n"), std::string::npos);
}

}  // namespace
