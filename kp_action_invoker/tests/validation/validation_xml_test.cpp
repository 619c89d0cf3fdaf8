// validation.xml as the writer leaves it for the activation rules, the texts it returns and the
// update-result rows it hands to the logger. Expected documents come from the rules' own
// fixture builder, so writer and rules agree on every byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "action_context.h"
#include "files.h"
#include "kp_validation_module.h"
#include "temp_dir.h"
#include "test_logger.h"
#include "validation_documents.h"
#include "xml_events.h"

namespace {

using kp::test::ValidationDevice;
using kp::test::ValidationDocument;

// Builds an inventory device with the given id, name, installed version and component type; PCI
// ids and FQDD keep their defaults unless a test sets them.
kp::InventoryDevice inventory_device(uint64_t id, std::string name, std::string version,
                                     std::string type = "FRMW") {
    kp::InventoryDevice d;
    d.component_id = id;
    d.display_text = name;
    d.application.display_text = name + " firmware";
    d.application.version = std::move(version);
    d.application.component_type = std::move(type);
    return d;
}

// A package device with one English display, the name the update-result row takes.
kp::SupportedDevice package_device(uint64_t id, std::string name) {
    kp::SupportedDevice d;
    d.component_id = id;
    d.display = {{"en", std::move(name)}};
    return d;
}

// The package-side entry version 0.0, service pack 0.0, build left default; fake_os_written is the
// same entry in the order the document writes its attributes.
kp::OperatingSystem fake_os_entry() {
    kp::OperatingSystem os;
    os.os_vendor = "FakeOS";
    os.os_arch = "x64";
    os.major_version = os.minor_version = os.sp_major_version = os.sp_minor_version = "0";
    return os;
}

kp::test::ValidationOperatingSystem fake_os_written() {
    return {"", "0", "0", "0", "0", "x64", "FakeOS"};
}

// The newer-version message, with a leading blank and spaced line breaks, as each newer record
// carries it.
const std::string kNewer =
    " The version of this Update Package is newer than the currently installed version. \n   "
    "Software application name: Fake Device firmware \n   Package version: 2.0.0 \n   Installed "
    "version: 1.0.0";

// Fills the context as a successful validation would leave it: system id, package type and version
// 2.0.0, and one matched operating system; each test then adds its pairs and flips flags.
class Writer : public ::testing::Test {
public:
    Writer() {
        context.smbios.system_id = "0x0A1B";
        context.package.component_type = "FRMW";
        context.package.vendor_version = "2.0.0";
        context.valid_operating_systems = {fake_os_entry()};
    }

    // Each pair's inventory device is also added to the context inventory, where dependency checks
    // look devices up.
    void add_pair(const kp::SupportedDevice& p, const kp::InventoryDevice& i) {
        context.validated_devices.push_back({p, i});
        context.inventory.devices.push_back(i);
    }
    // Uses the one-argument writer; HardDependencyNotFoundBreaksTheLine calls the overload that
    // also takes the inventory list and a download base.
    kp::ValidationTexts write() { return kp::create_validation_xml(context); }
    std::string written() const { return kp::test::read_file(work / "validation.xml"); }

    // The document with the fake device, whatever its validation record.
    static ValidationDevice device(std::string installed, bool valid, std::string type,
                                   std::string message) {
        // Fields in builder order: display, componentID, vendor, device, subvendor and subdevice
        // ids, application display, installed version, component type, package version, result,
        // validation type, message.
        return {"Fake Device",
                "4242",
                "",
                "",
                "",
                "",
                "Fake Device firmware",
                std::move(installed),
                "FRMW",
                "2.0.0",
                valid,
                std::move(type),
                std::move(message)};
    }
    // The document this fixture's context yields: its system id, the one matched operating system,
    // no system message, the given devices and compare state.
    ValidationDocument document(std::vector<ValidationDevice> devices, int state) const {
        return {"0x0A1B", {fake_os_written()}, std::nullopt, std::move(devices), state};
    }

