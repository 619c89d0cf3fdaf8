// The inventory run: how a run is judged, what lands in Output.xml and the plug-in's output
// file, and how sp_inv.xml is completed from the plug-in's inventory.
#include "inventory_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inventory.h"
#include "inventory_documents.h"
#include "kp_cmd_execute.h"
#include "package_documents.h"
#include "plugin_run_fixture.h"

namespace {

using kp::InventoryOutcome;
using kp::test::file_command;
using kp::test::one_plugin_config;
using Lines = std::vector<std::string>;

// Pieces of inventory documents; sp_inv.xml is the plug-in's file with fragments before the end.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SVMInventory lang=\"en\">\n";
// An operating-system entry; when the inventory holds one, completion leaves it alone and adds no
// kSlesFragment, as the "OS but no BIOS" case shows.
const std::string kOs = "  <OperatingSystem osVendor=\"FakeOS\" osArch=\"x64\" majorVersion=\"1\"/>\n";
// A non-BIOS device with component ID 4242. An inventory holding any Device gets no
// kSystemFragment; only the "no device" and pass-through documents get one.
const std::string kDevice =
    "  <Device componentID=\"4242\"><Application componentType=\"FRMW\" version=\"1.0.0\"/>"
    "</Device>\n";
// A BIOS device under component ID 159, the same ID kBiosFragment uses. With it present,
// completion appends no BIOS entry.
const std::string kBios =
    "  <Device componentID=\"159\"><Application componentType=\"BIOS\" version=\"2.1\"/>"
    "</Device>\n";
// A true status. A false one makes the run set last_code to 1 and skip completion (see
// AFalseStatusSetsTheCodeLogsItsFirstMessageAndCompletesNothing).
const std::string kStatus = "  <SPStatus result=\"true\"/>\n";
const std::string kEnd = "</SVMInventory>\n";

// The exact text completion writes for the operating system. It writes the attribute
// osMajorVersion, not majorVersion, so parse_inventory reads major_version back as empty.
const std::string kSlesFragment =
    "<OperatingSystem osVendor=\"SUSE Linux Enterprise Server\" osArch=\"64-bit\" "
    "osMajorVersion=\"15.5.0\"/>";
// Expected byte for byte, including the quoted Display text and the space before "/>". Every
// sp_inv.xml comparison below is a whole-text equality.
const std::string kBiosFragment =
    "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
    "<Application componentType=\"BIOS\" version=\"9.9.9\" display=\"BIOS\" "
    "impactsTPMmeasurements=\"TRUE\" /></Device>";
// Added only to an inventory without any Device. When fragments are added together, it comes
// first, before the OS and BIOS fragments.
const std::string kSystemFragment = "<System systemID=\"0x0A1B\"></System>";

// Adds plug-in helpers over PluginRunTest. Each helper writes its files into the work directory
// before run() invokes the inventory phase with the fixture's shared context.
class InventoryRun : public kp::test::PluginRunTest {
public:
    // Reruns the phase with the current context. Tests that loop over cases recreate context first
    // so inventory_settings.last_code starts fresh.
    InventoryOutcome run() { return kp::invoke_inventory(context, work()); }

