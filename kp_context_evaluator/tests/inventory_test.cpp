// The inventory reader: the sample document field by field, the lenient numbers, the refusals,
// syntax errors, where reading ends, what is logged and the brand rewriting before parsing.
#include "inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "inventory_documents.h"
#include "package_documents.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

using kp::InventoryDevice;
using kp::ReadFailure;
using kp::ReadResult;
using kp::SVMInventory;
using kp::test::replace_once;
using kp::test::sample_inventory_xml;
using Entries = std::vector<std::string>;

// The record the sample document must produce, field by field, with PCI identifiers in their
// normalised hex form.
SVMInventory expected_sample_inventory() {
    SVMInventory inv;
    inv.lang = "en";
    inv.schema_version = "1.0";
    inv.time_stamp = "2024-06-03T10:20:30";
    inv.inventory_collector_version = "3.1";
    inv.inventory_collector_name = "nic-inventory";
    // Positional initialisation, so the order must follow the member order of the system type.
    inv.system = {{}, "0B1C", "Server 760", "BIOS", "ABC1234", "srv760", "host"};
    kp::OperatingSystem os;
    os.os_code = "RHEL9";
    os.os_vendor = "RH";
    os.os_arch = "x64";
    os.os_type = "LIN";
    os.major_version = "9";
    os.minor_version = "4";
    os.sp_major_version = "1";
    os.sp_minor_version = "2";
    os.build_number = "3";
    os.revision_number = "4";
    os.suite_mask = 12;
    inv.operating_system = {os};

    InventoryDevice first;
    first.display = {{"en", ""}, {"fr", ""}};
    // The second Application overwrites only the version.
    first.application = {{}, "FRMW", "22.5.6", "Adapter One firmware", "sub-1", true, "app-1"};
    first.bus = 59;
    first.function = 1;
    // Unlike the update record's int16_t, this component_id holds large values, up to the int64
    // maximum tested below.
    first.component_id = 104334;
    first.display_text = "Adapter One";
    first.vendor_id = "0x8086";
    first.device_id = "0x1572";
    first.subdevice_id = "0x06";
    first.subvendor_id = "0x1AF4";
    first.acpi_id = "ACPI0001";
    first.pnp_id = "PNP0A08";
    first.pnp_product_id = "PP-1";
    first.unique_identifier = "uid-1";
    first.component_instance = -2;
    first.fqdd = "NIC.Slot.1-1";
    first.enum_ = "3";
    first.context = "slot-1";
    first.component_category = "network";

    InventoryDevice second;
    second.component_id = 42;
    second.vendor_id = "0x8086";
    second.device_id = "0x10FB";
    second.application.component_type = "FRMW";
    second.application.version = "4.1";
    inv.devices = {first, second};

    // The status holds the result followed by the messages, each an id and its text; message ids
    // may be negative.
    inv.sp_status = {true, {{12, "Inventory collected"}, {-3, "Disk & fan"}}};
    return inv;
}

// The inventory with `fragment` as its only content.
std::string inventory_with(const std::string& fragment) {
    // No declaration and no root attributes, so each case exercises only its fragment.
    return "<SVMInventory>" + fragment + "</SVMInventory>";
}

class InventoryReader : public testing::Test {
protected:
    // Every test here starts with no controller; brand calls are still counted, and texts stay as
    // written unless a test scripts a rewriter.
    InventoryReader() { controller.no_controller(); }

    ReadResult<SVMInventory> read(const std::string& bytes) {
        // Each read rewrites the same file in the temporary directory, so cases in a loop start
        // from their own bytes.
        kp::test::write_file(path, bytes);
        return kp::parse_inventory(path);
    }

    // The record of a document that must read, with standard output swallowed.
    SVMInventory read_ok(const std::string& bytes) {
        testing::internal::CaptureStdout();
        ReadResult<SVMInventory> result = read(bytes);
        // Standard output is captured only to keep normalisation lines off the console; its
        // content is discarded.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.failure, ReadFailure::None);
        // On a failed read a default record is returned, so the caller's checks still run and
        // report.
        return result.record.value_or(SVMInventory{});
    }

    kp::test::FakeController controller;
    kp::test::ScopedTestLogger logger;
    kp::test::TempDir dir;
    std::string path = dir / "sp_inv.xml";
};

