// The fake plug-in and its package preset, which later stages build on: the preset documents
// read as described, and every scenario leaves what its name promises.
#include "fake_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fake_controller.h"
#include "inventory.h"
#include "kp_cmd_execute.h"
#include "package_update_elements.h"
#include "pie_config.h"
#include "scratch_folder.h"
#include "test_logger.h"
#include "update.h"

namespace {

using kp::test::ScratchFolders;

// Fixture: every test gets fresh scratch folders with the fake plug-in installed in the work
// folder, and the controller is switched to no_controller before any test body runs.
class FakePlugin : public ::testing::Test {
public:
    FakePlugin() {
        kp::test::install_fake_plugin(dirs.work.str());
        controller.no_controller();
    }

    // The scenario is set only for this one call and the call record goes to the folders' record
    // path. The command runs in the work folder with a limit of 10 and a 200 ms argument. It
    // returns the exit code, or -1 when the status carries none.
    int run(const char* scenario, const std::string& command) {
        kp::test::ScopedFakePluginEnv env(scenario, dirs.record_path());
        kp::CmdOutcome out = kp::run_command_with_timeout(command, dirs.work.str(), 10,
                                                          std::chrono::milliseconds(200));
        return kp::exit_code_of(out.status).value_or(-1);
    }
    // A missing or unreadable inv.xml yields an empty inventory, so checks see no devices rather
    // than an error.
    kp::SVMInventory inventory() const {
        return kp::parse_inventory(dirs.work / "inv.xml").record.value_or(kp::SVMInventory{});
    }
    // Returns the version of the first device with this component id, or "absent" when there is
    // none, which the no_device case relies on.
    std::string device_version(uint64_t id) const {
        for (const auto& d : inventory().devices) {
            if (d.component_id == id) return d.application.version;
        }
        return "absent";
    }

    ScratchFolders dirs;
    kp::test::ScopedTestLogger logger;
    kp::test::FakeController controller;
};

// The preset package is at 2.0.0 and needs 777 (hard) and 778 (soft) at 1.0.0. The default
// inventory has all three at 1.0.0, which the scenarios below change.
TEST_F(FakePlugin, PresetPackageDescribesTheDeviceItsDependenciesSystemAndOs) {
    auto package = kp::load_package_xml(dirs.work / "package.xml");
    ASSERT_TRUE(package.record.has_value());
    const kp::SoftwareComponent& p = *package.record;
    EXPECT_EQ(p.component_type, "FRMW");
    EXPECT_EQ(p.vendor_version, "2.0.0");
    ASSERT_EQ(p.supported_devices.size(), 1u);
    const kp::SupportedDevice& device = p.supported_devices[0];
    EXPECT_EQ(device.component_id, 4242u);
    ASSERT_EQ(device.dependencies.size(), 1u);
    EXPECT_EQ(device.dependencies[0].component_id, 777u);
    EXPECT_EQ(device.dependencies[0].version, "1.0.0");
    ASSERT_EQ(device.soft_dependencies.size(), 1u);
    EXPECT_EQ(device.soft_dependencies[0].component_id, 778u);
    EXPECT_EQ(device.soft_dependencies[0].version, "1.0.0");
    ASSERT_EQ(p.supported_systems.brands.size(), 1u);
    ASSERT_EQ(p.supported_systems.brands[0].models.size(), 1u);
    EXPECT_EQ(p.supported_systems.brands[0].models[0].system_id, "0A1B");
    ASSERT_EQ(p.supported_operating_systems.size(), 1u);
    const kp::OperatingSystem& os = p.supported_operating_systems[0];
    EXPECT_EQ(os.os_vendor + " " + os.os_arch + " " + os.major_version + "." + os.minor_version +
                  "/" + os.sp_major_version + "." + os.sp_minor_version,
              "FakeOS x64 0.0/0.0");

    // The selective-update value keeps its trailing space so device names can follow it directly.
    auto config = kp::parse_pie_config(dirs.work.str());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->inventory.cli_to_file.command, "fakeplug inventory -o inv.xml");
    EXPECT_EQ(config->execution.cliforce_to_file.command, "fakeplug update -f -o update.xml");
    EXPECT_EQ(config->post_install.cli_to_stdout, "fakeplug postinstall");
    EXPECT_EQ(config->selective_update.value, "-su ");
}

TEST_F(FakePlugin, DefaultRoadWritesTheSmbiosFileAndTheInventory) {
    EXPECT_EQ(run("ok", "fakeplug inventory -o inv.xml"), 0);
    // The ok scenario must also write the SMBIOS file, matching the helper's default document.
    EXPECT_EQ(kp::test::read_file(dirs.work / "smbios_inv.xml"), kp::test::fake_plugin_smbios_xml());
    kp::SVMInventory inv = inventory();
    ASSERT_EQ(inv.operating_system.size(), 1u);
    EXPECT_EQ(inv.operating_system[0].os_vendor, "FakeOS");
    EXPECT_EQ(inv.operating_system[0].os_arch, "x64");
    ASSERT_EQ(inv.devices.size(), 3u);
    EXPECT_EQ(inv.devices[0].fqdd, "Fake.Slot.1");
    EXPECT_EQ(device_version(4242), "1.0.0");
    EXPECT_EQ(device_version(777), "1.0.0");
    EXPECT_EQ(device_version(778), "1.0.0");
}