    // A plug-in "plug" whose inventory command is `command` (> inv.xml unless given).
    void plug(const std::string& body, const std::string& command = "plug",
              uint64_t timeout = 10) {
        // PIEConfig.xml declares `command` as the Inventory file command, with inv.xml as its
        // output file and `timeout` as its limit.
        dirs.script("plug", "#!/bin/sh\n" + body);
        write("PIEConfig.xml",
              one_plugin_config("Inventory", file_command(command, "inv.xml"), timeout));
    }
    // A plug-in that copies `document` to inv.xml and exits with `exit_code`.
    void plug_writing(const std::string& document, int exit_code = 0) {
        // The document goes through inventory.src so the script copies it byte for byte, leading
        // byte order mark included.
        write("inventory.src", document);
        // exit_code lets the judging cases pair a present file with a non-zero exit.
        plug("cp inventory.src inv.xml\nexit " + std::to_string(exit_code) + "\n");
    }
    // Writes package.xml as UTF-16 with only the ComponentType value swapped. The judging cases
    // show FRMW failing on exit 1 while DRVR and APAC only log a partial failure.
    void package_of_type(const std::string& type) {
        kp::test::write_utf16_file(
            in_work("package.xml"),
            kp::test::replace_once(kp::test::fake_plugin_package_xml(),
                                   "<ComponentType value=\"FRMW\">",
                                   "<ComponentType value=\"" + type + "\">"));
    }
    // On a parse failure this records a test failure and returns an empty inventory, so the size
    // assertions that follow fail instead of indexing out of range.
    kp::SVMInventory completed() const {
        auto read = kp::parse_inventory(in_work("sp_inv.xml"));
        EXPECT_TRUE(read.record.has_value());
        return read.record.value_or(kp::SVMInventory{});
    }
};

// ---- the fake plug-in's default road -------------------------------------------------------

TEST_F(InventoryRun, DefaultRoadSucceedsAndAddsOnlyTheBiosEntry) {
    // The fake plug-in's command is "fakeplug inventory -o inv.xml". With pass-through off, the
    // run logs it once followed by the output file name, then alone as it runs.
    kp::test::install_fake_plugin(work());
    kp::test::ScopedFakePluginEnv env("ok", dirs.record_path());
    InventoryOutcome out = run();
    EXPECT_FALSE(out.failed);
    // Return code 30 is kp::CMD_FINISHED, as the next assertion confirms; the plug-in's exit
    // status is reported beside it.
    EXPECT_EQ(out.message.str(), "Return code: 30\tExit code: exit status: 0");
    EXPECT_EQ(context.inventory_settings.last_code, kp::CMD_FINISHED);
    // The final line shows completion found an operating-system entry already present. Because the
    // inventory also has devices, only the BIOS fragment is inserted.
    EXPECT_TRUE(logged_in_order({
        "Parsing PIEConfig.xml Success",
        "PIEConfig file is valid",
        "Pass through is not enabled. fakeplug inventory -o inv.xml inv.xml",
        "fakeplug inventory -o inv.xml",
        "Inventory Exit Code : 0",
        "Return code: 30\tExit code: exit status: 0",
        "Inventory success. Populating the data",
        "temp_xml_data : (\"Return code: 30\\tExit code: exit status: 0\", \"inv.xml\", 0)",
        "Parsed inv.xml file",
        read("inv.xml"),
        "Cannot write the Os info as data is already present",
    }));
    const std::string inv = read("inv.xml");
    // sp_inv.xml is inv.xml with kBiosFragment placed right before the closing tag; inv.xml itself
    // is left as the plug-in wrote it.
    EXPECT_EQ(read("sp_inv.xml"), kp::test::replace_once(inv, "</SVMInventory>",
                                                          kBiosFragment + "</SVMInventory>"));
    // The raw inventory text is kept by the logger and also copied into the support log.
    EXPECT_EQ(logger.logger().inventory_xml_text(), inv);
    EXPECT_NE(logger.support_log().find(inv), std::string::npos);
    kp::SVMInventory sp = completed();
    // The plug-in reported three devices; the appended BIOS entry (version 9.9.9) is the fourth
    // and last.
    ASSERT_EQ(sp.devices.size(), 4u);
    EXPECT_EQ(sp.devices[3].application.component_type, "BIOS");
    EXPECT_EQ(sp.devices[3].application.version, "9.9.9");
}

// ---- judging ---------------------------------------------------------------------------

TEST_F(InventoryRun, TheInventoryFilesPresenceJudgesExceptPartialFailuresAndPassThrough) {
    // judge_line names which of the three exit-code lines the run must log. The other two must be
    // absent, and when judge_line is empty, all three must be.
    struct Case {
        const char* what;
        std::function<void(InventoryRun&)> set_up;
        bool failed;
        int32_t last_code;
        std::string judge_line;  // empty: none
    };
    // A complete inventory with a true status, so only the file's presence, the exit code and the
    // package type decide the outcome.
    const std::string doc = kHead + kOs + kDevice + kStatus + kEnd;
    // Traced results: FRMW (and no package.xml) fails with last_code 1 when inv.xml is missing.
    // With the file present it succeeds with last_code 30 whatever the exit code, logging "Exit
    // Code : 0" even for exit 7. DRVR and APAC log a partial failure on exit 1 and never fail the
    // run.
    const Case cases[] = {
        {"FRMW exit 0 without file", [](InventoryRun& t) { t.plug("exit 0\n"); }, true, 1,
         "Inventory Exit Code : 1"},
        {"FRMW exit 7 with file", [&](InventoryRun& t) { t.plug_writing(doc, 7); }, false, 30,
         "Inventory Exit Code : 0"},
        {"FRMW exit 1 without file",
         [](InventoryRun& t) {
             t.package_of_type("FRMW");
             t.plug("exit 1\n");
         },
         true, 1, "Inventory Exit Code : 1"},
        {"DRVR exit 1 without file",
         [](InventoryRun& t) {
             t.package_of_type("DRVR");
             t.plug("exit 1\n");
         },
         false, 1, "inventory Exit Code : Partial Failure 1"},
        {"APAC exit 1 with file",
         [&](InventoryRun& t) {
             t.package_of_type("APAC");
             t.plug_writing(doc, 1);
         },
         false, 30, "inventory Exit Code : Partial Failure 1"},
        {"killed by a signal", [&](InventoryRun& t) { t.plug("cp inventory.src inv.xml\nkill -TERM $$\n");
                                                      t.write("inventory.src", doc); },
         true, 30, ""},
        {"not started", [](InventoryRun& t) { t.plug("exit 0\n", "missing-tool"); }, true, 1, ""},
    };
    // Each case gets its own logger, so debug entries from earlier cases cannot satisfy or spoil
    // the judge-line checks.
    for (const Case& c : cases) {
        kp::test::ScopedTestLogger own_logger;
        own_logger.logger().set_temp_dir(work());
        // A leftover inv.xml would count as this case's output, and a leftover package.xml would
        // change the package type.
        std::filesystem::remove(in_work("inv.xml"));
        std::filesystem::remove(in_work("package.xml"));
        // A fresh context resets last_code and any pass-through settings between cases.
        context = kp::ActionContext::create("en");
        c.set_up(*this);
        InventoryOutcome out = run();
        EXPECT_EQ(out.failed, c.failed) << c.what;
        EXPECT_EQ(context.inventory_settings.last_code, c.last_code) << c.what;
        auto entries = own_logger.debug_entries();
        // Each line's presence must equal whether it is the case's judge_line, so at most one of
        // the three appears.
        for (const char* line : {"Inventory Exit Code : 0", "Inventory Exit Code : 1",
                                 "inventory Exit Code : Partial Failure 1"}) {
            bool present = std::find(entries.begin(), entries.end(), line) != entries.end();
            EXPECT_EQ(present, c.judge_line == line) << c.what << ": " << line;
        }
    }
}

TEST_F(InventoryRun, PassThroughRunWithoutOutputWritesTheSynthesisedDocumentToOutputXml) {
    plug("exit 3\n");
    // Pass-through replaces the configured command with the script name plus these arguments, as
    // the logged "plug -i -x" shows. Exit code 3 does not fail the run.
    context.set_pass_through("-i -x", true);
    InventoryOutcome out = run();
    // With no printed output to pass back, the run synthesises this status document carrying the
    // return and exit codes. It becomes both the message and Output.xml, and is then completed as
    // the inventory.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMInventory lang=\"en\">"
        "<SPStatus result = \"true\"><Message id=\"0\">\"Inventory Execution: Return code: 30\t"
        "Exit code: exit status: 3\"</Message></SPStatus></SVMInventory>";
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.message.str(), expected);
    EXPECT_EQ(read("Output.xml"), expected);
    EXPECT_EQ(context.inventory_settings.last_code, kp::CMD_FINISHED);
    EXPECT_TRUE(logged_in_order({"Pass through is enabled. plug -i -x", "plug -i -x",
                                 "Passthrough Exit Code : 3", "The Output file is: Output.xml",
                                 "Parsed inv.xml file"}));
    // No device, no operating system, no BIOS in it: all three entries, in this order.
    EXPECT_EQ(read("sp_inv.xml"), kp::test::replace_once(expected, "</SVMInventory>",
                                                          kSystemFragment + kSlesFragment +
                                                              kBiosFragment + "</SVMInventory>"));
    kp::SVMInventory sp = completed();
    EXPECT_EQ(sp.system.system_id, "0x0A1B");
    ASSERT_EQ(sp.operating_system.size(), 1u);
    EXPECT_EQ(sp.operating_system[0].os_vendor, "SUSE Linux Enterprise Server");
    EXPECT_EQ(sp.operating_system[0].major_version, "");  // written as osMajorVersion
    ASSERT_EQ(sp.devices.size(), 1u);
    // The appended BIOS entry keeps component ID 159.
    EXPECT_EQ(sp.devices[0].component_id, 159u);
}