    kp::test::TempDir work;
    kp::test::ScopedChdir cd{work.path()};
    kp::test::ScopedTestLogger logger;
    kp::ActionContext context = kp::ActionContext::create("en");
};

// One newer device: record true/info, state 1, the newer text as user message, empty support text
// and one update-result row from 1.0.0 to 2.0.0.
TEST_F(Writer, OneNewerDeviceHasTheDocumentsShape) {
    add_pair(package_device(4242, "Fake Device"), inventory_device(4242, "Fake Device", "1.0.0"));
    const kp::ValidationTexts texts = write();
    // Attribute order is part of the contract: the operating system's attributes run from build
    // number back to vendor.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<SVMValidation lang=\"en\">\n"
        "  <System systemID=\"0x0A1B\" />\n"
        "  <OperatingSystem buildNumber=\"\" spMinorVersion=\"0\" spMajorVersion=\"0\" "
        "minorVersion=\"0\" majorVersion=\"0\" osArch=\"x64\" osVendor=\"FakeOS\" />\n"
        "  <Device display=\"Fake Device\" componentID=\"4242\">\n"
        "    <Application display=\"Fake Device firmware\" version=\"1.0.0\" "
        "componentType=\"FRMW\">\n"
        "      <Package version=\"2.0.0\" />\n"
        "    </Application>\n"
        "    <Validation result=\"true\" type=\"info\">\n"
        "      <Message>" +
        kNewer +
        "</Message>\n"
        "    </Validation>\n"
        "  </Device>\n"
        "  <TargetCompareState>1</TargetCompareState>\n"
        "</SVMValidation>\n";
    EXPECT_EQ(written(), expected);
    // The activation rules' fixture builder writes the very same bytes.
    EXPECT_EQ(kp::test::validation_xml(document({device("1.0.0", true, "info", kNewer)}, 1)),
              expected);
    EXPECT_EQ(texts.user_message, kNewer);
    EXPECT_EQ(texts.support_text, "");
    const std::vector<kp::UpdateResultEntry> rows = logger.logger().update_result_entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].device, "Fake Device");
    EXPECT_EQ(rows[0].application, "Fake Device firmware");
    EXPECT_EQ(rows[0].new_version, "2.0.0");
    EXPECT_EQ(rows[0].previous_version, "1.0.0");
}

// A system failure lists each supported display once, each followed by a blank, drops the
// duplicate, and includes the product name as given; the document holds no operating systems or
// devices and state -1.
TEST_F(Writer, SystemFailureNamesTheSystemAndEachSupportedOneOnce) {
    const std::vector<kp::UpdateResultEntry> before{{"kept", "row", "1", "0"}};
    logger.logger().set_update_result_entries(before);
    context.system_valid = false;
    context.smbios.product_name = "Server <X>";
    context.supported_system_displays = {
        {"en", "Fake servers"}, {"en", "Fake Server 1"}, {"en", "Fake servers"}};
    const kp::ValidationTexts texts = write();
    const std::string message =
        "This Update Package is not compatible with your system.\n\nYour system: Server "
        "<X>\n\nSystem(s) supported by this package: Fake servers Fake Server 1 ";
    EXPECT_EQ(written(), kp::test::validation_xml({"0x0A1B", {}, message, {}, -1}));
    EXPECT_EQ(texts.user_message, message);
    EXPECT_EQ(texts.support_text, message);
    // A system failure leaves the existing update-result rows in place.
    EXPECT_EQ(logger.logger().update_result_entries().size(), 1u);  // not replaced
}

// Without a product name the message is only the first sentence, with no list of supported
// systems.
TEST_F(Writer, SystemFailureWithoutProductNameIsOneSentence) {
    context.system_valid = false;
    context.supported_system_displays = {{"en", "Fake servers"}};
    const std::string message = "This Update Package is not compatible with your system.";
    EXPECT_EQ(write().user_message, message);
    EXPECT_EQ(written(), kp::test::validation_xml({"0x0A1B", {}, message, {}, -1}));
}

// An operating system failure still writes the matched entries, with the refusal as message and
// state -1.
TEST_F(Writer, OperatingSystemFailureKeepsTheMatchedEntries) {
    context.os_valid = false;
    const std::string message =
        "This Update Package cannot be executed under the current operating system.";
    const kp::ValidationTexts texts = write();
    EXPECT_EQ(written(),
              kp::test::validation_xml({"0x0A1B", {fake_os_written()}, message, {}, -1}));
    EXPECT_EQ(texts.support_text, message);
}

// With no pairs the state is -1, both texts are empty and the update-result rows are replaced by
// an empty list.
TEST_F(Writer, NoPairsGiveStateMinusOneAndEmptyRows) {
    logger.logger().set_update_result_entries({{"old", "row", "1", "0"}});
    const kp::ValidationTexts texts = write();
    EXPECT_EQ(written(), kp::test::validation_xml(document({}, -1)));
    EXPECT_EQ(texts.user_message, "");
    EXPECT_EQ(texts.support_text, "");
    EXPECT_TRUE(logger.logger().update_result_entries().empty());
}

