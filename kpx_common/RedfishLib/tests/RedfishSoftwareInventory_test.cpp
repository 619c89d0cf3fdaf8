// The installed components in the three forms the BMCs use, and the result that hands them out.
#include <gtest/gtest.h>

#include <memory>

#include "KPXImplRedfishSoftwareInventory.h"
#include "update_services_fixture.h"

namespace {

using namespace redfish_test;

// The 17G BMC lists every component in this one OEM collection instead of one resource per member.
constexpr char kOemCollection[] = "/redfish/v1/UpdateService/Oem/Vesk/VeskSoftwareInventory";

class SoftwareInventory : public UpdateServicesTest {
protected:
    // Each call builds a new object, so no state carries over between listings in a test.
    std::unique_ptr<KPXImplRedfishSoftwareInventory> Inventory() {
        return std::make_unique<KPXImplRedfishSoftwareInventory>(connection_, kInventory);
    }

    // Lists and hands back the result (null when none was made).
    std::unique_ptr<IKPXRedfishInventoryResult> List(KPXImplRedfishSoftwareInventory& inventory,
                                                     int expected = 0) {
        // Null stays null when no result is made; the unique_ptr then holds nothing.
        IKPXRedfishInventoryResult* raw = nullptr;
        EXPECT_EQ(inventory.getSoftwareInventory(&raw), expected);
        return std::unique_ptr<IKPXRedfishInventoryResult>(raw);
    }
};

// The expected values of one device, compared field by field in ExpectDevice.
struct Device {
    std::string name, elementName, version, componentId, componentType;
    int kind;
    DevicePCIIds pci;
};

// The fatal assertion returns early on a null device so the getters are never called through it.
void ExpectDevice(IKPXDeviceInfo* d, const Device& e, const std::string& what) {
    ASSERT_NE(d, nullptr) << what;
    EXPECT_EQ(d->getName(), e.name) << what;
    EXPECT_EQ(d->getElementName(), e.elementName) << what;
    EXPECT_EQ(d->getVersion(), e.version) << what;
    EXPECT_EQ(d->getComponentID(), e.componentId) << what;
    EXPECT_EQ(d->getComponentType(), e.componentType) << what;
    EXPECT_EQ(d->getDeviceKind(), e.kind) << what;
    EXPECT_EQ(d->getPCIIds(), e.pci) << what;
}

// On trovik16 the readiness POST comes first, then the collection, then one GET per installed
// member; 159 becomes component type BIOS and kind 2.
TEST_F(SoftwareInventory, ATrovikUpTo16GReadsOnlyTheInstalledMembers) {
    Start("trovik16");
    auto inventory = Inventory();
    auto result = List(*inventory);
    ASSERT_NE(result, nullptr);
    auto devices = result->getDevices();
    ASSERT_EQ(devices.size(), 1u);
    ExpectDevice(devices[0], {"BIOS", "BIOS", "1.2.3", "159", "BIOS", 2, {}}, "installed");
    EXPECT_EQ(RequestLines(), (std::vector<std::string>{
                                  "POST " + std::string(kJVStatus),  // the Trovik is ready
                                  "GET " + std::string(kInventory),
                                  "GET " + std::string(kInventory) + "/Installed-159-1.2.3",
                              }));
    // The BMC type and generation learned during listing stay readable on the object afterwards.
    EXPECT_EQ(inventory->bmcType(), 1);
    EXPECT_EQ(inventory->generation(), 5);
}

// A DeviceID gives a PCI device (kind 1), a ComponentID alone gives kind 2, and empty values count
// as absent.
TEST_F(SoftwareInventory, TheOemMemberFormDecidesTheDeviceKind) {
    struct Case {
        std::string oem;  // the OEM section's members; "none": no section
        int kind;         // 0: no device
    };
    // Kind 0 means no device was made: an empty ID pair, only an ElementName, or no OEM section
    // all give null.
    const std::vector<Case> cases = {
        {R"("ComponentID": "25227", "DeviceID": "1017", "VendorID": "15B3")", 1},
        {R"("ComponentID": "25227")", 2},
        {R"("DeviceID": "1017")", 1},
        {R"("ComponentID": "", "DeviceID": "")", 0},
        {R"("ElementName": "NIC")", 0},
        {"none", 0},
    };
    for (const auto& c : cases) {
        std::string oem = c.oem == "none"
                              ? ""
                              : R"(, "Oem": {"Vesk": {"VeskSoftwareInventory": {)" + c.oem + "}}}";
        // The name and version come from the top level and everything else from the nested OEM
        // section.
        auto device = KPXImplRedfishSoftwareInventory::parseDeviceInfoOem(
            R"({"Name": "NIC", "Version": "22.1")" + oem + "}");
        EXPECT_EQ(device ? device->getDeviceKind() : 0, c.kind) << c.oem;
    }
    auto nic = KPXImplRedfishSoftwareInventory::parseDeviceInfoOem(
        R"({"Name": "NIC", "Version": "22.1", "Oem": {"Vesk": {"VeskSoftwareInventory": {
            "ElementName": "Ethernet 25G", "ComponentID": "25227", "ComponentType": "FRMW",
            "DeviceID": "1017", "SubDeviceID": "0020", "VendorID": "15B3",
            "SubVendorID": "1028"}}}})");
    // The PCI ids are ordered device, subdevice, vendor, subvendor, taken from DeviceID,
    // SubDeviceID, VendorID and SubVendorID.
    ExpectDevice(
        nic.get(),
        {"NIC", "Ethernet 25G", "22.1", "25227", "FRMW", 1, {"1017", "0020", "15B3", "1028"}},
        "nic");
    // Text that does not parse gives null instead of an empty device.
    EXPECT_EQ(KPXImplRedfishSoftwareInventory::parseDeviceInfoOem("not json"), nullptr);
}