// A directory named Output.xml makes that write fail. The failure is logged, no inv.xml is read,
// last_code becomes 1 and no sp_inv.xml is made. The run still succeeds, with the printed document
// as its message.
TEST_F(InventoryRun, PassThroughOutputIsTheDocumentAndAnUnwritableOutputXmlIsSkipped) {
    plug("cat inventory.src\n");
    write("inventory.src", kHead + kOs + kDevice + kBios + kStatus + kEnd);
    context.set_pass_through("-i", true);
    std::filesystem::create_directory(in_work("Output.xml"));
    InventoryOutcome out = run();
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.message.str(), kHead + kOs + kDevice + kBios + kStatus + kEnd);
    EXPECT_TRUE(logged("Write to Output.xml file failed"));
    EXPECT_TRUE(logged("Failed to open inv.xml file"));
    EXPECT_EQ(context.inventory_settings.last_code, 1);
    EXPECT_FALSE(exists("sp_inv.xml"));
}

// ---- output of a command cut at a redirection --------------------------------------------

TEST_F(InventoryRun, PrintedDocumentGoesToTheOutputFileButASingleByteIsIgnored) {
    // A command holding "> inv.xml" is cut there, and the plug-in's standard output goes to that
    // file instead. A one-byte output is dropped, so no file is made and the run fails despite
    // exit 0.
    plug("printf x\n", "plug > inv.xml");
    InventoryOutcome one_byte = run();
    EXPECT_TRUE(one_byte.failed);
    EXPECT_FALSE(exists("inv.xml"));
    EXPECT_TRUE(logged("Return code: 30\tExit code: exit status: 0"));

    const std::string doc = kHead + kOs + kDevice + kBios + kStatus + kEnd;
    write("inventory.src", doc);
    plug("cat inventory.src\n", "plug > inv.xml");
    InventoryOutcome printed = run();
    EXPECT_FALSE(printed.failed);
    EXPECT_EQ(read("inv.xml"), doc);
    // On this road the message appends the captured output after "Resultant String: ".
    EXPECT_EQ(printed.message.str(), "Return code: 30\tExit code: exit status: 0\tResultant String: " + doc);
    // Complete already: sp_inv.xml is an unchanged copy.
    EXPECT_EQ(read("sp_inv.xml"), doc);
}

