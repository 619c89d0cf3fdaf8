/*
 * Checks the package.xml reader through four entry points: load_package_xml reads a file,
 * read_package_xml_bytes takes raw UTF-16 bytes, and parse_package_xml_text and
 * parse_software_component take text that is already decoded. Results carry the record, a
 * ReadFailure kind and, for file errors, the system error. Most cases change the sample once with
 * replace_once, then check what the reader refuses, accepts leniently, keeps after a syntax error
 * and logs. The fake controller counts brand calls and the test logger collects debug entries.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "files.h"
#include "package_documents.h"
#include "package_fixture.h"
#include "package_update_elements.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace {

using kp::ReadFailure;
using kp::PackageXmlResult;
using kp::SoftwareComponent;
using kp::test::ByteOrder;
using kp::test::replace_once;
using kp::test::sample_package_xml;
using kp::test::utf16_bytes;
using Entries = std::vector<std::string>;

// Little-endian UTF-16 with its byte-order mark; utf16_bytes with a third argument of false writes
// the same text without the mark.
std::string le(const std::string& text) {
    return utf16_bytes(text, ByteOrder::Little);
}

// attributes goes straight after the tag name, so callers start it with a space, as in R"(
// releaseID="a")".
std::string in_root(const std::string& content, const std::string& attributes = "") {
    return "<SoftwareComponent" + attributes + ">" + content + "</SoftwareComponent>";
}

class PackageReader : public testing::Test {
protected:
    // Set before any read; the sample test expects two brand calls for its two reads, and a file
    // that cannot be read makes none.
    PackageReader() { controller.no_controller(); }

    // Reads through a file, as the work folder's package.xml is read.
    PackageXmlResult load_bytes(const std::string& bytes) {
        // Every call writes the same package.xml in the test's folder, so each case overwrites the
        // one before.
        std::string path = dir / "package.xml";
        kp::test::write_file(path, bytes);
        return kp::load_package_xml(path);
    }

    kp::test::FakeController controller;
    kp::test::ScopedTestLogger logger;
    kp::test::TempDir dir;
};

TEST_F(PackageReader, SampleReadsAlikeInBothByteOrders) {
    const SoftwareComponent expected = kp::test::expected_sample_component();
    PackageXmlResult little = load_bytes(le(sample_package_xml()));
    PackageXmlResult big =
        kp::read_package_xml_bytes(utf16_bytes(sample_package_xml(), ByteOrder::Big));
    ASSERT_TRUE(little.record.has_value());
    ASSERT_TRUE(big.record.has_value());
    EXPECT_TRUE(*little.record == expected);
    EXPECT_TRUE(*big.record == expected);
    EXPECT_EQ(little.failure, ReadFailure::None);
    // The sample holds no attribute without a field, so nothing is logged.
    EXPECT_EQ(logger.debug_entries(), Entries{});
    EXPECT_EQ(controller.brand_calls(), 2);
}

struct Edit {
    std::string from;
    std::string to;
};

TEST_F(PackageReader, ValueThatDoesNotConvertRefusesTheDocument) {
    // Each edit replaces the first match in the sample. Strict flags take only "true" or "false",
    // so "True", "yes", "TRUE", "1" and "" are refused. Numbers refuse empty text, a leading
    // space, a "-" sign, hex and an inner space. They also refuse values past the field's range:
    // 18446744073709551616 for the 64-bit size, and 4294967296 for rollbackTimeout and suiteMask.
    const Edit edits[] = {
        {R"(rebootRequired="true")", R"(rebootRequired="True")"},
        {R"(rebootRequired="true")", R"(rebootRequired="yes")"},
        {R"(size="4294967296")", R"(size="")"},
        {R"(size="4294967296")", R"(size=" 1")"},
        {R"(size="4294967296")", R"(size="18446744073709551616")"},
        {R"(componentID="104334")", R"(componentID="-1")"},
        {R"(componentID="104334")", R"(componentID="0x1")"},
        {R"(rollbackTimeout="4294967295")", R"(rollbackTimeout="4294967296")"},
        {R"(skip="false")", R"(skip="TRUE")"},
        {R"(impactsTPMmeasurements="true")", R"(impactsTPMmeasurements="1")"},
        {R"(componentID="42" uniqueIdentifiers="SoftDependency-uid")",
         R"(componentID="4 2" uniqueIdentifiers="SoftDependency-uid")"},
        {R"(true" suiteMask="4294967295")", R"(true" suiteMask="4294967296")"},
        {R"(majorVersion="10")", R"(preinstallationEnvironment="maybe")"},
        {R"(digitalSignature="true")", R"(digitalSignature="")"},
        {R"(<Update supported="false")", R"(<Update supported="False")"},
    };
    for (const Edit& e : edits) {
        const std::string text = replace_once(sample_package_xml(), e.from, e.to);
        PackageXmlResult loaded = load_bytes(le(text));
        // A refusal gives no record and ReadFailure::Refused, and the text entry point gives
        // nullopt for the same text.
        EXPECT_FALSE(loaded.record.has_value()) << e.to;
        EXPECT_EQ(loaded.failure, ReadFailure::Refused) << e.to;
        EXPECT_FALSE(kp::parse_package_xml_text(text).has_value()) << e.to;
    }
}

struct Accepted {
    Edit edit;
    std::function<bool(const SoftwareComponent&)> holds;
};

TEST_F(PackageReader, LenientAndEdgeValuesAreAccepted) {
    // Not every flag is strict: embedded and SupportedSystems display read any value but "true" as
    // false, so "True" and "1" give false. A leading "+" is accepted on componentID,
    // 18446744073709551615 fits size exactly, and entity and character references in values are
    // resolved.
    const Accepted cases[] = {
        {{R"(embedded="true")", R"(embedded="True")"},
         [](const SoftwareComponent& c) { return !c.supported_devices[0].embedded; }},
        {{R"(<SupportedSystems display="true")", R"(<SupportedSystems display="1")"},
         [](const SoftwareComponent& c) { return !c.supported_systems.display; }},
        {{R"(componentID="104334")", R"(componentID="+104334")"},
         [](const SoftwareComponent& c) { return c.supported_devices[0].component_id == 104334; }},
        {{R"(size="4294967296")", R"(size="18446744073709551615")"},
         [](const SoftwareComponent& c) { return c.size == UINT64_MAX; }},
        {{R"(rollbackIdentifier="rb-1")", R"(rollbackIdentifier=" rb-1 ")"},
         [](const SoftwareComponent& c) {
             // A number with a leading space is refused, but a string keeps its leading and
             // trailing spaces as written.
             return c.supported_devices[0].rollback_information.rollback_identifier == " rb-1 ";
         }},
        {{R"(releaseID="R7K2P")", R"(releaseID="R&amp;D &#38; &lt;1&gt;")"},
         [](const SoftwareComponent& c) { return c.release_id == "R&D & <1>"; }},
    };
    for (const Accepted& a : cases) {
        auto component =
            kp::parse_package_xml_text(replace_once(sample_package_xml(), a.edit.from, a.edit.to));
        ASSERT_TRUE(component.has_value()) << a.edit.to;
        EXPECT_TRUE(a.holds(*component)) << a.edit.to;
    }
}

TEST_F(PackageReader, SyntaxErrorKeepsWhatWasReadAsSuccess) {
    // Closing with the singular name leaves SupportedDevices open and makes the document malformed
    // at that point.
    const std::string text =
        replace_once(sample_package_xml(), "</SupportedDevices>", "</SupportedDevice>");
    PackageXmlResult loaded = load_bytes(le(text));
    // The record is still returned: what was read before the error is kept.
    ASSERT_TRUE(loaded.record.has_value());
    const SoftwareComponent& c = *loaded.record;
    EXPECT_TRUE(c.is_populated);
    ASSERT_EQ(c.supported_devices.size(), 2u);
    EXPECT_TRUE(c.supported_devices[0] == kp::test::expected_first_device());
    // SupportedSystems comes after the bad tag, so it is never read and stays default.
    EXPECT_TRUE(c.supported_systems == kp::SupportedSystems{});  // after the error
    Entries entries = logger.debug_entries();
    ASSERT_EQ(entries.size(), 1u);
    // Exactly one entry is logged; it starts with "Error: line " and names SupportedDevice.
    EXPECT_TRUE(entries[0].starts_with("Error: line ")) << entries[0];
    EXPECT_NE(entries[0].find("SupportedDevice"), std::string::npos) << entries[0];
}

TEST_F(PackageReader, FilesThatAreNoUtf16TextAreErrors) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // None of these decodes as UTF-16: no bytes at all, a single odd byte, and a lone surrogate
    // between well-formed parts. The tail is written without a mark so that no second mark appears
    // in mid-text.
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "\xFF"},
        {"unpaired surrogate", le("<SoftwareComponent releaseID=\"") + std::string("\x3D\xD8", 2) +
                                   utf16_bytes("\"/>", ByteOrder::Little, false)},
    };
    for (const Case& c : cases) {
        PackageXmlResult loaded = load_bytes(c.bytes);
        EXPECT_FALSE(loaded.record.has_value()) << c.name;
        EXPECT_EQ(loaded.failure, ReadFailure::Encoding) << c.name;
    }
    // Decoding failures are returned in the result, not logged.
    EXPECT_EQ(logger.debug_entries(), Entries{});
}

TEST_F(PackageReader, FileThatCannotBeReadGivesTheSystemError) {
    PackageXmlResult missing = kp::load_package_xml(dir / "absent.xml");
    EXPECT_EQ(missing.failure, ReadFailure::Open);
    // os_error carries errno from the failed open; a missing file gives ENOENT.
    EXPECT_EQ(missing.os_error, ENOENT);
    // A folder's path gets past the open step but fails the read, so the failure is Read.
    PackageXmlResult folder = kp::load_package_xml(dir.str());
    EXPECT_EQ(folder.failure, ReadFailure::Read);
    EXPECT_FALSE(folder.record.has_value());
    // Neither failure reaches the brand step.
    EXPECT_EQ(controller.brand_calls(), 0);
}

TEST_F(PackageReader, TextThatIsNoDocumentGivesTheEmptyRecordAndOneErrorLine) {
    // Both inputs decode to text that holds no element. The mark alone gives empty text; without a
    // mark, the first code unit, the "<", is taken as the mark and the rest is no document. Each
    // case gives the default record and a single error line, not a failure.
    const std::string cases[] = {
        "\xFF\xFE",                                                   // only the mark
        utf16_bytes(sample_package_xml(), ByteOrder::Little, false),  // "<" taken as the mark
    };
    for (const std::string& bytes : cases) {
        // A logger of its own for each case, so each case's single entry is counted alone.
        kp::test::ScopedTestLogger log;
        PackageXmlResult loaded = load_bytes(bytes);
        ASSERT_TRUE(loaded.record.has_value());
        EXPECT_TRUE(*loaded.record == SoftwareComponent{});
        Entries entries = log.debug_entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].starts_with("Error: ")) << entries[0];
    }
}

TEST_F(PackageReader, DisplayKeepsTheLastCdataSectionOnly) {
    // 5000 characters, to show that a long section is kept whole.
    const std::string long_text(5000, 'n');
    struct Case {
        std::string content;
        std::string cdata;
    };
    // Only a CDATA section directly inside Display counts, and a later one replaces an earlier
    // one. Plain text and entities add nothing, a section inside a child element is not read, and
    // an empty section gives "".
    const Case cases[] = {
        {"<![CDATA[" + long_text + "]]>", long_text},
        {"<![CDATA[first]]> <![CDATA[second]]>", "second"},
        {"<![CDATA[kept]]>Disk &amp; fan", "kept"},
        {"Disk &amp; fan", ""},
        {"<b><![CDATA[nested]]></b>", ""},
        {"<![CDATA[]]>", ""},
    };
    for (const Case& c : cases) {
        auto component = kp::parse_software_component(
            in_root("<Name><Display lang=\"en\">" + c.content + "</Display></Name>"));
        ASSERT_TRUE(component.has_value());
        ASSERT_EQ(component->name.size(), 1u);
        EXPECT_EQ(component->name[0].lang, "en");
        // The label is cut to 40 characters so the 5000-character case stays readable in failure
        // output.
        EXPECT_EQ(component->name[0].cdata, c.cdata) << c.content.substr(0, 40);
        // name_text follows the same rule as the Display's cdata.
        EXPECT_EQ(component->name_text, c.cdata) << c.content.substr(0, 40);
    }
}

struct Structure {
    const char* name;
    std::string text;
    std::function<bool(const SoftwareComponent&)> holds;
};

TEST_F(PackageReader, ReadingFollowsTheElementPaths) {
    // A root with another name is read to its end and nothing is taken from it, not even from the
    // SoftwareComponent inside it. In the second case the nested SoftwareComponent end tag inside
    // X ends reading, so the later Category is never read. Names match case-sensitively and by
    // local name only, so prefixes make no difference.
    const Structure cases[] = {
        {"another root is read to its end",
         R"(<Package releaseID="x"><SoftwareComponent releaseID="y"/>)"
         R"(<Name><Display lang="en"/></Name></Package>)",
         [](const SoftwareComponent& c) { return c == SoftwareComponent{}; }},
        {"any SoftwareComponent end tag ends reading",
         in_root(R"(<X><SoftwareComponent/></X><Category value="b"/>)", R"( releaseID="a")"),
         [](const SoftwareComponent& c) { return c.release_id == "a" && c.category.empty(); }},
        {"an empty ActivationRules is enough", in_root("<ActivationRules/>"),
         [](const SoftwareComponent& c) { return c.has_activation_rules && c.is_populated; }},
        {"names match case-sensitively", in_root(R"(<category value="b"/><Category Value="c"/>)"),
         [](const SoftwareComponent& c) { return c == SoftwareComponent{}; }},
        {"namespace prefixes are not looked at",
         R"(<p:SoftwareComponent xmlns:p="urn:x" p:releaseID="r">)"
         R"(<p:Category value="c"/></p:SoftwareComponent>)",
         [](const SoftwareComponent& c) { return c.release_id == "r" && c.category == "c"; }},
        {"a Display below an unsupported OS is not read",
         in_root(R"(<UnsupportedOperatingSystems><OperatingSystem><Display lang="en">)"
                 R"(<![CDATA[x]]></Display></OperatingSystem></UnsupportedOperatingSystems>)"),
         [](const SoftwareComponent& c) {
             // The unsupported system is still recorded, but without its Display.
             return c.unsupported_operating_systems.size() == 1 &&
                    c.unsupported_operating_systems[0].display.empty();
         }},
        {"a PCI identifier that does not parse becomes 0x0000",
         in_root(R"(<SupportedDevices><Device><PCIInfo deviceID="0X10"/></Device>)"
                 R"(</SupportedDevices>)"),
         [](const SoftwareComponent& c) {
             // "0X10" with a capital X does not parse, so the device ID becomes "0x0000", and the
             // element still marks PCI info as present.
             return c.supported_devices.size() == 1 && c.supported_devices[0].pci_info_present &&
                    c.supported_devices[0].pci_info ==
                        std::vector<kp::PCIInfo>{{"0x0000", "", "", ""}};
         }},
    };
    for (const Structure& s : cases) {
        // Anything the parser prints to stdout is captured and dropped; the capture is ended in
        // each case before the next one starts it again.
        testing::internal::CaptureStdout();
        auto component = kp::parse_software_component(s.text);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(component.has_value()) << s.name;
        EXPECT_TRUE(s.holds(*component)) << s.name;
    }
    // Only from the case-sensitive attribute; skipped elements leave no trace.
    EXPECT_EQ(logger.debug_entries(), Entries{"default() Value"});
}

TEST_F(PackageReader, AttributesWithoutAFieldAreLogged) {
    std::string text =
        replace_once(sample_package_xml(), "<SoftwareComponent ", "<SoftwareComponent foo=\"1\" ");
    text = replace_once(text, R"(<Display lang="en"><![CDATA[Adapter Two)",
                        R"(<Display lang="en" xml:space="keep"><![CDATA[Adapter Two)");
    text = replace_once(text, R"(<ActivationRules>)", R"(<ActivationRules bar="2">)");
    auto component = kp::parse_package_xml_text(text);
    ASSERT_TRUE(component.has_value());
    // The unknown attributes are only logged; the record still equals the fixture.
    EXPECT_TRUE(*component == kp::test::expected_sample_component());
    // An unknown attribute logs "default() " plus its local name, so xml:space logs "space". foo
    // and space appear in document order after the two update_brand_details lines, and bar on
    // ActivationRules is not logged.
    EXPECT_EQ(logger.debug_entries(),
              (Entries{" update_brand_details start", " update_brand_details end", "default() foo",
                       "default() space"}));
}

TEST_F(PackageReader, BrandRewritingRunsBeforeParsing) {
    // The rewrite renames veskVersion before parsing, so the reader sees Version: vesk_version
    // stays empty and Version is logged as an unknown attribute.
    controller.rewriter(
        [](std::string& text) { text = replace_once(text, " veskVersion=", " Version="); });
    PackageXmlResult loaded = load_bytes(le(sample_package_xml()));
    ASSERT_TRUE(loaded.record.has_value());
    EXPECT_EQ(loaded.record->vesk_version, "");
    EXPECT_EQ(logger.debug_entries(), Entries{"default() Version"});
    // One read, one brand call.
    EXPECT_EQ(controller.brand_calls(), 1);
}

TEST_F(PackageReader, RecordReadersAppendFromAttributes) {
    using kp::xml::Attribute;
    // Starts with one default entry, so the sizes below show appends rather than a rebuilt list.
    std::vector<kp::OperatingSystem> systems(1);
    // A suiteMask of "-1" refuses the attributes: the call returns false and nothing is appended.
    EXPECT_FALSE(
        kp::read_operating_system(systems, {{"osCode", "LIN"}, Attribute{"suiteMask", "-1"}}));
    EXPECT_EQ(systems.size(), 1u);
    // An unknown attribute is logged but does not refuse: the call returns true and the system is
    // appended.
    EXPECT_TRUE(kp::read_operating_system(systems, {{"osCode", "LIN"}, {"osFoo", "1"}}));
    ASSERT_EQ(systems.size(), 2u);
    EXPECT_EQ(systems[1].os_code, "LIN");

    std::vector<kp::PCIInfo> pci;
    // vendorID "8086" is stored as "0x8086"; deviceId, with a small d, matches no field, so it is
    // logged and the device ID stays empty.
    kp::read_pci_info(pci, {{"vendorID", "8086"}, {"deviceId", "1"}});
    ASSERT_EQ(pci.size(), 1u);
    EXPECT_TRUE(pci[0] == (kp::PCIInfo{"", "0x8086", "", ""}));

    std::vector<kp::Display> displays;
    // A Display read from attributes alone has empty cdata; its text comes only from a CDATA
    // section.
    kp::read_display(displays, {{"lang", "de"}});
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(displays[0] == (kp::Display{"de", ""}));
    EXPECT_EQ(logger.debug_entries(), (Entries{"default() osFoo", "default() deviceId"}));
}

}  // namespace