// Beside a newer record, the same-version text uses the spaced line breaks and is joined to the
// newer text with a line feed; the state stays 1, whereas SameAlone gives unspaced lines and state
// 2.
TEST_F(Writer, SameVersionBesideANewerOneUsesSpacedLines) {
    add_pair(package_device(4242, "Fake Device"), inventory_device(4242, "Fake Device", "1.0.0"));
    kp::InventoryDevice second = inventory_device(4242, "Fake Device", "2.0.0");
    add_pair(package_device(4242, "Fake Device"), second);
    const std::string same =
        "The version of this Update Package is the same as the currently installed version. \n   "
        "Software application name: Fake Device firmware \n   Package version: 2.0.0 \n   "
        "Installed version: 2.0.0";
    const kp::ValidationTexts texts = write();
    EXPECT_EQ(
        written(),
        kp::test::validation_xml(document(
            {device("1.0.0", true, "info", kNewer), device("2.0.0", false, "soft", same)}, 1)));
    EXPECT_EQ(texts.user_message, kNewer + "\n" + same);
}

// One record case: installed and package versions, the inventory component type, and the result,
// validation type, message and compare state expected.
struct RecordRow {
    const char* name;
    std::string installed;
    std::string package_version;
    std::string type;  // inventory component type
    bool valid;
    std::string validation_type;
    std::string message;
    int state;
};

// Same gives false/soft and state 2, older false/soft and 3, installed 0 a true install record and
// 1, differing revision letters false/soft and 1, and an inventory type other than the package's
// FRMW a false record with no type or message.
const RecordRow kRecords[] = {
    {"SameAlone", "2.0.0", "2.0.0", "FRMW", false, "soft",
     "The version of this Update Package is the same as the currently installed version.\n   "
     "Software application name: Fake Device firmware\n   Package version: 2.0.0\n   Installed "
     "version: 2.0.0",
     2},
    {"OlderAlone", "3.0", "2.0.0", "FRMW", false, "soft",
     "The version of this Update Package is older than the currently installed version.\n   "
     "Software application name: Fake Device firmware\n   Package version: 2.0.0\n   Installed "
     "version: 3.0",
     3},
    {"NothingInstalled", "0", "A00", "FRMW", true, "install",
     " No version of this Update Package is currently installed. \n   Software application "
     "name: Fake Device firmware \n   Package version: A00",
     1},
    {"RevisionTypesDiffer", "A00", "X01", "FRMW", false, "soft",
     "Currently installed revision type A00 and Update Package revision type X01 do not match.", 1},
    {"OtherComponentType", "1.0.0", "2.0.0", "DRVR", false, "", "", 1},
};

void PrintTo(const RecordRow& row, std::ostream* out) {
    *out << row.name;
}

class Records : public Writer, public ::testing::WithParamInterface<RecordRow> {};

// The package version comes from the row, and the expected device takes the row's package version
// and component type.
TEST_P(Records, ChooseTypeResultAndMessage) {
    const RecordRow& row = GetParam();
    context.package.vendor_version = row.package_version;
    add_pair(package_device(4242, "Fake Device"),
             inventory_device(4242, "Fake Device", row.installed, row.type));
    const kp::ValidationTexts texts = write();
    ValidationDevice expected = device(row.installed, row.valid, row.validation_type, row.message);
    expected.package_version = row.package_version;
    expected.component_type = row.type;
    EXPECT_EQ(written(), kp::test::validation_xml(document({expected}, row.state)));
    EXPECT_EQ(texts.user_message, row.message);
}