// ---- completion ----------------------------------------------------------------------------

TEST_F(InventoryRun, CompletionAddsWhatTheInventoryLacks) {
    struct Case {
        const char* what;
        std::string body;       // between the head and the status
        std::string fragments;  // inserted before the end tag
    };
    // Traced rules: no OperatingSystem adds kSlesFragment, no Device adds kSystemFragment, and no
    // BIOS device adds kBiosFragment. Added fragments keep that System, OS, BIOS order, and a
    // complete inventory gets none.
    const Case cases[] = {
        {"no OS, no BIOS", kDevice, kSlesFragment + kBiosFragment},
        {"no device", kOs, kSystemFragment + kBiosFragment},
        {"OS but no BIOS", kOs + kDevice, kBiosFragment},
        {"everything", kOs + kDevice + kBios, ""},
    };
    for (const Case& c : cases) {
        // Removed so a stale sp_inv.xml from the previous case cannot pass the comparison.
        std::filesystem::remove(in_work("sp_inv.xml"));
        plug_writing(kHead + c.body + kStatus + kEnd);
        EXPECT_FALSE(run().failed) << c.what;
        // Fragments land after the status line because they are inserted right before the closing
        // tag.
        EXPECT_EQ(read("sp_inv.xml"), kHead + c.body + kStatus + c.fragments + kEnd) << c.what;
    }
}

