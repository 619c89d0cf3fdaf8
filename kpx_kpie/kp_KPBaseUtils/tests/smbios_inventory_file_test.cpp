/*
 * Tests getsmbiosinventory, which writes smbios_inv.xml into the current folder from the SMBIOS
 * table found under the fake root, and getmanufacturername, which returns a heap copy the caller
 * frees. Each test runs in the SmbiosTest fixture. Tables are built with the smbios builder and
 * written as sysfs files under the root before the call. with_marker makes the readers log to
 * baseutils.log, so the exact sequence of log lines can be compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GetSMBIOSInformation.h"
#include "smbios_fixture.h"
#include "text.h"
#include "xml_events.h"

namespace kp::test {
namespace {

namespace sm = smbios;

// The file written when no table is found: the root element with no attributes.
constexpr char kEmptyInventory[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ></SMBIOSInventory>\n";

// The log lines of one getDataFromTable call whose structure is found.
std::vector<std::string> found_query(const std::string& type) {
    // The six lines, in order, of one structure lookup that succeeds; the type appears as hex text
    // without a prefix.
    return {"Entered getDataFromTable",
            "getSMBIOSStruct:Entered getSMBIOSStruct",
            "Searching for SMBIOS structure: " + type,
            "getSMBIOSStruct:Requested structure found",
            "getSMBIOSStruct:Requested Instance number of the structure found",
            "getSMBIOSStruct:Exiting getSMBIOSStruct"};
}

// Flattens the groups in order, so the expected log reads in call order.
std::vector<std::string> concat(const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using SmbiosInventoryFile = SmbiosTest;

TEST_F(SmbiosInventoryFile, SysfsTableGivesGoldenFileAndLog) {
    with_marker();
    sm::write_sysfs(root(), sm::sample_table());

    // The raw table is fetched once, before any query. The OEM name is then looked up twice: once
    // inside GetSystemID and once for its own attribute. Attributes are written in the order
    // BiosVersion, SystemId, ServiceTag, ProductName, VendorName, OEMName, each as Name= "value"
    // with a trailing space.
    EXPECT_EQ(getsmbiosinventory(), 1);
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory BiosVersion= \"2.19.1\" "
        "SystemId= \"0x0A\" ServiceTag= \"7XK2Q93\" ProductName= \"PowerNode R750\" "
        "VendorName= \"Vesk Inc.\" OEMName= \"Vesk System\" ></SMBIOSInventory>\n";
    EXPECT_EQ(read_file(work("smbios_inv.xml")), golden);

    const std::vector<std::string> expected = concat({
        {"Entered FetchRawBIOSTable", "Entered FetchRawBIOSTableLinux",
         "Entered FetchRawBIOSTableLinuxFromDMI", "Exiting FetchRawBIOSTableLinuxFromDMI",
         "Exiting FetchRawBIOSTable", " ------- Entered getsmbiosinventory ------------------"},
        {"Entered GetBiosVersion"},
        found_query("0"),
        {"Requested Data Found: 2.19.1", "Exiting GetBiosVersion"},
        {"Entered GetSystemID", "Entered GetOEMName"},
        found_query("b"),
        {"OEM Structure Found", "Requested Data Found: Vesk System", "Exiting GetOEMName",
         "Entered IsVeskSystem"},
        found_query("d0"),
        // The identifier byte 0x0A is written as it is and breaks the line.
        {"Vesk Revision Structure Found", "Requested Information found", "?",
         "Single Byte System ID on the system"},
        {"Entered GetSerialNumber"},
        found_query("1"),
        {"Requested Data Found: 7XK2Q93", "Exiting GetSerialNumber"},
        {"Entered GetProductName"},
        found_query("1"),
        {"Requested Data Found: PowerNode R750", "Exiting GetProductName"},
        {"Entered GetVendorName"},
        found_query("0"),
        {"Requested Data Found: Vesk Inc.", "Exiting GetVendorName"},
        {"Entered GetOEMName"},
        found_query("b"),
        {"OEM Structure Found", "Requested Data Found: Vesk System", "Exiting GetOEMName"},
        {"CSMBIOSInventory::Terminate() - close baseutils.log"},
    });
    EXPECT_EQ(log_messages(), expected);

    // A second run gives the same bytes, so the file is replaced, not appended to.
    EXPECT_EQ(getsmbiosinventory(), 1);
    EXPECT_EQ(read_file(work("smbios_inv.xml")), golden);
}

TEST_F(SmbiosInventoryFile, WithoutTableTheRootElementIsEmpty) {
    // The stale text is longer than the new content, so an exact match shows the file was
    // truncated.
    write_file(work("smbios_inv.xml"), "stale content that is longer than the new one ........");
    EXPECT_EQ(getsmbiosinventory(), 1);
    EXPECT_EQ(read_file(work("smbios_inv.xml")), kEmptyInventory);
    struct stat st {};
    ASSERT_EQ(::stat(work("smbios_inv.xml").c_str(), &st), 0);
}

TEST_F(SmbiosInventoryFile, MissingValuesAreLeftOut) {
    sm::Table t;
    // Empty strings leave out their attributes: BiosVersion, VendorName and ServiceTag are
    // missing. With the revision values 0xFE and 0xBEEF, SystemId is written as 0xBEEF rather than
    // the single byte of the sample table.
    t.add(sm::bios_information("", ""))
        .add(sm::system_information("M", "P", ""))
        .add(sm::oem_strings({"Vesk System"}))
        .add(sm::vesk_revision(0xFE, 0xBEEF));
    sm::write_sysfs(root(), t);

    getsmbiosinventory();
    EXPECT_EQ(read_file(work("smbios_inv.xml")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory SystemId= \"0xBEEF\" "
              "ProductName= \"P\" OEMName= \"Vesk System\" ></SMBIOSInventory>\n");
}

TEST_F(SmbiosInventoryFile, HostileProductNameStaysWellFormedUtf8) {
    sm::Table t;
    // In the expected text '&', '"' and '<' become entities while '>' stays literal, the tab
    // becomes a character reference, and bytes that are not valid XML text come out as U+FFFD.
    t.add(sm::system_information("M", "A&B \"x\" <y> \xE9\x01\t\xEF\xBF\xBF\xC3\xA9>", "S"));
    sm::write_sysfs(root(), t);

    getsmbiosinventory();
    const std::string written = read_file(work("smbios_inv.xml"));
    EXPECT_TRUE(is_valid_utf8(written));
    EXPECT_NE(written.find("ProductName= \"A&amp;B &quot;x&quot; &lt;y> \xC3\xA9\xEF\xBF\xBD&#9;"
                           "\xEF\xBF\xBD\xC3\xA9>\""),
              std::string::npos)
        << written;

    // A strict UTF-8 parse must raise no error event, and the unescaped ProductName must equal the
    // cleaned text.
    auto events = xml::parse_xml_events(written, {.utf8_only = true});
    std::optional<std::string> product;
    for (const auto& e : events) {
        ASSERT_NE(e.type, xml::EventType::Error) << e.text;
        for (const auto& a : e.attributes)
            if (a.name == "ProductName") product = a.value;
    }
    EXPECT_EQ(product, "A&B \"x\" <y> \xC3\xA9\xEF\xBF\xBD\t\xEF\xBF\xBD\xC3\xA9>");
}

TEST_F(SmbiosInventoryFile, SymbolicLinkIsNotFollowed) {
    TempDir outside;
    write_file(outside / "target", "untouched");
    // The output path is a symbolic link to a file outside the work folder; the call still reports
    // 1 and the target keeps its content.
    ASSERT_EQ(::symlink((outside / "target").c_str(), work("smbios_inv.xml").c_str()), 0);
    sm::write_sysfs(root(), sm::sample_table());

    EXPECT_EQ(getsmbiosinventory(), 1);
    EXPECT_EQ(read_file(outside / "target"), "untouched");
}

using SmbiosManufacturer = SmbiosTest;

TEST_F(SmbiosManufacturer, CopyOrNull) {
    // The result is a heap string freed with std::free. Each case gets its own empty root, so a
    // table from one case never reaches the next.
    struct Case {
        const char* name;
        std::optional<std::string> manufacturer;  // nullopt: no table at all
        const char* expected;                     // null: no copy
        const char* message;
    };
    // The exact-case sample maker name is cut to its first word and a space, while an all-caps
    // spelling is returned whole. An empty manufacturer gives null and a failure line, and a
    // missing table gives null with no line checked.
    const std::vector<Case> cases = {
        {"maker's name is shortened", "Vesk Inc.", "Vesk ", "Manufacturer Name is Vesk "},
        {"other case is kept", "VESK INC.", "VESK INC.", "Manufacturer Name is VESK INC."},
        {"no manufacturer", "", nullptr, "Failed to retrieve Manufacturer Name"},
        {"no table", std::nullopt, nullptr, nullptr},
    };
    with_marker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_root;
        FakePlatform platform(case_root.str());
        if (c.manufacturer) {
            sm::Table t;
            t.add(sm::system_information(*c.manufacturer, "P", "S"));
            sm::write_sysfs(case_root.str(), t);
        }
        std::unique_ptr<char, decltype(&std::free)> name(getmanufacturername(), &std::free);
        if (c.expected == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name.get(), c.expected);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
}

TEST_F(SmbiosManufacturer, ClosesTheDebugLogAnotherComponentOpened) {
    sm::write_sysfs(root(), sm::sample_table());
    with_marker();
    // Open returns 0 once debug_status.log is open, before the reader runs.
    ASSERT_EQ(DebugLog::Instance().Open("debug_status.log"), 0);

    std::unique_ptr<char, decltype(&std::free)> name(getmanufacturername(), &std::free);
    DebugLog::Instance().Write("late.cpp", 1, "after the reader");

    // The reader wrote into the open log, then closed it: the late line is dropped.
    auto messages = debug_log_messages(work("debug_status.log"));
    // The marker is present, yet the reader logs into the log that is already open instead of
    // opening baseutils.log.
    EXPECT_FALSE(file_exists(work("baseutils.log")));
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Manufacturer Name is Vesk "),
              messages.end());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Exiting FreeRawBIOSTable");
}

}  // namespace
}  // namespace kp::test