INSTANTIATE_TEST_SUITE_P(Writer, Records, ::testing::ValuesIn(kRecords),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Same and older records together give compare state 4, which neither alone gives.
TEST_F(Writer, CompareStateOfSameAndOlderIsFour) {
    add_pair(package_device(4242, "Fake Device"), inventory_device(4242, "Fake Device", "2.0.0"));
    add_pair(package_device(4242, "Fake Device"), inventory_device(4242, "Fake Device", "3.0"));
    EXPECT_EQ(kp::compare_state(context), 4);
}

// The soft dependency on 778, absent from the inventory, gives a not-found text naming its
// component type, while the hard one on 777, installed at 1.0.0 against 1.1, gives a text naming
// the paired device.
TEST_F(Writer, DependencyProblemsNameThePairedDevice) {
    kp::SupportedDevice package = package_device(4242, "Fake Device");
    kp::SoftDependency soft;
    soft.component_type = "FRMW";
    soft.component_id = 778;
    soft.version = "1.0.0";
    soft.path = "FOLDER02/Soft.BIN";
    kp::Dependency hard;
    hard.component_type = "FRMW";
    hard.component_id = 777;
    hard.version = "1.1";
    hard.path = "FOLDER01/Hard.BIN";
    package.soft_dependencies = {soft};
    package.dependencies = {hard};
    add_pair(package, inventory_device(4242, "Fake Device", "1.0.0"));
    // 777 is in the inventory but not paired, so the check finds it while the document gets no
    // Device element for it.
    context.inventory.devices.push_back(inventory_device(777, "Fake Hard Dependency", "1.0.0"));

    const kp::ValidationTexts texts = write();
    const std::string not_found =
        "The software to be updated was not found. Install the following software, and then "
        "retry the update. \n   Software Name: FRMW   Required Version: 1.0.0";
    const std::string older =
        "The Update process cannot proceed till the following requirements are met. \n   "
        "Software Name: Fake Device \n   Current version: 1.0.0 \n   Required version:  1.1";
    // The user message carries the newer text and the not-found text but not the hard requirement,
    // which appears only in the support text with the hard dependency's download path.
    EXPECT_EQ(texts.user_message, "\n" + kNewer + "\n" + not_found);
    EXPECT_EQ(texts.support_text,
              not_found + "\n" + older + "\n" +
                  " DownloadPath: https://downloads.vesk.com/FOLDER01/Hard.BIN");
    // Problems never reach the document.
    EXPECT_EQ(written(),
              kp::test::validation_xml(document({device("1.0.0", true, "info", kNewer)}, 1)));
}

// A hard not-found text puts Required Version on its own line, unlike the soft one, and with no
// path the download path is the given base alone.
TEST_F(Writer, HardDependencyNotFoundBreaksTheLine) {
    kp::SupportedDevice package = package_device(4242, "Fake Device");
    kp::Dependency hard;
    hard.component_type = "DRVR";
    hard.component_id = 9;
    hard.version = "4.1";
    package.dependencies = {hard};
    add_pair(package, inventory_device(4242, "Fake Device", "1.0.0"));
    const kp::ValidationTexts texts =
        kp::create_validation_xml(context, context.inventory.devices, "https://mirror.test/");
    EXPECT_EQ(texts.support_text,
              "The software to be updated was not found. Install the following software, and "
              "then retry the update. \n   Software Name: DRVR \n   Required Version: 4.1\n"
              " DownloadPath: https://mirror.test/");
}

// Ids lose the 0x prefix and leading zeros, an all-zero id becomes 0, an empty one stays empty,
// and component id 0 is written empty.
TEST_F(Writer, PciIdentifiersLoseZerosAndPrefixButNeverVanish) {
    kp::InventoryDevice device = inventory_device(0, "Adapter", "1.0.0");
    device.vendor_id = "0x1028";
    device.device_id = "0x00A0";
    device.subvendor_id = "0x0000";
    device.subdevice_id = "";  // absent in the inventory
    kp::SupportedDevice package = package_device(0, "Adapter");
    package.display.clear();  // no name for the result row
    add_pair(package, device);
    write();
    ValidationDevice expected{"Adapter",
                              "",
                              "1028",
                              "A0",
                              "0",
                              "",
                              "Adapter firmware",
                              "1.0.0",
                              "FRMW",
                              "2.0.0",
                              true,
                              "info",
                              " The version of this Update Package is newer than the currently "
                              "installed version. \n   Software application name: Adapter "
                              "firmware \n   Package version: 2.0.0 \n   Installed version: 1.0.0"};
    EXPECT_EQ(written(), kp::test::validation_xml(document({expected}, 1)));
    ASSERT_EQ(logger.logger().update_result_entries().size(), 1u);
    EXPECT_EQ(logger.logger().update_result_entries()[0].device, "");
}

// Every text reads back as it was: markup escaped, and tabs, line feeds and carriage returns
// that a parser would fold into blanks or line feeds written as references.
TEST_F(Writer, TextsReadBackUnchanged) {
    // Each case puts the special characters in the inventory name, which reaches both the Device
    // display and the message.
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"markup", "A \"quoted\" & <odd> name"},
        {"tab", "A\tname"},
        {"carriage return and line feed", "A\r\nname\rend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared each round so the document holds only this case's pair.
        context.validated_devices.clear();
        context.inventory.devices.clear();
        add_pair(package_device(4242, "x"), inventory_device(4242, c.name, "1.0.0"));
        write();
        std::string display;
        std::string message;
        std::string element;
        // element tracks the last opened element; the display is taken as the Device element's
        // first attribute, the message from the text inside Message.
        for (const kp::xml::Event& event : kp::xml::parse_xml_events(written())) {
            ASSERT_NE(event.type, kp::xml::EventType::Error) << event.text;
            if (event.type == kp::xml::EventType::StartElement) element = event.name;
            if (element == "Device" && event.type == kp::xml::EventType::StartElement)
                display = event.attributes.at(0).value;
            if (element == "Message" && event.type == kp::xml::EventType::Characters)
                message = event.text;
        }
        EXPECT_EQ(display, c.name);
        // The name reads back inside the message's application-name line.
        EXPECT_NE(message.find("name: " + c.name + " firmware"), std::string::npos) << message;
    }
}

}  // namespace
