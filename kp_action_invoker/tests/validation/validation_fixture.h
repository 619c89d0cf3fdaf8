// A scratch work folder made the current directory and the run's temporary folder, with a
// logger and a controller-less controller fake, into which a test writes the package.xml,
// sp_inv.xml and smbios_inv.xml that validation reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "action_context.h"
#include "fake_controller.h"
#include "files.h"
#include "inventory_documents.h"
#include "kp_validation_module.h"
#include "machine_documents.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace kp::test {

// The machine of the fake plug-in's default road and the package that fits it: device 4242 at
// 1.0.0 (package 2.0.0) with a hard dependency on 777 and a soft one on 778, both installed at
// the required 1.0.0; system 0x0A1B; FakeOS x64 1.0 against a package entry 0.0 / 0.0.
struct Machine {
    PackageSpec package;
    InventorySpec inventory;
    std::optional<SmbiosIdentity> smbios;  // nullopt: smbios_inv.xml cannot be read
    std::vector<std::string> fqdd_list;
};

inline OsEntry fake_os(std::string arch = "x64") {
    return OsEntry{"FakeOS", std::move(arch), "1", "0", "0", "0", ""};
}

inline Machine fake_machine() {
    Machine m;
    DeviceSpec device;
    device.display = "Fake Device";
    device.component_id = 4242;
    DependencySpec hard;
    hard.component_id = 777;
    hard.version = "1.0.0";
    hard.path = "FOLDER01/Hard_A00.BIN";
    DependencySpec soft = hard;
    soft.hard = false;
    soft.component_id = 778;
    soft.path = "FOLDER02/Soft_A00.BIN";
    device.dependencies = {hard, soft};
    m.package.devices = {device};
    m.package.brands = {{"Fake servers", {{"0A1B", "Fake Server 1"}}}};
    m.package.operating_systems = {{"FakeOS", "x64", "0", "0", "0", "0", ""}};
    m.inventory.operating_systems = {fake_os()};
    auto inv = [](std::string id, std::string name, std::string slot) {
        InventoryDeviceSpec d;
        d.display = name;
        d.component_id = std::move(id);
        d.fqdd = std::move(slot);
        d.version = "1.0.0";
        d.application_display = name + " firmware";
        return d;
    };
    m.inventory.devices = {inv("4242", "Fake Device", "Fake.Slot.1"),
                           inv("777", "Fake Hard Dependency", "Fake.Slot.2"),
                           inv("778", "Fake Soft Dependency", "Fake.Slot.3")};
    SmbiosIdentity smbios;
    smbios.bios_version = "9.9.9";
    smbios.system_id = "0x0A1B";
    m.smbios = smbios;
    return m;
}

class ValidationTest : public ::testing::Test {
public:
    ValidationTest() {
        logger.logger().set_temp_dir(work.str());
        controller.no_controller();
    }

    // Writes the machine's documents and validates.
    ValidationOutcome validate(const Machine& machine) {
        write_documents(machine);
        context.fqdd_list = machine.fqdd_list;
        return validate_package(context);
    }

    void write_documents(const Machine& machine) const {
        write_utf16_file(work / "package.xml", package_xml(machine.package));
        write_file(work / "sp_inv.xml", inventory_xml(machine.inventory));
        if (machine.smbios) {
            write_file(work / "smbios_inv.xml", smbios_inventory_xml(*machine.smbios));
        } else {
            std::filesystem::create_directory(work / "smbios_inv.xml");  // exists, unreadable
        }
    }

    std::string validation_document() const { return read_file(work / "validation.xml"); }

    bool logged(const std::string& line) const {
        for (const std::string& entry : logger.debug_entries())
            if (entry == line) return true;
        return false;
    }

    TempDir work;
    ScopedTestLogger logger;
    FakeController controller;
    ScopedChdir cd{work.path()};
    ActionContext context = ActionContext::create("en");
};

}  // namespace kp::test