TEST_F(InventoryRun, ValuesPastedIntoTheEntriesAreEscapedAndReadBack) {
    struct Case {
        const char* what;
        std::string os_release;
        std::string vendor;
        std::string version;
    };
    // Each os-release value is unquoted shell-style and pasted into the OS entry. Control
    // characters are dropped, ill-formed UTF-8 and noncharacters become U+FFFD, and markup is
    // escaped so parsing returns the original text. A missing VERSION_ID reads "Unknown".
    const Case cases[] = {
        {"markup", "ID=other\nNAME=\"A&B <\\\"C\\\">\"\n", "A&B <\"C\">", "Unknown"},
        {"control characters", "ID=other\nNAME=\"A\x01" "B\x1B[1mC\x7F\"\nVERSION_ID=\"7\tb\"\n",
         "AB[1mC", "7b"},
        {"a Latin-1 byte", "ID=other\nNAME=Caf\xE9\nVERSION_ID=1\xA0" "2\n", "Caf\uFFFD",
         "1\uFFFD" "2"},
        {"a cut UTF-8 sequence", "ID=other\nNAME=\"OS \xE2\x82\"\n", "OS \uFFFD", "Unknown"},
        {"a noncharacter", "ID=other\nNAME=\"OS\uFFFF\"\n", "OS\uFFFD", "Unknown"},
        {"a codename", "ID=arch\nVERSION_CODENAME=\"r\x02x\xFF\"\n", "Arch Linux",
         "Rolling Release (rx\uFFFD)"},
    };
    // The i686 machine name gives the "32-bit" architecture checked below.
    platform.set_machine_name("i686");
    kp::test::SmbiosIdentity identity;
    // A quote and a less-than sign in the SMBIOS BIOS version check that this value is escaped
    // too.
    identity.bios_version = "1.0\"<x";
    identity.system_id = "0x0A1B";
    controller.smbios_inventory(kp::test::smbios_inventory_xml(identity));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // machine is the fake platform's root; completion reads etc/os-release under it.
        kp::test::write_file(machine / "etc/os-release", c.os_release);
        // An inventory holding only a status lacks everything, so each iteration pastes the OS and
        // BIOS entries afresh.
        plug_writing(kHead + kStatus + kEnd);
        run();
        kp::SVMInventory sp = completed();
        ASSERT_EQ(sp.operating_system.size(), 1u);
        EXPECT_EQ(sp.operating_system[0].os_vendor, c.vendor);
        EXPECT_EQ(sp.operating_system[0].os_arch, "32-bit");
        // Checked in the raw text because the entry's version is written as osMajorVersion, which
        // parse_inventory leaves empty.
        EXPECT_NE(read("sp_inv.xml").find("osMajorVersion=\"" + c.version + "\""),
                  std::string::npos);
        ASSERT_EQ(sp.devices.size(), 1u);
        EXPECT_EQ(sp.devices[0].application.version, "1.0\"<x");
        EXPECT_EQ(sp.devices[0].display_text, "BIOS");
    }
}

