// The update-result reader: the sample in UTF-8 and UTF-16, the reboot flag, the 16-bit
// component id, documents cut short, failures, and that it logs and rewrites nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "inventory_documents.h"
#include "package_documents.h"
#include "temp_dir.h"
#include "test_logger.h"
#include "update.h"

namespace {

using kp::ExecutionDevice;
using kp::ReadFailure;
using kp::ReadResult;
using kp::SVMExecution;
using kp::test::ByteOrder;
using kp::test::replace_once;
using kp::test::sample_update_result_xml;
using kp::test::utf16_bytes;

// The record the sample document must give in every encoding. Each read below compares against it
// with ==, so a field the reader fills differently from here fails every encoding at once.
SVMExecution expected_sample_result() {
    SVMExecution result;
    result.lang = "en";
    ExecutionDevice first;
    first.application = {
        {true, {{0, "Update successful"}}}, "22.5.7", "FRMW", "22.5.6", "Adapter One firmware"};
    first.vendor_id = "8086";
    first.device_id = "1572";
    // Ids keep the text of their attribute, prefix included, as the AttributesAreTakenAsWritten
    // cases also require.
    first.subdevice_id = "0x0006";
    first.subvendor_id = "0x1af4";
    first.display_text = "Adapter One";
    first.component_id = 0;  // 104334 is outside the 16-bit range
    first.enum_ = "3";
    ExecutionDevice second;
    second.application = {
        {false, {{7, "Disk & fan busy"}}}, "4.2", "FRMW", "4.1", "Adapter Two firmware"};
    second.vendor_id = "0x8086";
    second.device_id = "10fb";
    // No subdevice or subvendor id is set here, so both must stay empty for the second device.
    second.display_text = "Adapter Two";
    second.component_id = 42;
    result.devices = {first, second};
    // The status has the same shape as each device's application status: a result flag, then a
    // list of (id, text) messages.
    result.sp_status = {true, {{1, "Update completed"}}};
    result.reboot_required = true;
    return result;
}

// Pairs the reader's result with what it printed, so tests can require either no output or exactly
// one error line.
struct Read {
    ReadResult<SVMExecution> result;
    std::string out;  // standard output during the read
};

class UpdateResultReader : public testing::Test {
protected:
    // Every call writes the same file, so each case in a loop overwrites the one before. Capture
    // must start before load_update_result and be collected after it, or the reader's error line
    // would be missed.
    Read read(const std::string& bytes) {
        kp::test::write_file(path, bytes);
        testing::internal::CaptureStdout();
        ReadResult<SVMExecution> result = kp::load_update_result(path);
        return {std::move(result), testing::internal::GetCapturedStdout()};
    }

    // For cases that must decode. A failure shows as a failed expectation and a default record, so
    // the caller's field checks compare against defaults instead of crashing.
    SVMExecution read_ok(const std::string& bytes) {
        Read r = read(bytes);
        EXPECT_EQ(r.result.failure, ReadFailure::None);
        return r.result.record.value_or(SVMExecution{});
    }

