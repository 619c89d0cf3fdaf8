// A scratch work folder made the current directory and the run's temporary folder, with the fake
// plug-in installed, a logger, a controller-less controller fake answering smbios_inv.xml, and a
// machine (os-release, machine name) under a fake platform root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_context.h"
#include "controller_bindings.h"
#include "fake_controller.h"
#include "fake_platform.h"
#include "fake_plugin.h"
#include "files.h"
#include "lines_in_order.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace kp::test {

class ActionTest : public ::testing::Test {
public:
    ActionTest() {
        std::filesystem::create_directories(machine.path() / "etc");
        write_file(machine / "etc/os-release", "NAME=\"SLES\"\nVERSION_ID=\"15.5\"\nID=\"sles\"\n");
        logger.logger().set_temp_dir(work());
        fresh_controller();
        install_fake_plugin(work());
    }

    FakeController& controller() { return *controller_; }
    // A new script: a controller-less server answering smbios_inv.xml; the brand record is back
    // at its defaults.
    FakeController& fresh_controller() {
        controller_.reset();
        controller_.emplace();
        return controller_->no_controller().smbios_inventory(fake_plugin_smbios_xml());
    }

    std::string work() const { return std::filesystem::canonical(work_dir.path()).string(); }
    std::string in_work(std::string_view name) const { return work_dir / std::string(name); }
    std::string record_path() const { return outside / "record.txt"; }
    FakePluginRecord record() const { return read_fake_plugin_record(record_path()); }
    void scenario(std::string_view name) { env.emplace(name, record_path()); }

    // The server's record as update_brand_details would have left it.
    static void set_brand(bool locked, SEBrandType type) {
        auto record = SE_BRAND_INFO.lock();
        record->is_locked = locked;
        record->branding_type = type;
    }

    // The debug entries without the line feeds around them.
    std::vector<std::string> entries() const {
        std::vector<std::string> out = logger.debug_entries();
        for (std::string& e : out) {
            while (!e.empty() && e.front() == '\n') e.erase(0, 1);
            while (!e.empty() && e.back() == '\n') e.pop_back();
        }
        return out;
    }
    bool logged(std::string_view line) const {
        auto all = entries();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // True when `expected` appear among the debug entries in this order.
    ::testing::AssertionResult logged_in_order(const std::vector<std::string>& expected) const {
        return lines_in_order(entries(), expected);
    }

    TempDir work_dir;
    TempDir outside;
    TempDir machine;
    ScopedTestLogger logger;
    std::optional<FakeController> controller_;
    FakePlatform platform{machine.str()};
    ScopedChdir cd{work_dir.path()};
    std::optional<ScopedFakePluginEnv> env;
    ActionContext context = ActionContext::create("en");
};

}  // namespace kp::test