TEST_F(InventoryReader, ReadsTheSampleInventory) {
    // Plug-ins on some systems write a UTF-8 byte-order mark; it changes nothing.
    const std::string sample = sample_inventory_xml();
    for (const std::string& bytes : {sample, "\xEF\xBB\xBF" + sample}) {
        kp::test::ScopedTestLogger log;
        testing::internal::CaptureStdout();
        ReadResult<SVMInventory> result = read(bytes);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.failure, ReadFailure::None);
        EXPECT_TRUE(*result.record == expected_sample_inventory());
        // The start of the document, and nothing else: no attribute went unread.
        EXPECT_EQ(log.debug_entries(), Entries{"default() --"});
    }
    // One brand call per read: two reads give two calls, even with no controller.
    EXPECT_EQ(controller.brand_calls(), 2);
}

TEST_F(InventoryReader, NumbersThatDoNotParseReadAsZero) {
    using Field = std::function<int64_t(const SVMInventory&)>;
    const Field bus = [](const SVMInventory& i) { return i.devices.at(0).bus; };
    const Field instance = [](const SVMInventory& i) { return i.devices.at(0).component_instance; };
    const Field id = [](const SVMInventory& i) {
        return static_cast<int64_t>(i.devices.at(0).component_id);
    };
    const Field message = [](const SVMInventory& i) { return i.sp_status.messages.at(0).id; };
    struct Case {
        std::string fragment;
        Field field;
        int64_t expected;
    };
    // One leading sign is allowed. A hex prefix, a space, a double sign or a value past the
    // field's range reads as 0: bus stops at 2147483647, Message id at 32767, and componentID
    // rejects negatives and 2^64.
    const Case cases[] = {
        {R"(<Device bus="0x1a"/>)", bus, 0},
        {R"(<Device bus="-5"/>)", bus, -5},
        {R"(<Device bus="+7"/>)", bus, 7},
        {R"(<Device bus="+-7"/>)", bus, 0},
        {R"(<Device bus=" 7"/>)", bus, 0},
        {R"(<Device bus="2147483648"/>)", bus, 0},
        {R"(<Device componentInstance="-2147483648"/>)", instance, -2147483648LL},
        {R"(<Device componentID="abc"/>)", id, 0},
        {R"(<Device componentID="-1"/>)", id, 0},
        {R"(<Device componentID="+9223372036854775807"/>)", id, 9223372036854775807LL},
        {R"(<Device componentID="18446744073709551616"/>)", id, 0},
        {R"(<Device/>)", id, 0},
        {R"(<SPStatus><Message id="70000"/></SPStatus>)", message, 0},
        {R"(<SPStatus><Message id="-3"/></SPStatus>)", message, -3},
        {R"(<SPStatus><Message id="-32768"/></SPStatus>)", message, -32768},
        {R"(<SPStatus><Message id="32768"/></SPStatus>)", message, 0},
        {R"(<SPStatus><Message id=""/></SPStatus>)", message, 0},
        {R"(<SPStatus><Message/></SPStatus>)", message, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.field(read_ok(inventory_with(c.fragment))), c.expected) << c.fragment;
    }
    // Each read logs only the start-of-document entry, so the count equals the number of cases and
    // no attribute here was unknown.
    EXPECT_EQ(logger.debug_entries().size(), std::size(cases));  // "default() --" each
}