// Only "Installed", matched in exact case, makes a device; the SoftwareId becomes the component id
// and is mapped to a component type.
TEST_F(SoftwareInventory, TheInstanceTypeAndNameFormsAndTheComponentTypeMap) {
    Start("ymb");
    // Constructing the inventory adds the 159 to BIOS entry, so the lambdas below depend on this
    // object existing.
    auto inventory = Inventory();  // adds "159" -> "BIOS"
    auto byType = [](const std::string& oem, const std::string& id) {
        return KPXImplRedfishSoftwareInventory::parseDeviceInfoByInstanceType(
            R"({"Description": "Host Firmware", "Version": "2.1.0", "SoftwareId": ")" + id +
            R"(", "Oem": )" + oem + "}");
    };
    const std::string installed =
        R"({"VeskOpenBMC": {"VeskOpenBMCSoftwareInventory": {"InstanceType": "Installed"}}})";
    // The Description serves as both name and element name, and 159 maps to BIOS.
    ExpectDevice(byType(installed, "159").get(),
                 {"Host Firmware", "Host Firmware", "2.1.0", "159", "BIOS", 2, {}}, "bios");
    // An id with no entry in the map falls back to FRMW.
    EXPECT_EQ(byType(installed, "160")->getComponentType(), "FRMW");
    EXPECT_EQ(byType(R"({"Vesk": {"InstanceType": "Installed"}})", "159")->getComponentType(),
              "BIOS");
    struct Case {
        std::string oem;
        std::string id;
    };
    // Each of these gives null; only one of them writes the instance-type error counted below.
    const std::vector<Case> none = {
        {R"({"VeskOpenBMC": {"VeskOpenBMCSoftwareInventory": {"InstanceType": "installed"}}})",
         "159"},
        {R"({"VeskOpenBMC": {"VeskOpenBMCSoftwareInventory": {"InstanceType": "Previous"}}})",
         "159"},
        // The YMB's own section without the inventory part hides the other section.
        {R"({"VeskOpenBMC": {}, "Vesk": {"InstanceType": "Installed"}})", "159"},
        {installed, ""},
    };
    for (const auto& c : none) EXPECT_EQ(byType(c.oem, c.id), nullptr) << c.oem << c.id;
    EXPECT_EQ(CountLog("Error reading Instance Type for component"), 1u);

    // The name form accepts any Id that contains "Installed".
    auto byName = [](const std::string& id) {
        return KPXImplRedfishSoftwareInventory::parseDeviceInfoByName(
            R"({"Id": ")" + id + R"(", "Name": "BIOS", "Version": "2.1.0", "SoftwareId": "159"})");
    };
    ExpectDevice(byName("Current-Installed-159").get(),
                 {"BIOS", "BIOS", "2.1.0", "159", "BIOS", 2, {}}, "name form");
    // An Id without "Installed" is refused, and the match is case-sensitive, so "installed-159" is
    // refused too.
    EXPECT_EQ(byName("Available-159"), nullptr);
    EXPECT_EQ(byName("installed-159"), nullptr);
}

