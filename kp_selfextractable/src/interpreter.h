// The version report before the update: which installed devices the package applies to, with
// the package's version and each device's installed version, read from the work folder's
// sp_inv.xml and package.xml.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inventory.h"
#include "software_component.h"

namespace kp {

struct VersionReport {
    std::string device;
    std::string new_version;
    std::string application;
    std::string installed_version;
    std::vector<std::string> messages;  // only in the row of a package that applies to nothing
    bool operator==(const VersionReport&) const = default;
};

// Status 0: at least one installed device matched; 1: a document was missing or unreadable;
// 5: the package applies to no installed device.
struct InstalledVersions {
    uint8_t status = 1;
    std::vector<VersionReport> reports;
};

InstalledVersions get_invxml_status(const std::string& work_folder);
InstalledVersions get_versions(std::string dir);

// "sp_inv.xml".
std::string get_invxml_filename();

struct PackageModel {
    bool failed = true;  // true: the record is the all-empty one
    SoftwareComponent package;
};
PackageModel load_package_model(std::string path);

std::string take_vendor_version(SoftwareComponent package);
// The first Display text of every supported device, in order; empty for a device without one.
std::vector<std::string> collect_device_names(SoftwareComponent package);

// The inventory devices the package names, in match order: a device once per package
// component id equal to its own and once per package PCI key equal to its own (keys
// "device_subdevice_vendor_subvendor", compared upper-cased).
std::vector<InventoryDevice> get_installed_version(const SoftwareComponent& package,
                                                   const SVMInventory& inventory);

}  // namespace kp