TEST_F(InventoryRun, BiosVersionIsUnknownWhenEmptyAndEmptyWhenNoSmbiosFileCanBeMade) {
    kp::test::SmbiosIdentity identity;
    identity.system_id = "0x0A1B";
    controller.smbios_inventory(kp::test::smbios_inventory_xml(identity));
    // The BIOS entry is appended after kDevice, hence index 1.
    plug_writing(kHead + kOs + kDevice + kStatus + kEnd);
    run();
    ASSERT_EQ(completed().devices.size(), 2u);
    // An SMBIOS identity without a BIOS version gives the text "unknown".
    EXPECT_EQ(completed().devices[1].application.version, "unknown");

    // With smbios_inv.xml removed and the temp directory pointing at a missing folder, no SMBIOS
    // file can be made. The BIOS entry is still added, but its version is empty.
    std::filesystem::remove(in_work("smbios_inv.xml"));
    logger.logger().set_temp_dir(dirs.outside / "missing");
    run();
    ASSERT_EQ(completed().devices.size(), 2u);
    EXPECT_EQ(completed().devices[1].application.version, "");
}

TEST_F(InventoryRun, TimedOutPlugInsFileIsStillReadAndCompleted) {
    // Under the inv_timeout behaviour, this plug-in is killed with SIGKILL (return code 31,
    // CMD_TIMED_OUT). The inv.xml it leaves is still parsed and completed.
    kp::test::install_fake_plugin(work(), {.inventory = 1});
    kp::test::ScopedFakePluginEnv env("inv_timeout", dirs.record_path());
    InventoryOutcome out = run();
    EXPECT_TRUE(out.failed);
    // A timed-out run has an empty message, and its temp_xml_data carries the failure flag 1.
    EXPECT_EQ(out.message.str(), "");
    EXPECT_EQ(context.inventory_settings.last_code, kp::CMD_TIMED_OUT);
    EXPECT_TRUE(logged_in_order({"Return code: 31\tExit code: signal: 9 (SIGKILL)",
                                 "Inventory Timedout", "temp_xml_data : (\"\", \"inv.xml\", 1)",
                                 "Parsed inv.xml file"}));
    EXPECT_EQ(completed().devices.size(), 4u);
}

TEST_F(InventoryRun, AFalseStatusSetsTheCodeLogsItsFirstMessageAndCompletesNothing) {
    // A false SPStatus sets last_code to 1 and logs only its first message, unescaped, as a log
    // entry of its own. Completion is skipped, yet the run is not marked failed.
    plug_writing(kHead + kDevice +
                 "  <SPStatus result=\"false\"><Message id=\"3\">No adapter &amp; no luck</Message>"
                 "<Message id=\"4\">second</Message></SPStatus>\n" +
                 kEnd);
    InventoryOutcome out = run();
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(context.inventory_settings.last_code, 1);
    // The trailing blank line shows the message is logged as a whole entry: the text followed by
    // two line breaks.
    EXPECT_NE(logger.main_log().find("No adapter & no luck\n\n"), std::string::npos);
    EXPECT_EQ(logger.main_log().find("second"), std::string::npos);
    EXPECT_FALSE(exists("sp_inv.xml"));
}

TEST_F(InventoryRun, NothingRunsWithoutAReadableConfigurationOrACommand) {
    // Without PIEConfig.xml nothing runs: the outcome fails, and temp_xml_data holds an empty
    // message and no file name.
    InventoryOutcome no_config = run();
    EXPECT_TRUE(no_config.failed);
    EXPECT_EQ(context.inventory_settings.last_code, 1);
    EXPECT_TRUE(logged_in_order({"Parsing PIEConfig.xml", "temp_xml_data : (\"\", \"\", 1)",
                                 "Failed to open inv.xml file"}));

    // A config that names only a Startfile gives no inventory command, which is logged as "Inv xml
    // not Found".
    write("PIEConfig.xml", one_plugin_config("Inventory", "<Startfile>plug</Startfile>"));
    // Reset so the first run's last_code cannot satisfy the second check.
    context = kp::ActionContext::create("en");
    InventoryOutcome no_command = run();
    EXPECT_TRUE(no_command.failed);
    EXPECT_EQ(context.inventory_settings.last_code, 1);
    EXPECT_TRUE(logged_in_order({"Inv xml not Found", "temp_xml_data : (\"\", \"\", 1)"}));
}

