// The devices of validation.xml as the engine reads them into its input data set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DebugLog.h"
#include "DebugLog_testing.h"
#include "KPXImplActivationRuleEngine.h"
#include "debug_log_lines.h"
#include "rule_fixtures.h"
#include "temp_dir.h"

namespace {

using namespace kp::test;

// Every expected log below ends with this line, whether or not any device was read.
const std::string kLeaving = "Leaving KPXImplActivationRuleEngine::Initialize().";
// Logged when no device was read, after any error about the device that stopped the read.
const std::string kNone = "Did not find any device information from validation xml file.";

// One Initialize run. devices is wrapped in an SVMValidation root, read is the expected return
// value, expected is compared only when read is true, and log holds the rules.log messages in
// order.
struct DataSetCase {
    const char* name;
    std::string devices;  // the root's content
    bool read;
    DeviceComponentList expected;
    std::vector<std::string> log;
};

// Expected record of a PCI device: the four ids and enum_value form one PCI info entry exactly as
// written, and componentID stays empty.
DeviceComponentDetails pci(const char* vendor, const char* subvendor, const char* device,
                           const char* subdevice, const char* enum_value, const char* type,
                           const char* version, const char* package) {
    DeviceComponentDetails d;
    d.isPCIDevice = true;
    d.pciInfoList.push_back({vendor, subvendor, device, subdevice, enum_value});
    d.componentType = type;
    d.version = version;
    d.packageVersion = package;
    return d;
}

// Expected record of a non-PCI device, with no PCI info entry.
DeviceComponentDetails component(const char* id, const char* type, const char* version,
                                 const char* package) {
    DeviceComponentDetails d;
    d.componentID = id;
    d.componentType = type;
    d.version = version;
    d.packageVersion = package;
    return d;
}

// Type FRMW, installed version 1.0 and packaged version 2.0, the values most expected records
// carry.
const char* const kApp = R"(<Application componentType="FRMW" version="1.0"><Package version="2.0"/></Application>)";

std::vector<DataSetCase> data_set_cases() {
    const std::string app = kApp;
    // Ids are kept verbatim (0x8086, 15Ab, unpadded 1F9), and a vendorID makes a device PCI and
    // drops its componentID. A missing id, componentID or version fails the whole read. A device
    // without Application ends the walk, yet Initialize succeeds with the devices before it. Only
    // the first Application and Package count, no Package gives an empty packaged version, and
    // non-Device children are passed over.
    return {
        {"PCI ids as written, case and prefix kept",
         R"(<Device vendorID="0x8086" subVendorID="1028" deviceID="15Ab" subDeviceID="1F9" enum="3">)" + app +
             "</Device>",
         true, {pci("0x8086", "1028", "15Ab", "1F9", "3", "FRMW", "1.0", "2.0")}, {kLeaving}},
        {"a device with vendorID and componentID is a PCI device",
         R"(<Device componentID="159" vendorID="8086" subVendorID="1" deviceID="2" subDeviceID="3">)" +
             app + "</Device>",
         true, {pci("8086", "1", "2", "3", "", "FRMW", "1.0", "2.0")}, {kLeaving}},
        {"the only device lacks its sub-device id",
         R"(<Device vendorID="8086" subVendorID="1" deviceID="2">)" + app + "</Device>", false, {},
         {"Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.",
          kNone, kLeaving}},
        {"a non-PCI device without componentID", "<Device>" + app + "</Device>", false, {},
         {"Error: Component ID is NULL in validation xml file for Non-PCI device.", kNone,
          kLeaving}},
        {"the second of three devices has no Application: the walk ends there",
         R"(<Device componentID="1">)" + app + R"(</Device><Device componentID="2"/><Device componentID="3">)" +
             app + "</Device>",
         true, {component("1", "FRMW", "1.0", "2.0")}, {kLeaving}},
        {"an Application without version",
         R"(<Device componentID="1"><Application componentType="FRMW"/></Device>)", false, {},
         {"Error: either inventory version or component type is NULL.", kNone, kLeaving}},
        {"no Package: the packaged version is empty; the first Application and Package count",
         R"(<Device componentID="7"><Application componentType="BIOS" version="1.2">)"
         R"(<Other/><Package version="1.3"/><Package version="9"/></Application>)"
         R"(<Application componentType="X" version="9"/></Device>)"
         R"(<Device componentID="8"><Application componentType="BIOS" version="1.2"/></Device>)",
         true, {component("7", "BIOS", "1.2", "1.3"), component("8", "BIOS", "1.2", "")},
         {kLeaving}},
        {"other children of the root are skipped without a message",
         R"(<System systemID="0A2B"/>text<!-- c --><OperatingSystem osArch="x64"/>)"
         R"(<Device componentID="5">)" + app + "</Device><TargetCompareState>1</TargetCompareState>",
         true, {component("5", "FRMW", "1.0", "2.0")}, {kLeaving}},
        {"no device at all", R"(<System systemID="0A2B"/>)", false, {}, {kNone, kLeaving}},
    };
}

// Resets the log singleton before and after each test and works inside a temporary directory, so
// rules.log is written there and no log state carries between tests.
class DataSetTest : public ::testing::Test {
protected:
    void SetUp() override { ResetDebugLogForTesting(); }
    void TearDown() override { ResetDebugLogForTesting(); }
    std::vector<std::string> Log() {
        // The shared log is closed before its file is read back, and each case opens it again.
        DebugLog::Instance().Close();
        return debug_log_messages("rules.log");
    }

