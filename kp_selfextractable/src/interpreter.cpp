/*
 * Builds the pre-update version report from the work folder's sp_inv.xml and package.xml.
 * get_versions first checks which documents exist. With no package.xml, the result keeps status 1
 * and has no rows. With only package.xml, each supported device gets a NotAvailable row and the
 * status stays 1. With both, get_installed_version matches inventory devices by component id and
 * PCI key; matches give rows with status 0, and no match gives one message row with status 5.
 */
#include "interpreter.h"

#include <utility>

#include "dirs.h"
#include "logger.h"
#include "package_update_elements.h"
#include "text_case.h"

namespace kp {
namespace {

constexpr const char* kInventoryFile = "sp_inv.xml";
constexpr const char* kPackageFile = "package.xml";
constexpr const char* kNotAvailable = "NotAvailable";

// Joins the four ids with underscores; for example, 1572, 0001, 8086 and 0000 give
// 1572_0001_8086_0000. Package keys and inventory keys are built in the same order, so they can be
// compared directly.
std::string pci_key(const std::string& device, const std::string& subdevice,
                    const std::string& vendor, const std::string& subvendor) {
    return device + "_" + subdevice + "_" + vendor + "_" + subvendor;
}

// Appends one row per supported device, using the device name in both the device and application
// columns. The status is left unchanged, so a default of 1 stays.
void add_not_available_rows(InstalledVersions& result, const SoftwareComponent& package) {
    const std::string version = take_vendor_version(package);
    for (const std::string& name : collect_device_names(package))
        result.reports.push_back({name, version, name, kNotAvailable, {}});
}

void add_matched_rows(InstalledVersions& result, const SoftwareComponent& package,
                      const SVMInventory& inventory) {
    const std::vector<InventoryDevice> matches = get_installed_version(package, inventory);
    // With no match, one row with empty device columns carries the inventory's status messages,
    // and update result 5 is logged and returned.
    if (matches.empty()) {
        log_debug("get_versions() - Unsupported KOB");
        VersionReport row;
        for (const SPMessage& message : inventory.sp_status.messages)
            row.messages.push_back(message.text);
        result.reports.push_back(std::move(row));
        log_main("This Update Package is not compatible with your system Configuration");
        log_update_result(5);
        result.status = 5;
        return;
    }
    log_debug("get_versions() - KOB is supported. installed_version vec size is : " +
              std::to_string(matches.size()));
    // A device matched by both component id and PCI key gives two rows, since
    // get_installed_version lists it twice.
    for (const InventoryDevice& device : matches) {
        result.reports.push_back({device.display_text,
                                  package.vendor_version,
                                  device.application.display_text,
                                  device.application.version,
                                  {}});
    }
    result.status = 0;
}

// Both documents are there.
void read_both(InstalledVersions& result, const std::string& inv_path,
               const std::string& package_path) {
    // Both documents are parsed before either result is checked.
    PackageModel model = load_package_model(package_path);
    ReadResult<SVMInventory> inventory = parse_inventory(inv_path);
    if (model.failed) {
        log_debug("get_versions() - Failed to load inv.xml or package.xml");
        return;
    }
    // An unreadable inventory is tolerated only for APAC and DRVR packages, which then get
    // NotAvailable rows. For any other type, the result stays empty with status 1.
    if (!inventory.record) {
        const std::string& type = model.package.component_type;
        if (type != "APAC" && type != "DRVR") {
            log_debug("get_versions() - Failed to load inv.xml or package.xml");
            return;
        }
        log_debug("get_versions() - package.xml exits");
        add_not_available_rows(result, model.package);
        return;
    }
    log_debug("get_versions() - inv.xml and package.xml exits");
    add_matched_rows(result, model.package, *inventory.record);
}

}  // namespace

std::string get_invxml_filename() {
    log_debug("get_invxml_filename() - Begin");
    log_debug(std::string("get_invxml_filename() - Inventory filename is: ") + kInventoryFile);
    log_debug("get_invxml_filename() - End");
    return kInventoryFile;
}

InstalledVersions get_invxml_status(const std::string& work_folder) {
    log_debug("get_invxml_status() - Begin");
    InstalledVersions result = get_versions(work_folder);
    log_debug("get_invxml_status() - End");
    return result;
}

InstalledVersions get_versions(std::string dir) {
    log_debug("get_versions() - Begin");
    InstalledVersions result;
    const std::string inv_path = join_path(dir, get_invxml_filename());
    const std::string package_path = join_path(dir, kPackageFile);
    log_debug("get_versions() - Inv xml path is: " + inv_path);
    log_debug("get_versions() - Package xml path is: " + package_path);
    const bool has_inventory = path_exists(inv_path);
    const bool has_package = path_exists(package_path);
    // Without package.xml nothing is read, whatever the inventory; the status stays 1.
    if (!has_package) {
        log_debug("get_versions() - inv.xml or package.xml doesnt exits");
    } else if (!has_inventory) {
        PackageModel model = load_package_model(package_path);
        if (!model.failed) {
            log_debug("get_versions() - inv.xml and package.xml exits");
            add_not_available_rows(result, model.package);
        }
    } else {
        read_both(result, inv_path, package_path);
    }
    log_debug("get_versions() - End");
    return result;
}

// A failed read returns the default model, whose failed flag is true and whose record is empty.
PackageModel load_package_model(std::string path) {
    PackageXmlResult read = load_package_xml(path);
    if (!read.record) return PackageModel{};
    return PackageModel{false, std::move(*read.record)};
}

// Takes the package by value so its version string can be moved out rather than copied.
std::string take_vendor_version(SoftwareComponent package) {
    return std::move(package.vendor_version);
}

// A device with no Display entry contributes an empty name, so names stay aligned one-to-one with
// the devices.
std::vector<std::string> collect_device_names(SoftwareComponent package) {
    std::vector<std::string> names;
    for (SupportedDevice& device : package.supported_devices)
        names.push_back(device.display.empty() ? std::string()
                                               : std::move(device.display.front().cdata));
    return names;
}

std::vector<InventoryDevice> get_installed_version(const SoftwareComponent& package,
                                                   const SVMInventory& inventory) {
    log_debug("get_installed_version() - Begin");
    // First gathers every component id and PCI key across all supported devices, then scans the
    // inventory devices in their order.
    std::vector<uint64_t> ids;
    std::vector<std::string> keys;
    for (const SupportedDevice& device : package.supported_devices) {
        ids.push_back(device.component_id);
        for (const PCIInfo& pci : device.pci_info)
            keys.push_back(
                pci_key(pci.device_id, pci.subdevice_id, pci.vendor_id, pci.subvendor_id));
    }
    std::vector<InventoryDevice> matches;
    const std::string prefix = "get_installed_version() - matched the package.xml package id: ";
    for (const InventoryDevice& device : inventory.devices) {
        const std::string own_id = std::to_string(device.component_id);
        // Each equal id appends the device again, so a package that lists one id twice matches
        // that device twice.
        for (uint64_t id : ids) {
            if (id != device.component_id) continue;
            log_debug(prefix + std::to_string(id) + " with inv component id: " + own_id);
            matches.push_back(device);
        }
        const std::string key =
            pci_key(device.device_id, device.subdevice_id, device.vendor_id, device.subvendor_id);
        // Both sides are upper-cased, so hexadecimal letters match in either case, for example
        // 10fb against 10FB.
        const std::string upper_key = unicode_upper(key);
        for (const std::string& package_key : keys) {
            if (unicode_upper(package_key) != upper_key) continue;
            log_debug(prefix + package_key + " with inv component id: " + key);
            matches.push_back(device);
        }
    }
    log_debug("get_installed_version() - End");
    return matches;
}

}  // namespace kp