TEST_F(InventoryReader, PciIdentifiersTakeTheNormalForm) {
    testing::internal::CaptureStdout();
    // vendorID uses an upper-case prefix and subVendorID is empty, so both are rejected.
    // deviceID's doubled lower-case prefix is accepted.
    ReadResult<SVMInventory> result =
        read(inventory_with(R"(<Device vendorID="0X10" deviceID="0x0x1f" subVendorID=""/>)"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.record.has_value());
    const InventoryDevice& device = result.record->devices.at(0);
    EXPECT_EQ(device.vendor_id, "0x0000");
    EXPECT_EQ(device.device_id, "0x1F");
    EXPECT_EQ(device.subvendor_id, "0x0000");
    EXPECT_EQ(device.subdevice_id, "");  // no attribute: stays empty
    // Two failure lines, the first at offset 0 and the second after a newline, one for each
    // rejected identifier.
    EXPECT_EQ(out.find("Failed with error : "), 0u) << out;
    EXPECT_NE(out.find("\nFailed with error : "), std::string::npos) << out;
}

TEST_F(InventoryReader, MessageTextIsItsCharacterData) {
    struct Case {
        std::string message;
        std::string text;
    };
    // Entities and numeric references are decoded, with U+263A written as its three UTF-8 bytes.
    // Text on both sides of a comment is joined, text after a child element replaces what came
    // before, and CDATA or whitespace-only content leaves the text empty.
    const Case cases[] = {
        {R"(<Message id="12">Disk failed</Message>)", "Disk failed"},
        {R"(<Message>Disk &amp; fan &#x263A; &lt;ok&gt;</Message>)",
         "Disk & fan \xE2\x98\xBA <ok>"},
        {R"(<Message>Disk <!-- x --> fan</Message>)", "Disk  fan"},
        {R"(<Message>first<b>inner</b>last</Message>)", "last"},
        {R"(<Message><![CDATA[in a section]]></Message>)", ""},
        {"<Message> \n </Message>", ""},
    };
    for (const Case& c : cases) {
        SVMInventory inv = read_ok(inventory_with("<SPStatus>" + c.message + "</SPStatus>"));
        ASSERT_EQ(inv.sp_status.messages.size(), 1u) << c.message;
        EXPECT_EQ(inv.sp_status.messages[0].text, c.text) << c.message;
    }
}

TEST_F(InventoryReader, StatusResultIsTrueUnlessTheDocumentSaysOtherwise) {
    struct Case {
        std::string fragment;
        bool result;
    };
    // An absent attribute keeps true, and a present one gives true only for exactly "true", so
    // "TRUE" reads as false. A SPStatus inside Device never touches the document's status.
    const Case cases[] = {
        {"", true},
        {R"(<SPStatus result="true"/>)", true},
        {R"(<SPStatus/>)", true},
        {R"(<SPStatus result="false"/>)", false},
        {R"(<SPStatus result="FALSE"/>)", false},
        {R"(<SPStatus result="TRUE"/>)", false},
        {R"(<Device><SPStatus result="false"/></Device>)", true},
    };
    for (const Case& c : cases) {
        SVMInventory inv = read_ok(inventory_with(c.fragment));
        EXPECT_EQ(inv.sp_status.result, c.result) << c.fragment;
        // Only a failed, otherwise empty inventory reads as "no inventory".
        EXPECT_EQ(inv == SVMInventory{}, !c.result) << c.fragment;
    }
}

TEST_F(InventoryReader, OperatingSystemValueThatDoesNotConvertRefusesTheInventory) {
    const std::string sample = sample_inventory_xml();
    // Unlike the lenient fields, these refuse the whole inventory. "maybe" is not a boolean,
    // 4294967296 is one past the largest 32-bit unsigned value, -1 is negative, and an empty
    // suiteMask is rejected.
    const std::string documents[] = {
        replace_once(sample, R"(preinstallationEnvironment="false")",
                     R"(preinstallationEnvironment="maybe")"),
        replace_once(sample, R"(suiteMask="+12")", R"(suiteMask="4294967296")"),
        replace_once(sample, R"(suiteMask="+12")", R"(suiteMask="-1")"),
        // After a device already read: nothing of it is returned.
        replace_once(sample, "<Controller", R"(<OperatingSystem suiteMask=""/><Controller)"),
    };
    for (const std::string& document : documents) {
        kp::test::ScopedTestLogger log;
        ReadResult<SVMInventory> result = read(document);
        EXPECT_FALSE(result.record.has_value());
        EXPECT_EQ(result.failure, ReadFailure::Refused);
        Entries entries = log.debug_entries();
        ASSERT_FALSE(entries.empty());
        // The last log entry is the parse failure, even when earlier entries were logged.
        EXPECT_EQ(entries.back().rfind("Failed to parse with error ", 0), 0u) << entries.back();
    }
}

TEST_F(InventoryReader, FileThatIsNotUtf8TextIsAnError) {
    const std::string sample = sample_inventory_xml();
    struct Case {
        std::string bytes;
        ReadFailure failure;
    };
    // UTF-16 in either byte order, a lead byte followed by a non-continuation byte, and an encoded
    // surrogate all fail as Encoding. There is no UTF-16 retry here, unlike in the update reader.
    const Case cases[] = {
        {kp::test::utf16_bytes(sample, kp::test::ByteOrder::Little), ReadFailure::Encoding},
        {kp::test::utf16_bytes(sample, kp::test::ByteOrder::Big), ReadFailure::Encoding},
        {replace_once(sample, "Adapter One\"", "Adapter \xC3\x28One\""), ReadFailure::Encoding},
        {replace_once(sample, "srv760", "srv\xED\xA0\x80"), ReadFailure::Encoding},  // surrogate
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        ReadResult<SVMInventory> result = read(c.bytes);
        EXPECT_FALSE(result.record.has_value());
        EXPECT_EQ(result.failure, c.failure);
        Entries entries = log.debug_entries();
        ASSERT_EQ(entries.size(), 1u);
        // Exactly one entry, the read failure, and nothing from parsing.
        EXPECT_EQ(entries[0].rfind("Failed to read inventory ", 0), 0u) << entries[0];
    }
    EXPECT_EQ(controller.brand_calls(), 0);  // refused before rewriting
}

TEST_F(InventoryReader, FileThatCannotBeReadGivesTheSystemError) {
    struct Case {
        std::string path;
        ReadFailure failure;
        int error;
    };
    // A missing file fails at open with ENOENT. A directory passes the open, and the test expects
    // its read to fail with EINVAL.
    const Case cases[] = {
        {dir / "missing.xml", ReadFailure::Open, ENOENT},
        {dir.str(), ReadFailure::Read, EINVAL},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        ReadResult<SVMInventory> result = kp::parse_inventory(c.path);
        EXPECT_FALSE(result.record.has_value());
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.os_error, c.error);
        Entries entries = log.debug_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].rfind("Failed to read inventory ", 0), 0u) << entries[0];
        // The entry carries more than its prefix, so some description of the error follows it.
        EXPECT_GT(entries[0].size(), std::string("Failed to read inventory ").size());
    }
}