// The 17G collection is read with one GET; its members are filtered by status and kind, and the
// long body is logged in 2000-byte pieces.
TEST_F(SoftwareInventory, The17GCollectionIsReadWithOneGetAndLoggedInPieces) {
    Start("trovik17");
    std::string body = R"({"Members": [
        {"ElementName": "BIOS", "Status": "Installed", "Version": "2.1.0", "ComponentID": "159",
         "ComponentType": "BIOS"},
        {"ElementName": "Spare", "Status": "Installed", "Version": "1"},
        {"ElementName": "NIC", "Status": "Available", "ComponentID": "7"},
        {"ElementName": "NIC", "Status": "installed", "ComponentID": "7"},
        {"ElementName": "NIC", "Status": "Installed", "Version": "22.1", "DeviceID": "1017",
         "VendorID": "15B3"}], "Pad": ")";
    // Newlines become spaces so the logged pieces can be compared with plain substrings of the
    // body.
    for (char& c : body) {
        if (c == '\n') c = ' ';
    }
    // Padding with 'p' brings the body to exactly 4500 bytes, leaving 2 for the closing quote and
    // brace.
    body += std::string(4500 - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), 4500u);
    Sim().script("GET", kOemCollection, {SimReply::json(200, body)});
    auto result = List(*Inventory());
    ASSERT_NE(result, nullptr);
    auto devices = result->getDevices();
    // Spare has neither a ComponentID nor a DeviceID; the Available member and the lowercase
    // "installed" member are skipped.
    ASSERT_EQ(devices.size(), 2u);
    ExpectDevice(devices[0], {"BIOS", "BIOS", "2.1.0", "159", "BIOS", 2, {}}, "bios");
    // Fields missing from a member stay empty, so this NIC has no component id or type and empty
    // sub ids.
    ExpectDevice(devices[1], {"NIC", "NIC", "22.1", "", "", 1, {"1017", "", "15B3", ""}}, "nic");
    // The collection alone: the inventory's members are not read.
    EXPECT_EQ(Requests("GET", kOemCollection), 1u);
    EXPECT_EQ(Requests("GET", kInventory), 1u);
    // Three requests in all: the readiness POST, one GET of the inventory root and one of the OEM
    // collection.
    EXPECT_EQ(Sim().requests().size(), 3u);  // with the readiness check

    auto log = LogMessages();
    auto open = std::find(log.begin(), log.end(), "VeskSoftwareInventory response : ------[");
    ASSERT_NE(open, log.end());
    // The opening line, three pieces and the closing line must all follow: 4500 bytes split as
    // 2000, 2000 and 500.
    ASSERT_GE(log.end() - open, 5);
    EXPECT_EQ(open[1], body.substr(0, 2000));
    EXPECT_EQ(open[2], body.substr(2000, 2000));
    EXPECT_EQ(open[3], body.substr(4000));
    EXPECT_EQ(open[4], "]------");
    // The device list line is written three times during one listing.
    EXPECT_EQ(CountLogStartingWith("Device list : ["), 3u);
}

