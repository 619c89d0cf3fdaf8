// The smbios_inv.xml reader: the file as its writer lays it out, child elements, documents cut
// short, what is logged, and that it neither rewrites nor reads anything but UTF-8 (a
// byte-order mark included).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "inventory.h"
#include "inventory_documents.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

using kp::ReadFailure;
using kp::ReadResult;
using kp::SMBIOSInformation;
using kp::test::sample_smbios_inventory_xml;
using Entries = std::vector<std::string>;

// The product name holds quotes and an ampersand, which must pass through XML attribute escaping
// and come back unchanged.
const SMBIOSInformation kSample{"2.19.1", "0x0B1C",   "ABC1234", "Server 760 \"XL\" & more",
                                "OEM-1",  "Vesk Inc."};

class SmbiosInventoryReader : public testing::Test {
protected:
    // Each call overwrites the same smbios_inv.xml and reads it back through
    // parse_smbios_inventory.
    ReadResult<SMBIOSInformation> read(const std::string& bytes) {
        kp::test::write_file(path, bytes);
        return kp::parse_smbios_inventory(path);
    }

    // No brand rewriting: an unscripted controller fails any test that calls it.
    kp::test::FakeController controller;
    kp::test::ScopedTestLogger logger;
    kp::test::TempDir dir;
    // Members are initialized in declaration order, so dir exists before path is built from it.
    std::string path = dir / "smbios_inv.xml";
};

TEST_F(SmbiosInventoryReader, ReadsTheFileAsItsWriterLaysItOut) {
    const std::string sample = sample_smbios_inventory_xml();
    // The file is read once without a byte-order mark and once with one in front, and the mark
    // must be skipped.
    for (const std::string& bytes : {sample, "\xEF\xBB\xBF" + sample}) {
        kp::test::ScopedTestLogger log;
        ReadResult<SMBIOSInformation> result = read(bytes);
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.failure, ReadFailure::None);
        EXPECT_EQ(*result.record, kSample);
        EXPECT_EQ(log.debug_entries(), Entries{"default()"});  // the start of the document
    }
    // Neither read makes a brand call.
    EXPECT_EQ(controller.brand_calls(), 0);
}

TEST_F(SmbiosInventoryReader, ValuesTheWriterLeftOutStayEmpty) {
    kp::test::SmbiosIdentity identity = kp::test::sample_smbios_identity();
    // The writer leaves cleared values out, and the matching fields must read back as empty
    // strings.
    identity.bios_version.clear();
    identity.oem_name.clear();
    SMBIOSInformation expected = kSample;
    expected.bios_version.clear();
    expected.oem_name.clear();
    EXPECT_EQ(read(kp::test::smbios_inventory_xml(identity)).record, expected);
    // A failed fetch: the root element without attributes.
    EXPECT_EQ(read(kp::test::smbios_inventory_xml({})).record, SMBIOSInformation{});
}

TEST_F(SmbiosInventoryReader, LogsEveryEventItDoesNotRead) {
    struct Case {
        std::string text;
        Entries entries;
    };
    // Each element below the root, at any depth, logs "Invalid node", and so does a root with
    // another name. An attribute without a field logs "default() " and its name. Text, CDATA, the
    // processing instruction and whitespace add the later entries. None of these changes the empty
    // record.
    const Case cases[] = {
        {R"(<SMBIOSInventory><Child/><Child a="1"><Grandchild/></Child>)"
         R"(</SMBIOSInventory>)",
         {"default()", "Invalid node", "Invalid node", "Invalid node"}},
        {R"(<Other BiosVersion="1"/>)", {"default()", "Invalid node"}},
        {R"(<SMBIOSInventory biosVersion="1" Vendor="2">text<![CDATA[x]]><?pi d?>)"
         "\n  \n</SMBIOSInventory>",
         {"default()", "default() biosVersion", "default() Vendor", "default()", "", "default()"}},
        // Reading ends at the root's end tag: the rest of the text is not looked at.
        {R"(<SMBIOSInventory></SMBIOSInventory><Extra/>)", {"default()"}},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        ReadResult<SMBIOSInformation> result = read(c.text);
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(*result.record, SMBIOSInformation{}) << c.text;
        EXPECT_EQ(log.debug_entries(), c.entries) << c.text;
    }
}

TEST_F(SmbiosInventoryReader, DocumentCutShortKeepsTheFieldsReadBeforeTheError) {
    const std::string sample = sample_smbios_inventory_xml();
    // Cut before the ServiceTag attribute, so the root start tag is unfinished and none of its
    // attributes are kept.
    const std::string inside_tag = sample.substr(0, sample.find(" ServiceTag"));
    // Everything before the end tag: the start tag is complete, so every field is read even though
    // the document never closes.
    const std::string after_tag = sample.substr(0, sample.find("</SMBIOSInventory>"));
    struct Case {
        std::string bytes;
        SMBIOSInformation expected;
    };
    // The UTF-16 forms, with and without a mark, are not decoded and give the empty record along
    // with the error.
    const Case cases[] = {
        {after_tag, kSample},
        {after_tag + "<Child>", kSample},
        {inside_tag, {}},
        {"", {}},
        // UTF-8 only: UTF-16 is not read.
        {kp::test::utf16_bytes(sample, kp::test::ByteOrder::Little), {}},
        {kp::test::utf16_bytes(sample, kp::test::ByteOrder::Big, false), {}},
    };
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger log;
        ReadResult<SMBIOSInformation> result = read(c.bytes);
        ASSERT_TRUE(result.record.has_value());
        // A document cut short is not a failure: the record is returned with ReadFailure::None.
        EXPECT_EQ(result.failure, ReadFailure::None);
        EXPECT_EQ(*result.record, c.expected);
        Entries entries = log.debug_entries();
        ASSERT_FALSE(entries.empty());
        // rfind from position 0 matches only at the start, so this checks that the last entry
        // begins with "Error: ".
        EXPECT_EQ(entries.back().rfind("Error: ", 0), 0u) << entries.back();
    }
}

TEST_F(SmbiosInventoryReader, FileThatCannotBeReadIsAnErrorWithoutLogging) {
    // A missing file gives Open, with errno ENOENT.
    ReadResult<SMBIOSInformation> missing = kp::parse_smbios_inventory(dir / "missing.xml");
    EXPECT_FALSE(missing.record.has_value());
    EXPECT_EQ(missing.failure, ReadFailure::Open);
    EXPECT_EQ(missing.os_error, ENOENT);
    // A folder opens but cannot be read, giving Read; neither failure is logged.
    ReadResult<SMBIOSInformation> folder = kp::parse_smbios_inventory(dir.str());
    EXPECT_FALSE(folder.record.has_value());
    EXPECT_EQ(folder.failure, ReadFailure::Read);
    EXPECT_EQ(logger.debug_entries(), Entries{});
}

}  // namespace