TEST_F(InventoryReader, SyntaxErrorKeepsWhatWasReadAsSuccess) {
    const std::string sample = sample_inventory_xml();
    const std::string after_first_device =
        sample.substr(0, sample.find("</Device>") + std::string("</Device>").size());
    struct Case {
        std::string bytes;
        size_t devices;
    };
    // The second case's device counts because devices are appended at their start tag. Empty input
    // still reads as success with no devices, and an unfinished SPStatus start tag is never read.
    const Case cases[] = {
        {after_first_device, 1},
        {after_first_device + "<Device bus=\"1\"></Dev>", 2},
        {"", 0},
        {"<SVMInventory lang=\"en\"><SPStatus result=\"false\"", 0},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        ReadResult<SVMInventory> result = read(c.bytes);
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.failure, ReadFailure::None);
        EXPECT_EQ(result.record->devices.size(), c.devices);
        // The result keeps its starting true, because no SPStatus was completed before the error.
        EXPECT_TRUE(result.record->sp_status.result);
        Entries entries = log.debug_entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().rfind("Error: ", 0), 0u) << entries.back();
        // Exactly one "Error: " entry, and it is the last.
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [](const std::string& e) { return e.starts_with("Error: "); }),
                  1);
    }
    SVMInventory kept = read_ok(after_first_device);
    // The part read before the error matches the sample's first device completely.
    EXPECT_TRUE(kept.devices.at(0) == expected_sample_inventory().devices.at(0));
    EXPECT_EQ(kept.lang, "en");
}

TEST_F(InventoryReader, ReadingEndsAtTheRootsEndTag) {
    struct Case {
        std::string text;
        size_t devices;
    };
    // An end tag named SVMInventory, or one named SoftwareComponent, stops reading at any depth,
    // as the second and third cases show.
    const Case cases[] = {
        // Whatever follows the end tag, even what would be a syntax error, is not read.
        {R"(<SVMInventory><Device/></SVMInventory><Device/>)", 1},
        {R"(<SVMInventory><Device/><X><SVMInventory/></X><Device/></SVMInventory>)", 1},
        {R"(<SVMInventory><Device/><X><SoftwareComponent/></X><Device/></SVMInventory>)", 1},
        {R"(<SVMInventory><Device/><Device/></SVMInventory>)", 2},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        SVMInventory inv = read_ok(c.text);
        EXPECT_EQ(inv.devices.size(), c.devices) << c.text;
        // Each text logs only the start-of-document entry, so no unknown attribute was read.
        EXPECT_EQ(log.debug_entries(), Entries{"default() --"}) << c.text;
    }
}

TEST_F(InventoryReader, DocumentOfAnotherKindGivesTheStartingRecord) {
    SVMInventory starting;
    // The starting record differs from a default one only in its status result, which starts true.
    starting.sp_status.result = true;
    const std::string documents[] = {
        kp::test::sample_package_xml(),
        R"(<Other lang="en"><Device bus="1"/><SPStatus result="false"/></Other>)",
        // The paths are absolute: the same elements one level down are not read.
        R"(<Wrapper><SVMInventory lang="en"><Device/></SVMInventory></Wrapper>)",
    };
    for (const std::string& document : documents) {
        // Only the first 60 characters of the document are printed on failure, to keep messages
        // short.
        EXPECT_TRUE(read_ok(document) == starting) << document.substr(0, 60);
    }
}