// Every case pairs a scenario and a command with the expected exit code and a check on the files
// left behind. A scenario only changes its own mode: "pre_fail" fails preinstall with 1 but leaves
// postinstall at 0. Some non-zero exits still write their document: inv_exit7 leaves all 3
// devices, and upd_vac exits 88 with a successful result.
TEST_F(FakePlugin, ScenariosChangeWhatTheirNamesSay) {
    using Check = std::function<void(FakePlugin&)>;
    struct Case {
        const char* scenario;
        const char* command;
        int exit_code;
        Check check;
    };
    // A missing update.xml gives a default SVMExecution, whose checks then fail instead of
    // crashing.
    auto update_result = [](FakePlugin& t) {
        return kp::load_update_result(t.dirs.work / "update.xml").record.value_or(kp::SVMExecution{});
    };
    const Case cases[] = {
        {"inv_nofile", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_FALSE(kp::test::file_exists(t.dirs.work / "inv.xml")); }},
        {"inv_exit7", "fakeplug inventory -o inv.xml", 7,
         [](FakePlugin& t) { EXPECT_EQ(t.inventory().devices.size(), 3u); }},
        {"hard_dep", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_EQ(t.device_version(777), "0.9.0"); }},
        {"soft_dep", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_EQ(t.device_version(778), "0.9.0"); }},
        {"no_device", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_EQ(t.device_version(4242), "absent"); }},
        {"same_version", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_EQ(t.device_version(4242), "2.0.0"); }},
        {"wrong_os", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) { EXPECT_EQ(t.inventory().operating_system.at(0).os_vendor, "OtherOS"); }},
        {"wrong_system", "fakeplug inventory -o inv.xml", 0,
         [](FakePlugin& t) {
             EXPECT_EQ(kp::test::read_file(t.dirs.work / "smbios_inv.xml"),
                       kp::test::fake_plugin_smbios_xml(true));
         }},
        {"ok", "fakeplug update -o update.xml", 0,
         [&](FakePlugin& t) {
             kp::SVMExecution r = update_result(t);
             EXPECT_TRUE(r.sp_status.result);
             ASSERT_EQ(r.devices.size(), 1u);
             EXPECT_EQ(r.devices[0].component_id, 4242);
             EXPECT_FALSE(r.reboot_required);
         }},
        {"upd_fail", "fakeplug update -o update.xml", 1,
         [&](FakePlugin& t) { EXPECT_FALSE(update_result(t).sp_status.result); }},
        {"upd_nodoc", "fakeplug update -o update.xml", 0,
         [](FakePlugin& t) { EXPECT_FALSE(kp::test::file_exists(t.dirs.work / "update.xml")); }},
        {"upd_reboot", "fakeplug update -o update.xml", 2,
         [&](FakePlugin& t) { EXPECT_TRUE(update_result(t).reboot_required); }},
        {"upd_vac", "fakeplug update -o update.xml", 88,
         [&](FakePlugin& t) { EXPECT_TRUE(update_result(t).sp_status.result); }},
        {"pre_fail", "fakeplug preinstall", 1, [](FakePlugin&) {}},
        {"post_fail", "fakeplug postinstall", 1, [](FakePlugin&) {}},
        {"pre_fail", "fakeplug postinstall", 0, [](FakePlugin&) {}},
        {"nonsense", "fakeplug inventory -o inv.xml", 99, [](FakePlugin&) {}},
    };
    for (const Case& c : cases) {
        // The outputs are removed before each case so a check never sees a file left by an earlier
        // case.
        for (const char* file : {"inv.xml", "update.xml", "smbios_inv.xml"})
            std::filesystem::remove(dirs.work / file);
        EXPECT_EQ(run(c.scenario, c.command), c.exit_code) << c.scenario << ": " << c.command;
        c.check(*this);
    }
}

// Every call is recorded with its mode (the first argument) and the arguments after the program
// name. The kobdebuglog marker is created between the two calls, so only the second one sees it.
TEST_F(FakePlugin, RecordsTheDebugMarkerAndEveryCall) {
    run("ok", "fakeplug uninstall");
    kp::test::write_file(dirs.work / "kobdebuglog", "");
    run("ok", "fakeplug update -o update.xml -su Fake.Slot.1");
    auto calls = dirs.record().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, "uninstall");
    EXPECT_FALSE(calls[0].debug_marker);
    EXPECT_EQ(calls[1].mode, "update");
    EXPECT_TRUE(calls[1].debug_marker);
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"update", "-o", "update.xml", "-su", "Fake.Slot.1"}));
}

}  // namespace
