// A plug-in that floods its standard output: every copy of the output (the debug and support
// logs, the output file of a cut redirection, Output.xml, the configured output file) holds
// exactly the bytes of the plug-in's output as text, in the same places, on every road.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inventory_run.h"
#include "plugin_files.h"
#include "plugin_run_fixture.h"
#include "text.h"
#include "update_run.h"

namespace {

using kp::test::file_command;
using kp::test::one_plugin_config;

// A little over 1.5 MiB mixing what the copies treat differently: plain text, quotes, backslashes,
// tabs, line breaks (doubled too, as a log entry ends), control characters, well-formed
// multi-byte characters and ill-formed sequences (a lone byte, an overlong form, a cut-off
// character, a surrogate, a code point above U+10FFFF). The unit's odd length puts each kind
// across the boundary of every power-of-two piece somewhere, and the output ends in the middle
// of a character.
std::string flood() {
    const std::string unit =
        "line \"q\" back\\slash\ttab\r\n\n\x01\x7f<&>"
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
        "\xFF\xC0\xAF\xE2\x82z\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98";
    std::string out;
    while (out.size() < (3u << 19)) out += unit;
    return out + "\xE2\x82";
}

std::string entry(std::string_view text) { return std::string(text) + "\n\n"; }

std::string log_entries(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += entry(t);
    return out;
}

class PluginOutput : public kp::test::PluginRunTest {
public:
    // The plug-in prints `printed`; `command` runs it as the phase's file command.
    void plug(const std::string& phase, const std::string& command, const std::string& output,
              const std::string& printed) {
        write("printed.bin", printed);
        dirs.script("plug", "#!/bin/sh\ncat printed.bin\n");
        write("PIEConfig.xml", one_plugin_config(phase, file_command(command, output)));
    }
};

TEST_F(PluginOutput, AFloodingPlugInsOutputLandsWholeInTheLogsAndFiles) {
    const std::string printed = flood();
    const std::string text = kp::utf8_lossy(printed);
    const std::string inv_line = "Return code: 30\tExit code: exit status: 0\tResultant String: ";
    const std::string upd_line = "Return code: 30\t,IE Exit code: exit status: 0\tResultant String: ";
    // The output is no inventory document, yet its reading keeps the default status: the text
    // is read back, logged and completed into sp_inv.xml (no end tag: nothing is inserted).
    auto then_read_back = [&](std::vector<std::string> lines) {
        lines.insert(lines.end(),
                     {"default() --", "Error: line 1, column 1: Start tag expected, '<' not found",
                      "Parsed inv.xml file", text, "default()", "write the Os info", "default()"});
        return lines;
    };
    struct Road {
        const char* what;
        std::function<void(PluginOutput&)> run;
        std::vector<std::string> debug;  // the entries the road adds to the debug log
        std::string support;             // what it adds to the support log
        std::vector<std::string> files;  // each holds the text
    };
    const Road roads[] = {
        {"inventory cut at a redirection",
         [&](PluginOutput& t) {
             t.plug("Inventory", "plug > inv.xml", "inv.xml", printed);
             kp::invoke_inventory(t.context, t.work());
         },
         then_read_back(
             {"Parsing PIEConfig.xml Success", "PIEConfig file is valid",
              "Pass through is not enabled. plug  inv.xml", "plug ", "Inventory Exit Code : 0",
              inv_line + text, "Inventory success. Populating the data",
              "temp_xml_data : (" + kp::debug_quoted(inv_line + text) + ", \"inv.xml\", 0)"}),
         entry(text),
         {"inv.xml", "sp_inv.xml"}},
        {"inventory passed through",
         [&](PluginOutput& t) {
             t.plug("Inventory", "plug -o inv.xml", "inv.xml", printed);
             t.context.set_pass_through("-x", true);
             kp::invoke_inventory(t.context, t.work());
         },
         then_read_back(
             {"Parsing PIEConfig.xml Success", "PIEConfig file is valid",
              "Pass through is enabled. plug -x", "plug -x", "Passthrough Exit Code : 0",
              inv_line + text, "Inventory success. Populating the data",
              "The Output file is: Output.xml", "The message string is: ", text,
              "temp_xml_data : (" + kp::debug_quoted(text) + ", \"Output.xml\", 0)"}),
         entry(text),
         {"Output.xml", "sp_inv.xml"}},
        {"update cut at a redirection",
         [&](PluginOutput& t) {
             t.plug("Execution", "plug > update.xml", "update.xml", printed);
             kp::read_update_result(t.work(), kp::exec_command(t.context, t.work(), false));
         },
         {"Parsing PIEConfig.xml Success", "exec_command : plug ",
          "IE Exit Code: exit status: 0", "Update Success", "Parsed update.xml file",
          "upd xml data is " + text, upd_line + text},
         entry("<< PACKAGE LOG >>" + text),
         {"update.xml"}},
        {"update passed through",
         [&](PluginOutput& t) {
             t.plug("Execution", "plug -o update.xml", "update.xml", printed);
             t.context.set_pass_through("-x", false);
             kp::read_update_result(t.work(), kp::exec_command(t.context, t.work(), false));
         },
         {"Parsing PIEConfig.xml Success", "Pass through is enabled. plug -x",
          "exec_command : plug -x", "IE Exit Code: exit status: 0", "Update Success",
          "The Output file is: Output.xml", "The message string is: ", text,
          "The Output file is: update.xml", "The message string is: ", text,
          "Parsed Output.xml file", "upd xml data is " + text, text},
         entry("<< PACKAGE LOG >>" + text),
         {"Output.xml", "update.xml"}},
    };
    for (const Road& road : roads) {
        context = kp::ActionContext::create("en");
        for (const char* name : {"inv.xml", "update.xml", "Output.xml", "sp_inv.xml"})
            std::filesystem::remove(in_work(name));
        const size_t debug_before = logger.debug_log().size();
        const size_t support_before = logger.support_log().size();
        road.run(*this);
        // Whole-text comparisons: a failure must not print megabytes.
        EXPECT_TRUE(logger.debug_log().substr(debug_before) == log_entries(road.debug))
            << road.what;
        EXPECT_TRUE(logger.support_log().substr(support_before) == road.support) << road.what;
        for (const std::string& name : road.files)
            EXPECT_TRUE(read(name) == text) << road.what << ": " << name;
    }
}

// A process the plug-in left behind may rewrite or cut its result file after the package read
// and checked it: every copy (the debug and support entries, the kept start of the document)
// still holds the bytes that were checked, short or long, never others nor fewer.
TEST_F(PluginOutput, AResultFileChangedAfterItsCheckLeavesTheCheckedBytesInEveryCopy) {
    const std::string texts[] = {"<SVMExecution>\xC3\xA9</SVMExecution>",
                                 kp::utf8_lossy(flood())};
    const struct {
        const char* what;
        std::function<void(const std::string& path, size_t size)> change;
    } changes[] = {
        {"cut to nothing",
         [](const std::string& path, size_t) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
        {"cut in half",
         [](const std::string& path, size_t size) {
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
         }},
        {"rewritten in place with bytes that are not UTF-8",
         [](const std::string& path, size_t size) {
             kp::test::write_file(path, std::string(size, '\xFF'));
         }},
        {"grown",
         [](const std::string& path, size_t size) {
             kp::test::write_file(path, std::string(size * 2, 'g'));
         }},
    };
    for (const std::string& text : texts) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(text.size()) + " bytes");
            write("update.xml", text);
            const kp::Utf8File file = kp::read_utf8_file(in_work("update.xml"));
            ASSERT_EQ(file.error, 0);
            c.change(in_work("update.xml"), text.size());
            const size_t debug_before = logger.debug_log().size();
            const size_t support_before = logger.support_log().size();
            kp::log_debug_text(file.text.after("upd xml data is "));
            c.change(in_work("update.xml"), text.size());
            kp::log_support_text(file.text, true);
            EXPECT_TRUE(logger.debug_log().substr(debug_before) == entry("upd xml data is " + text));
            EXPECT_TRUE(logger.support_log().substr(support_before) ==
                        entry("<< PACKAGE LOG >>" + text));
            EXPECT_TRUE(file.text.prefix(kp::kRecordedDocumentBytes) ==
                        text.substr(0, kp::kRecordedDocumentBytes));
        }
    }
}

}  // namespace