    TempDir dir;
    // Declared after dir, so the directory exists when in_dir takes its path, and in_dir is
    // destroyed first.
    ScopedChdir in_dir{dir.path()};
};

TEST_F(DataSetTest, ReadsDevicesUntilTheFirstUnreadableOne) {
    for (const DataSetCase& c : data_set_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(DebugLog::Instance().Open("rules.log"), 0);
        // A fresh engine for each case, so no data set carries over.
        KPXImplActivationRuleEngine engine;
        const std::string text = "<SVMValidation lang=\"en\">" + c.devices + "</SVMValidation>";
        // A false return covers both a bad device and a document with no device.
        EXPECT_EQ(engine.Initialize(text.c_str()), c.read);
        if (c.read) {
            ASSERT_NE(engine.GetInputDataSet(), nullptr);
            EXPECT_EQ(*engine.GetInputDataSet(), c.expected);
        } else {
            EXPECT_EQ(engine.GetInputDataSet(), nullptr);  // never an empty data set
        }
        EXPECT_EQ(Log(), c.log);
    }
}

TEST_F(DataSetTest, TheWriterFormReadsBack) {
    KPXImplActivationRuleEngine engine;
    ValidationDocument document;
    document.system_id = "0A2B";
    document.devices = {device_a(), device_b()};
    document.devices[1].message = "two\nlines & <more>";
    // The fixture writer's output reads back. device_a has no componentID, so it is read as PCI
    // with its subdevice id 1F9 as set. The newline and markup characters in device_b's message do
    // not disturb the read, and the message is not part of the record.
    EXPECT_TRUE(engine.Initialize(validation_xml(document).c_str()));
    ASSERT_NE(engine.GetInputDataSet(), nullptr);
    EXPECT_EQ(*engine.GetInputDataSet(),
              (DeviceComponentList{pci("8086", "1028", "1572", "1F9", "", "FRMW", "20.5.13", "20.6.13"),
                                   component("159", "BIOS", "1.2.9", "1.2.10")}));
}

TEST_F(DataSetTest, ARootOtherThanSVMValidationReadsNothing) {
    // A wrong root, empty text and a bare "<" all fail before any device is looked at. Only the
    // leaving line is logged, without the no-device message.
    for (const char* text : {"<SVMInventory><Device componentID=\"1\"/></SVMInventory>", "", "<"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(DebugLog::Instance().Open("rules.log"), 0);
        KPXImplActivationRuleEngine engine;
        EXPECT_FALSE(engine.Initialize(text));
        EXPECT_EQ(engine.GetInputDataSet(), nullptr);
        EXPECT_EQ(Log(), std::vector<std::string>{kLeaving});
    }
}

}  // namespace