TEST_F(SoftwareInventory, AMemberThatCannotBeReadIsLeftOutAndTheListingSucceeds) {
    Start("ymb");
    Sim().script("GET", kInventory, {SimReply::json(200, R"({"Members": [
                     {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bios_active"},
                     {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/gone"},
                     {"@odata.id": "//elsewhere/Installed"},
                     {"Name": "no address"},
                     {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bmc_active"}]})")});
    auto result = List(*Inventory());
    ASSERT_NE(result, nullptr);
    auto devices = result->getDevices();
    // The member without an address, the missing one and the foreign one are dropped while the
    // listing still returns 0.
    ASSERT_EQ(devices.size(), 1u);  // the BMC image has no software id
    EXPECT_EQ(devices[0]->getName(), "Host Firmware");
    // The missing member is asked with the GET's own retries; the foreign path not at all.
    EXPECT_EQ(Requests("GET", std::string(kInventory) + "/gone"), 11u);
    // A path starting with "//" is not a plain absolute path, so it is never requested.
    for (const auto& r : Sim().requests()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
    EXPECT_EQ(Requests("GET", kBmcResource), 0u);  // no readiness wait for the YMB here
}

// Before any listing happens, a failure leaves the caller's pointer exactly as passed; only a
// failed collection GET sets it to null.
TEST_F(SoftwareInventory, FailuresBeforeTheListingLeaveTheResultAsPassed) {
    Start("trovik16");
    // A non-null marker pointer that is only compared, never dereferenced, shows whether the call
    // wrote the output.
    auto sentinel = reinterpret_cast<IKPXRedfishInventoryResult*>(0x1);
    // The BMC's kind cannot be learned over IPMI: nothing is sent.
    bmc_.script(kBmcKind, {SimBmc::Reply::send_fails()});
    IKPXRedfishInventoryResult* out = sentinel;
    EXPECT_EQ(Inventory()->getSoftwareInventory(&out), RF_GENERAL_FAILURE);
    // The IPMI failure stops the call before any HTTP request is sent.
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(CountLog("Failed to retreive BMC type."), 1u);
    EXPECT_TRUE(Sim().requests().empty());
    bmc_.clear_scripts();

    // A Trovik that never becomes ready.
    Sim().script("POST", kJVStatus, {SimReply::json(200, R"({"Status": "Busy"})")});
    // The ready wait is capped, so a BMC that keeps answering Busy ends the wait with a general
    // failure and no inventory GET.
    wait_.maxReadyWaitSeconds = 30;
    EXPECT_EQ(Inventory()->getSoftwareInventory(&out), RF_GENERAL_FAILURE);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(CountLog("Trovik is not Ready status : 57344"), 1u);
    EXPECT_EQ(Requests("GET", kInventory), 0u);

    // The collection refused: its code, and no result.
    wait_.trovikReadyCheck = false;
    // With the readiness check off, the collection's 400 is the first answer and its code is
    // returned.
    Sim().script("GET", kInventory, {SimReply::with_status(400)});
    EXPECT_EQ(Inventory()->getSoftwareInventory(&out), 0xE000 | 400);
    // Here the output is written, set to null, unlike the two earlier failures.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Inventory()->notImplemented(), RF_GENERAL_FAILURE);
}

TEST_F(SoftwareInventory, ABusyCollectionIsAskedElevenTimes) {
    Start("ymb");
    Sim().script("GET", kInventory, {SimReply::with_status(500)});
    // A stale list is passed in to show that the failure resets it to empty rather than keeping
    // it.
    std::optional<AddressList> list = AddressList{"stale"};
    EXPECT_EQ(Inventory()->getDeviceInventoryURLList(list), 0xE000 | 500);
    EXPECT_FALSE(list.has_value());
    // 11 outer tries, each retried 11 times by the GET itself, make 121 requests.
    EXPECT_EQ(Requests("GET", kInventory), 11u * 11u);
    // Each outer try logs its remaining count, from 10 down to 0, with the 10-second sleep.
    for (int count = 10; count >= 0; --count) {
        EXPECT_EQ(CountLog(" getDeviceInventoryURLList HTTP Status: 500, sleepSec = 10, "
                           "retCount = " +
                           std::to_string(count)),
                  1u);
    }
}

// ---- the result ----------------------------------------------------------------------------

std::unique_ptr<KPXImplDeviceInfo> MakeDevice(const std::string& name, int kind) {
    // Kind 2 gets the component id 159 and kind 1 gets the PCI ids, matching what the parsers
    // produce for those kinds.
    DeviceRecord r;
    r.name = name;
    r.elementName = name + " element";
    r.version = "1.0";
    r.componentId = kind == 2 ? "159" : "";
    r.componentType = "BIOS";
    r.deviceKind = kind;
    if (kind == 1) r.pciIds = {"1017", "0020", "15B3", "1028"};
    return std::make_unique<KPXImplDeviceInfo>(r);
}

// appendDevices adds whole lists in order; getDevices returns a new vector of the same pointers on
// each call.
TEST(InventoryResult, GetDevicesHandsOutCopiesOfTheListInOrder) {
    KPXImplRedfishInventoryResult empty;
    EXPECT_TRUE(empty.getDevices().empty());

    KPXImplRedfishInventoryResult result;
    DeviceList first;
    first.push_back(MakeDevice("a", 1));
    first.push_back(MakeDevice("b", 2));
    result.appendDevices(std::move(first));
    DeviceList second;
    second.push_back(MakeDevice("c", 2));
    result.appendDevices(std::move(second));
    auto once = result.getDevices();
    auto twice = result.getDevices();
    // Two calls compare equal element by element, so the same device pointers are handed out.
    EXPECT_EQ(once, twice);
    ASSERT_EQ(once.size(), 3u);
    EXPECT_EQ(once[0]->getName(), "a");
    EXPECT_EQ(once[2]->getName(), "c");
    // Changing the returned vector leaves the result's own list unchanged.
    once.clear();
    once.push_back(nullptr);
    EXPECT_EQ(result.getDevices(), twice);
    result.setResultText("done");
    EXPECT_EQ(result.getResultText(), "done");
}

// addDevice copies the device, so the result stays readable after the originals are destroyed.
TEST(InventoryResult, AddDeviceKeepsAnIndependentCopy) {
    KPXImplRedfishInventoryResult result;
    {
        // The originals live only in this block, so the checks below read the result's own copies.
        auto original = MakeDevice("bios", 2);
        result.addDevice(*original);
        auto nic = MakeDevice("nic", 1);
        result.addDevice(*nic);
    }
    auto devices = result.getDevices();
    ASSERT_EQ(devices.size(), 2u);
    ExpectDevice(devices[0], {"bios", "bios element", "1.0", "159", "BIOS", 2, {}}, "copy");
    ExpectDevice(devices[1],
                 {"nic", "nic element", "1.0", "", "BIOS", 1, {"1017", "0020", "15B3", "1028"}},
                 "pci copy");
}

}  // namespace