TEST_F(InventoryReader, LogsUnknownAttributesSectionsAndOtherEvents) {
    // Names are matched exactly, so "Lang", "vendorId" and "Version" count as unknown. The
    // namespace declaration is not logged, and a:extra is logged without its prefix.
    const std::string text = R"(<?xml version="1.0"?><?plugin run?>)"
                             R"(<SVMInventory lang="en" Lang="x" xmlns:a="urn:a" a:extra="1">)"
                             R"(<System systemID="1" serviceTAG="2"/>)"
                             R"(<Device bus="1" vendorId="8086"><Display lang="en" id="3"/>)"
                             R"(<Application version="1" Version="2"/></Device>)"
                             R"(<OperatingSystem osMajorVersion="9"/>)"
                             R"(<SPStatus result="true" code="5"><Message id="1" lang="en">)"
                             R"(<![CDATA[dropped]]></Message></SPStatus>)"
                             R"(<Unknown attr="1"/></SVMInventory>)";
    SVMInventory inv = read_ok(text);
    EXPECT_EQ(inv.lang, "en");
    EXPECT_EQ(inv.devices.at(0).application.version, "1");
    EXPECT_EQ(inv.operating_system.at(0).major_version, "");
    // Besides one entry per unknown attribute in document order, the log has two "--" entries
    // first and an empty entry last, from the non-element events in the text.
    EXPECT_EQ(logger.debug_entries(),
              (Entries{"default() --", "default() --", "default() Lang", "default() extra",
                       "default() serviceTAG", "default() vendorId", "default() id",
                       "default() Version", "default() osMajorVersion", ""}));
}

TEST_F(InventoryReader, BrandRewritingRunsOnTheWholeTextBeforeParsing) {
    // The rewriter edits the raw text before parsing. The renamed attribute is therefore logged as
    // unknown, and the escaped ampersand is decoded by the parser.
    controller.rewriter([](std::string& text) {
        text = replace_once(text, " serviceTag=", " Tag=");
        // The manufacturer name arrives escaped as attribute text.
        text = replace_once(text, "Server 760", "Acme &amp; Co 760");
    });
    SVMInventory inv = read_ok(sample_inventory_xml());
    SVMInventory expected = expected_sample_inventory();
    expected.system.service_tag = "";
    expected.system.display_text = "Acme & Co 760";
    EXPECT_TRUE(inv == expected);
    EXPECT_EQ(logger.debug_entries(), (Entries{"default() --", "default() Tag"}));
    EXPECT_EQ(controller.brand_calls(), 1);
}

// The SPStatus helpers skip attributes that are not theirs without logging. result is true only
// for exactly "true", and each read_sp_message call appends one message with empty text.
TEST(SPStatusReaders, ReadTheirOwnAttributeSilently) {
    kp::test::ScopedTestLogger logger;
    kp::SPStatus status;
    kp::read_sp_status_result(status, {{"result", "true"}, {"code", "1"}});
    EXPECT_TRUE(status.result);
    kp::read_sp_status_result(status, {{"other", "false"}});
    EXPECT_TRUE(status.result);
    kp::read_sp_status_result(status, {{"result", "True"}});
    EXPECT_FALSE(status.result);
    // Even with no attributes a message is appended, with id 0.
    kp::read_sp_message(status, {});
    kp::read_sp_message(status, {{"lang", "en"}, {"id", "+12"}});
    EXPECT_EQ(status.messages, (std::vector<kp::SPMessage>{{0, ""}, {12, ""}}));
    EXPECT_EQ(logger.debug_entries(), Entries{});
}

TEST(LenientDecimal, AcceptsOneSignAndDigitsInRange) {
    struct Case {
        std::string text;
        int16_t value;
    };
    // Exactly one optional sign followed only by decimal digits within the type's range; anything
    // else, including "+", "-" and exponents, gives 0.
    const Case cases[] = {
        {"0", 0},   {"+0", 0},  {"-0", 0},    {"32767", 32767}, {"-32768", -32768}, {"007", 7},
        {"+-1", 0}, {"-+1", 0}, {"++1", 0},   {"--1", 0},       {"+", 0},           {"-", 0},
        {"1 ", 0},  {"1e3", 0}, {"32768", 0}, {"", 0},          {"0x10", 0},        {"-32769", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kp::lenient_decimal<int16_t>(c.text), c.value) << '"' << c.text << '"';
    }
    // The most negative int32 parses, even though its magnitude is larger than the int32 maximum.
    EXPECT_EQ(kp::lenient_decimal<int32_t>("-2147483648"), std::numeric_limits<int32_t>::min());
}

}  // namespace