TEST_F(InventoryRun, AnInventoryWithAUtf8ByteOrderMarkReadsAsWithout) {
    // The leading bytes form a UTF-8 byte order mark; parsing skips it and completion proceeds as
    // usual.
    plug_writing("\xEF\xBB\xBF" + kHead + kOs + kDevice + kStatus + kEnd);
    InventoryOutcome out = run();
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(context.inventory_settings.last_code, kp::CMD_FINISHED);
    kp::SVMInventory sp = completed();
    ASSERT_EQ(sp.devices.size(), 2u);
    EXPECT_EQ(sp.devices[0].component_id, 4242u);
    EXPECT_EQ(sp.devices[1].application.component_type, "BIOS");
}

// ---- the writers -------------------------------------------------------------------------

TEST_F(InventoryRun, InsertionGoesBeforeEveryEndTagAndKeepsATextWithoutOne) {
    // Every end tag gets the fragment, not just the last. Whatever the source name, the result is
    // written to sp_inv.xml.
    write("two.xml", "<a></SVMInventory><b></SVMInventory>");
    EXPECT_EQ(kp::insert_into_inventory("<X/>", "two.xml"), 0);
    EXPECT_EQ(read("sp_inv.xml"), "<a><X/></SVMInventory><b><X/></SVMInventory>");
    // Longer than a piece of the reading, an end tag split between two pieces.
    const std::string lead(kp::kReadChunkBytes - 5, 'x');
    // lead is five bytes short of a read chunk, so the first end tag straddles the chunk boundary
    // and must still be found.
    write("long.xml", lead + "</SVMInventory>tail</SVMInventory>");
    EXPECT_EQ(kp::insert_into_inventory("<X/>", "long.xml"), 0);
    // Compared with == inside EXPECT_TRUE so a failure does not print a chunk-sized string.
    EXPECT_TRUE(read("sp_inv.xml") == lead + "<X/></SVMInventory>tail<X/></SVMInventory>");
    write("none.xml", "<a/>");
    // A text without an end tag is copied unchanged, and the call still returns 0.
    EXPECT_EQ(kp::insert_into_inventory("<X/>", "none.xml"), 0);
    EXPECT_EQ(read("sp_inv.xml"), "<a/>");
    // Errors come back as errno values, ENOENT for a missing file and EILSEQ for text that is not
    // UTF-8. In both cases sp_inv.xml keeps its earlier content.
    EXPECT_EQ(kp::insert_into_inventory("<X/>", "missing.xml"), ENOENT);
    write("latin1.xml", "<a>\xE9</a></SVMInventory>");
    EXPECT_EQ(kp::insert_into_inventory("<X/>", "latin1.xml"), EILSEQ);
    EXPECT_EQ(read("sp_inv.xml"), "<a/>");
}

TEST_F(InventoryRun, OutputFileWriterLogsAndReplacesOrStaysSilentWhenNothingCanBeCreated) {
    write("Output.xml", "old and longer");
    // The old file is replaced, so nothing of the longer old text remains. The path, the label and
    // the text are logged as separate entries.
    kp::write_output_file(kp::RunText("new"), "Output.xml");
    EXPECT_EQ(read("Output.xml"), "new");
    EXPECT_TRUE(logged_in_order({"The Output file is: Output.xml", "The message string is: ", "new"}));
    const size_t before = logger.debug_entries().size();
    // A path inside a missing folder fails silently; no debug entry is added.
    kp::write_output_file(kp::RunText("x"), "no-such-folder/Output.xml");
    EXPECT_EQ(logger.debug_entries().size(), before);
    std::filesystem::create_directory(in_work("taken"));
    // A directory in the way counts as a write failure and is logged by name.
    kp::write_output_file(kp::RunText("x"), "taken");
    EXPECT_TRUE(logged("Write to taken file failed"));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(kp::debug_quoted("a\"b\\c\td\ne\rf\x01g\x7f"),
              "\"a\\\"b\\\\c\\td\\ne\\rf\\u{1}g\\u{7f}\"");
    // Empty input still yields the two quotes.
    EXPECT_EQ(kp::debug_quoted(""), "\"\"");
    EXPECT_EQ(kp::debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
