// package.xml, inventory and update-result documents built from a few plain values, for tests
// of what validation and the reports decide about one machine: each test states only the
// devices, systems, operating systems and dependencies it is about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kp::test {

// Identifiers as the documents write them; an empty one is left out.
struct PciIds {
    std::string device;
    std::string vendor;
    std::string subdevice;
    std::string subvendor;
};

// An OperatingSystem element (package, dependency or inventory); empty values are left out.
struct OsEntry {
    std::string vendor;
    std::string arch;
    std::string major;
    std::string minor;
    std::string sp_major;
    std::string sp_minor;
    std::string build;
};

struct DependencySpec {
    bool hard = true;  // Dependency; false: SoftDependency
    std::string component_type = "FRMW";
    std::optional<uint64_t> component_id;
    std::string version;
    std::string path;
    std::vector<PciIds> pci;                 // PCIInfo children
    std::vector<OsEntry> operating_systems;  // OperatingSystem children
    std::vector<std::string> model_ids;      // DepBrand/DepModel systemIDs; none: no DepBrand
};

struct DeviceSpec {
    std::optional<std::string> display;  // nullopt: no Display child
    std::optional<uint64_t> component_id;
    std::string unique_identifiers;
    std::vector<PciIds> pci;
    std::vector<DependencySpec> dependencies;
};

struct ModelSpec {
    std::string system_id;
    std::string display;
};

struct BrandSpec {
    std::string display;
    std::vector<ModelSpec> models;
};

struct PackageSpec {
    std::string component_type = "FRMW";
    std::string vendor_version = "2.0.0";
    bool reboot_required = false;
    std::vector<DeviceSpec> devices;
    std::vector<BrandSpec> brands;
    std::vector<OsEntry> operating_systems;
};

// package.xml as UTF-8 text declaring UTF-16, as the package carries it (encode with
// utf16_bytes or write with write_utf16_file).
std::string package_xml(const PackageSpec& spec);

struct InventoryDeviceSpec {
    std::string display;
    std::string component_id;  // empty: no componentID attribute
    PciIds pci;
    std::string unique_identifier;
    std::string fqdd;
    std::string component_type = "FRMW";
    std::string version;
    std::string application_display;
};

struct InventorySpec {
    std::vector<OsEntry> operating_systems;
    std::vector<InventoryDeviceSpec> devices;
    std::vector<std::string> messages;  // SPStatus messages
};

// An SVMInventory in UTF-8 whose SPStatus says true.
std::string inventory_xml(const InventorySpec& spec);

struct ResultDeviceSpec {
    std::string display;
    std::string application_display;
    std::string version;
    bool result = true;
    std::vector<std::string> messages;
};

struct UpdateResultSpec {
    std::vector<ResultDeviceSpec> devices;
    bool result = true;                 // the document-level SPStatus
    std::vector<std::string> messages;  // the document-level SPStatus messages
    bool reboot_required = false;
};

// An SVMExecution in UTF-8.
std::string update_result_xml(const UpdateResultSpec& spec);

}  // namespace kp::test