    // Unscripted: the result is never passed through the brand rewriting.
    kp::test::FakeController controller;
    // Collects debug entries so tests can require that reading logs nothing.
    kp::test::ScopedTestLogger logger;
    kp::test::TempDir dir;
    // The one file that every read() writes; each test gets its own temporary folder.
    std::string path = dir / "update.xml";
};

TEST_F(UpdateResultReader, ReadsTheSampleInUtf8AndUtf16) {
    const std::string text = sample_update_result_xml();
    // Five byte forms of one document, and each must give the same record. In the last form the
    // lost first unit is the extra "X", so the document itself survives intact.
    const std::string encodings[] = {
        text,
        "\xEF\xBB\xBF" + text,  // a UTF-8 mark stays in the UTF-8 reading
        utf16_bytes(text, ByteOrder::Little),
        utf16_bytes(text, ByteOrder::Big),
        // Without a mark the first code unit is taken for one and lost.
        utf16_bytes("X" + text, ByteOrder::Little, false),
    };
    for (const std::string& bytes : encodings) {
        Read r = read(bytes);
        ASSERT_TRUE(r.result.record.has_value());
        EXPECT_EQ(r.result.failure, ReadFailure::None);
        EXPECT_TRUE(*r.result.record == expected_sample_result());
        EXPECT_EQ(r.out, "");
    }
    // Checked once after the loop: no encoding, with or without a mark, may produce a debug entry
    // or go through the brand rewriting.
    EXPECT_EQ(logger.debug_entries(), std::vector<std::string>{});
    EXPECT_EQ(controller.brand_calls(), 0);
}

TEST_F(UpdateResultReader, RebootIsRequiredOnlyForTheExactTextOne) {
    struct Case {
        std::string element;
        bool required;
    };
    // Only a direct child of the root whose character data is exactly "1" counts. Other spellings,
    // a CDATA section, an empty or absent element, and one nested in a Device all give false.
    const Case cases[] = {
        {"<RebootRequired>1</RebootRequired>", true},
        {"<RebootRequired>true</RebootRequired>", false},
        {"<RebootRequired> 1 </RebootRequired>", false},
        {"<RebootRequired>01</RebootRequired>", false},
        {"<RebootRequired><![CDATA[1]]></RebootRequired>", false},
        {"<RebootRequired/>", false},
        {"", false},
        {"<Device><RebootRequired>1</RebootRequired></Device>", false},
        // A later run of character data replaces the earlier; blanks are no character data.
        {"<RebootRequired>1</RebootRequired><RebootRequired>0</RebootRequired>", false},
        {"<RebootRequired>1</RebootRequired><RebootRequired> </RebootRequired>", true},
        {"<RebootRequired>1<!-- c --></RebootRequired>", true},
    };
    // Each case is wrapped in a bare root, so everything but the flag stays default.
    for (const Case& c : cases) {
        SVMExecution result = read_ok("<SVMExecution>" + c.element + "</SVMExecution>");
        EXPECT_EQ(result.reboot_required, c.required) << c.element;
    }
}

TEST_F(UpdateResultReader, AttributesAreTakenAsWritten) {
    struct Case {
        std::string attributes;
        int16_t component_id;
        std::string vendor_id;
    };
    // componentID must fit an int16_t, or it becomes 0. 108621 and 32768 are above 32767, -32768
    // is kept as the lowest value, and "abc" and "+-1" do not parse. Attribute names are
    // case-sensitive: VendorID leaves vendor_id empty.
    const Case cases[] = {
        {R"(componentID="108621" vendorID="8086")", 0, "8086"},
        {R"(componentID="159" vendorID="0x8086")", 159, "0x8086"},
        {R"(componentID="-32768" vendorID="0X10")", -32768, "0X10"},
        {R"(componentID="32768" vendorID="")", 0, ""},
        {R"(componentID="abc" VendorID="1")", 0, ""},
        {R"(componentID="+-1")", 0, ""},
    };
    for (const Case& c : cases) {
        Read r = read("<SVMExecution><Device " + c.attributes + "/></SVMExecution>");
        ASSERT_TRUE(r.result.record.has_value());
        ASSERT_EQ(r.result.record->devices.size(), 1u);
        EXPECT_EQ(r.result.record->devices[0].component_id, c.component_id) << c.attributes;
        EXPECT_EQ(r.result.record->devices[0].vendor_id, c.vendor_id) << c.attributes;
        EXPECT_EQ(r.out, "") << c.attributes;  // no normal form, so nothing reported
    }
}

TEST_F(UpdateResultReader, ReadsTheElementPathsAndNothingElse) {
    struct Case {
        std::string name;
        std::string text;
        SVMExecution expected;
    };
    // The expected records for the first three cases; every field not set here must stay default.
    SVMExecution status_only;
    status_only.sp_status = {true, {{5, "Done"}}};
    SVMExecution section_message;
    // A Message with no id attribute and only a CDATA body gives id 0 and empty text. An SPStatus
    // without a result attribute reads as false.
    section_message.sp_status = {false, {{0, ""}}};
    SVMExecution device_without_status;
    device_without_status.devices.resize(1);
    // The second Application's version replaces the first's. The Package's version goes to
    // package_version, and its unknown foo attribute is dropped.
    device_without_status.devices[0].application.version = "2";
    device_without_status.devices[0].application.package_version = "3";
    // The last three cases give an empty record. Only an SVMExecution document element is read,
    // not one nested below another. An empty SVMExecution child's end ends the reading, so the
    // SPStatus after it is never seen.
    const Case cases[] = {
        {"only a status",
         R"(<SVMExecution><SPStatus result="true"><Message id="5">Done</Message></SPStatus>)"
         R"(</SVMExecution>)",
         status_only},
        {"message written as a section, no result",
         R"(<SVMExecution><SPStatus><Message><![CDATA[x]]></Message></SPStatus></SVMExecution>)",
         section_message},
        {"application overwritten attribute by attribute; package version",
         R"(<SVMExecution><Device><Application version="1"/><Application version="2"><Package )"
         R"(version="3" foo="4"/></Application></Device></SVMExecution>)",
         device_without_status},
        {"another root",
         R"(<SoftwareComponent lang="en"><SPStatus result="true"/></SoftwareComponent>)",
         {}},
        {"nested one level down",
         R"(<X><SVMExecution lang="en"><RebootRequired>1</RebootRequired></SVMExecution></X>)",
         {}},
        {"ends at the root's end tag",
         R"(<SVMExecution><SVMExecution/><SPStatus result="true"/></SVMExecution>)",
         {}},
    };
    for (const Case& c : cases) {
        Read r = read(c.text);
        ASSERT_TRUE(r.result.record.has_value()) << c.name;
        EXPECT_TRUE(*r.result.record == c.expected) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_EQ(logger.debug_entries(), std::vector<std::string>{});
}

TEST_F(UpdateResultReader, DocumentCutShortGivesWhatWasReadAndAnErrorLine) {
    const std::string text = sample_update_result_xml();
    // The sample up to and including its first </Device>, so only the root's lang and the first
    // device have been read when the text runs out.
    const std::string cut =
        text.substr(0, text.find("</Device>") + std::string("</Device>").size());
    SVMExecution expected;
    expected.lang = "en";
    expected.devices = {expected_sample_result().devices[0]};
    const std::string encodings[] = {cut, utf16_bytes(cut, ByteOrder::Little),
                                     utf16_bytes(cut, ByteOrder::Big)};
    for (const std::string& bytes : encodings) {
        Read r = read(bytes);
        ASSERT_TRUE(r.result.record.has_value());
        EXPECT_EQ(r.result.failure, ReadFailure::None);
        EXPECT_TRUE(*r.result.record == expected);
        // The reader still succeeds with the partial record and prints a single line starting with
        // "Error: ".
        EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // one line
    }
    // Blanks only: the document starts, so there is no second reading.
    Read blanks = read(" \n");
    // The record is present but default.
    EXPECT_TRUE(blanks.result.record == SVMExecution{});
    EXPECT_EQ(blanks.out.rfind("Error: ", 0), 0u);
    EXPECT_EQ(logger.debug_entries(), std::vector<std::string>{});
}

TEST_F(UpdateResultReader, FailsWhenTheFileCannotBeReadOrDecoded) {
    struct Case {
        std::string name;
        std::string bytes;
        ReadFailure failure;
    };
    // An empty file, or UTF-16 text with an unpaired surrogate, cannot be decoded: there is no
    // record, the failure is Encoding, and nothing is printed.
    const Case cases[] = {
        {"empty", "", ReadFailure::Encoding},
        {"unpaired high surrogate at the end",
         utf16_bytes("<SVMExecution>", ByteOrder::Little) + std::string("\x00\xD8", 2),
         ReadFailure::Encoding},
        {"unpaired low surrogate",
         utf16_bytes("<SVMExecution>", ByteOrder::Big) + std::string("\xDC\x00\x00<", 4),
         ReadFailure::Encoding},
    };
    for (const Case& c : cases) {
        Read r = read(c.bytes);
        EXPECT_FALSE(r.result.record.has_value()) << c.name;
        EXPECT_EQ(r.result.failure, c.failure) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // A mark alone decodes to an empty text: a syntax error, not a failure.
    Read mark_only = read("\xFF\xFE");
    EXPECT_TRUE(mark_only.result.record == SVMExecution{});
    EXPECT_EQ(mark_only.out.rfind("Error: ", 0), 0u) << mark_only.out;
    // A missing path fails at opening with ENOENT kept in os_error. The temporary folder itself
    // fails at reading, with EINVAL expected.
    ReadResult<SVMExecution> missing = kp::load_update_result(dir / "missing.xml");
    EXPECT_EQ(missing.failure, ReadFailure::Open);
    EXPECT_EQ(missing.os_error, ENOENT);
    ReadResult<SVMExecution> folder = kp::load_update_result(dir.str());
    EXPECT_EQ(folder.failure, ReadFailure::Read);
    EXPECT_EQ(folder.os_error, EINVAL);
    EXPECT_EQ(logger.debug_entries(), std::vector<std::string>{});
}

TEST_F(UpdateResultReader, ParsesEventsAlreadyPositioned) {
    std::vector<kp::xml::Event> events = kp::xml::parse_xml_events(sample_update_result_xml());
    ASSERT_EQ(events.front().type, kp::xml::EventType::StartDocument);
    // parse_update_result takes the events with or without the leading StartDocument event. An
    // empty span gives a default record.
    EXPECT_TRUE(kp::parse_update_result(std::span(events).subspan(1)) == expected_sample_result());
    EXPECT_TRUE(kp::parse_update_result(events) == expected_sample_result());
    EXPECT_TRUE(kp::parse_update_result({}) == SVMExecution{});
}

}  // namespace
