// A scratch work folder made the current directory and the run's temporary folder, with a
// logger, a controller-less controller fake answering smbios_inv.xml, and a machine (os-release,
// machine name) under a fake platform root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "action_context.h"
#include "fake_controller.h"
#include "fake_platform.h"
#include "fake_plugin.h"
#include "files.h"
#include "lines_in_order.h"
#include "scratch_folder.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace kp::test {

// PIEConfig.xml with one plug-in; `body` holds its command elements.
inline std::string one_plugin_config(std::string_view description, std::string_view body,
                                     uint64_t timeout = 10) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig><Plugins><Plugin type=\"0\" "
           "description=\"" +
           std::string(description) + "\" timeout=\"" + std::to_string(timeout) +
           "\"><Startfile>plug</Startfile>" + std::string(body) +
           "</Plugin></Plugins></PIEConfig>\n";
}

inline std::string file_command(std::string_view command, std::string_view output,
                                std::string_view element = "CliToFile") {
    std::string e(element);
    return "<" + e + "><Command>" + std::string(command) + "</Command><Output>" +
           std::string(output) + "</Output></" + e + ">";
}

class PluginRunTest : public ::testing::Test {
public:
    PluginRunTest() {
        std::filesystem::create_directories(machine.path() / "etc");
        write_file(machine / "etc/os-release",
                   "NAME=\"SLES\"\nVERSION_ID=\"15.5\"\nID=\"sles\"\n");
        logger.logger().set_temp_dir(dirs.work.str());
        controller.no_controller().smbios_inventory(fake_plugin_smbios_xml());
    }

    std::string work() const { return dirs.work.str(); }
    std::string in_work(const std::string& name) const { return dirs.work / name; }
    bool exists(const std::string& name) const { return file_exists(in_work(name)); }
    std::string read(const std::string& name) const { return read_file(in_work(name)); }
    void write(const std::string& name, std::string_view bytes) const {
        write_file(in_work(name), bytes);
    }

    // The debug entries without the line feeds around them: an entry that ends with its own line
    // feed would otherwise leave one at the start of the next.
    std::vector<std::string> entries() const {
        std::vector<std::string> out = logger.debug_entries();
        for (std::string& e : out) e = trimmed(e);
        return out;
    }
    static std::string trimmed(std::string text) {
        while (!text.empty() && text.front() == '\n') text.erase(0, 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // True when `expected` appear among the debug entries in this order.
    ::testing::AssertionResult logged_in_order(const std::vector<std::string>& expected) const {
        std::vector<std::string> lines;
        for (const std::string& line : expected) lines.push_back(trimmed(line));
        return lines_in_order(entries(), lines);
    }
    bool logged(const std::string& line) const {
        auto entries = this->entries();
        return std::find(entries.begin(), entries.end(), trimmed(line)) != entries.end();
    }

    ScratchFolders dirs;
    TempDir machine;
    ScopedTestLogger logger;
    FakeController controller;
    FakePlatform platform{machine.str()};
    ScopedChdir cd{dirs.work.path()};
    ActionContext context = ActionContext::create("en");
};

}  // namespace kp::test
