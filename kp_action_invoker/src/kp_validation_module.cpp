/*
 * Decides whether the package may be applied and records that decision. validate_package loads the
 * three input documents into the ActionContext and keeps a copy of every inventory device. It then
 * narrows the context's devices to the selective-update FQDDs and runs the system,
 * operating-system and device checks in that order; the first failing check stops the rest. Each
 * check records what it found in context fields (system_valid, os_valid, valid_operating_systems,
 * validated_devices, supported_system_displays). finish then builds validation.xml from those
 * fields, echoes it into the support log and pairs the user message with the code.
 */
#include "kp_validation_module.h"

#include <string>
#include <utility>
#include <vector>

#include "controller_bindings.h"
#include "dependency_check.h"
#include "inventory.h"
#include "inventory_run.h"  // debug_quoted
#include "logger.h"
#include "package_update_elements.h"
#include "plugin_files.h"
#include "text_case.h"

namespace kp {
namespace {

// The loaders resolve these names against the current directory; validation.xml is read back only
// after create_validation_xml has written it.
constexpr const char* kPackageXml = "package.xml";
constexpr const char* kInventoryXml = "sp_inv.xml";
constexpr const char* kSmbiosXml = "smbios_inv.xml";
constexpr const char* kValidationXml = "validation.xml";

// For Open and Read failures read_failure_text gives the strerror text of os_error; for the other
// kinds it gives a fixed phrase.
template <class Record>
void log_read_failure(const ReadResult<Record>& read) {
    log_debug("Failed to open file with error " + read_failure_text(read.failure, read.os_error));
}

// A multi-line debug rendering of the six SMBIOS fields, each quoted through debug_quoted.
std::string smbios_rendering(const SMBIOSInformation& s) {
    return "SMBIOSInformation {\n    bios_version: " + debug_quoted(s.bios_version) +
           ",\n    system_id: " + debug_quoted(s.system_id) +
           ",\n    service_tag: " + debug_quoted(s.service_tag) +
           ",\n    product_name: " + debug_quoted(s.product_name) +
           ",\n    oem_name: " + debug_quoted(s.oem_name) +
           ",\n    vendor_name: " + debug_quoted(s.vendor_name) + ",\n}";
}

// A failed load only logs and leaves that context field as it was, so a later check that compares
// it with a default-constructed value fails with "not available".
void load_documents(ActionContext& context) {
    PackageXmlResult package = load_package_xml(kPackageXml);
    if (package.record)
        context.package = std::move(*package.record);
    else
        log_read_failure(package);

    ReadResult<SVMInventory> inventory = parse_inventory(kInventoryXml);
    if (inventory.record)
        context.inventory = std::move(*inventory.record);
    else
        log_read_failure(inventory);

    (void)generate_smbios_inventory();
    // The SMBIOS document is regenerated before it is parsed, but the generator's result is
    // ignored; a failed generation shows only as a failed read, or as a read of whatever
    // smbios_inv.xml already held.
    ReadResult<SMBIOSInformation> smbios = parse_smbios_inventory(kSmbiosXml);
    if (smbios.record) {
        context.smbios = std::move(*smbios.record);
        log_debug(smbios_rendering(context.smbios));
    } else {
        log_read_failure(smbios);
    }
}

// Keeps the devices whose lower-cased FQDD is one of the selective update's.
void filter_fqdd_devices(ActionContext& context) {
    // An empty list means no selective update, so every device stays.
    if (context.fqdd_list.empty()) return;
    log_debug("vec_fqdd list " + std::to_string(context.fqdd_list.size()));
    std::vector<InventoryDevice> kept;
    for (const InventoryDevice& device : context.inventory.devices) {
        // Only the device side is lower-cased; entries of fqdd_list are compared as they stand, so
        // they must already be lower case to match.
        const std::string fqdd = unicode_lower(device.fqdd);
        for (const std::string& wanted : context.fqdd_list) {
            if (fqdd != wanted) continue;
            log_debug("Filter fqdd_device " + fqdd);
            kept.push_back(device);
            // The break keeps a device once even when its FQDD appears twice in the list; kept
            // devices stay in inventory order.
            break;
        }
    }
    context.inventory.devices = std::move(kept);
}

void append_displays(std::vector<Display>& to, const std::vector<Display>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// Logs the failure lines of a check; `lines` come before "Validation error ".
bool fail_with(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) log_debug(line);
    log_debug("Validation error ");
    return false;
}

// With no brands listed the system passes without needing SMBIOS data. Otherwise brands are tried
// in order, and a brand without models matches any system. The displays of every brand tried, up
// to and including the matching one, are appended. For example, with brands A (no match) and B
// (match), the displays of A and B are both collected and system_valid ends true.
bool check_system(ActionContext& context) {
    const std::vector<Brand>& brands = context.package.supported_systems.brands;
    if (brands.empty()) return true;
    if (context.smbios == SMBIOSInformation{})
        return fail_with({"Bios info not available", "System Validation Failed"});
    if (context.package == SoftwareComponent{})
        return fail_with({"Package.xml info not available", "System Validation Failed"});
    const std::string_view system_id = strip_system_id_prefix(context.smbios.system_id);
    for (const Brand& brand : brands) {
        bool matched = brand.models.empty();
        for (const BrandModel& model : brand.models) {
            if (system_id_matches(model.system_id, system_id)) matched = true;
        }
        append_displays(context.supported_system_displays, brand.display);
        for (const BrandModel& model : brand.models)
            append_displays(context.supported_system_displays, model.display);
        // Holds the result of the last brand tried, so after a total failure it is false.
        context.system_valid = matched;
        if (matched) {
            log_debug("System Validation Successfull");
            return true;
        }
    }
    return fail_with({"System Validation Failed"});
}

// An entry "na" accepts only an installed "x86"; an installed "na" accepts every entry; otherwise
// the two texts must be equal.
bool architecture_accepts(const OperatingSystem& entry, const OperatingSystem& installed) {
    return (entry.os_arch == "na" && installed.os_arch == "x86") || installed.os_arch == "na" ||
           entry.os_arch == installed.os_arch;
}

// An entry whose version and service pack are both "0.0" accepts any release. Otherwise version
// and build must be equal and the installed service pack must be at least the entry's. For
// example, installed sp "2.0" passes an entry sp "1.0", while "10.0" sorts before "9.0" as text.
bool version_accepts(const OperatingSystem& entry, const OperatingSystem& installed) {
    const std::string entry_version = entry.major_version + "." + entry.minor_version;
    const std::string entry_sp = entry.sp_major_version + "." + entry.sp_minor_version;
    const std::string installed_version = installed.major_version + "." + installed.minor_version;
    const std::string installed_sp = installed.sp_major_version + "." + installed.sp_minor_version;
    // Service packs compare as text: that is how packages have always been matched.
    const bool same_release = entry_version == installed_version &&
                              entry.build_number == installed.build_number &&
                              installed_sp >= entry_sp;
    return same_release || (entry_version == "0.0" && entry_sp == "0.0");
}

// Every entry is checked, in order, by architecture, then vendor, then version; the accepted ones
// keep the package's order.
std::vector<OperatingSystem> get_valid_os(const std::vector<OperatingSystem>& supported,
                                          const OperatingSystem& installed) {
    log_debug("get_valid_os() - begin");
    std::vector<OperatingSystem> valid;
    for (const OperatingSystem& entry : supported) {
        if (!architecture_accepts(entry, installed)) {
            log_debug("get_valid_os() - Os arch check failed");
            continue;
        }
        if (entry.os_vendor != installed.os_vendor) {
            log_debug("get_valid_os() - Os vendor check failed");
            continue;
        }
        if (version_accepts(entry, installed)) valid.push_back(entry);
    }
    log_debug("get_valid_os() - end");
    return valid;
}

// The inventory must be loaded even when the package lists no operating system. Only the first
// installed operating system is compared. os_valid is written here only on failure; success shows
// as a non-empty valid_operating_systems.
bool check_operating_system(ActionContext& context) {
    if (context.inventory == SVMInventory{})
        return fail_with({"inventory info not available", "os Validation Failed"});
    if (context.package == SoftwareComponent{})
        return fail_with({"Package.xml info not available", "os Validation Failed"});
    if (context.package.supported_operating_systems.empty()) {
        log_debug("OS info not available in package xml");
        return true;
    }
    if (context.inventory.operating_system.empty())
        return fail_with({"OS info not available in inv xml", "os Validation Failed"});
    std::vector<OperatingSystem> valid = get_valid_os(context.package.supported_operating_systems,
                                                      context.inventory.operating_system.front());
    if (valid.empty()) {
        context.os_valid = false;
        return fail_with({"os Validation Failed"});
    }
    log_debug("OS Validation Successfull");
    context.valid_operating_systems = std::move(valid);
    return true;
}

// The exact comparison comes first, so case folding runs only for differing texts; "10de" matches
// "10DE".
bool same_upper(const std::string& a, const std::string& b) {
    return a == b || unicode_upper(a) == unicode_upper(b);
}

// The PCI entries are tried in order, each field by field (device, vendor, subdevice, subvendor).
// The first entry whose four fields all match wins; an empty pci_info never matches.
bool pci_matches(const SupportedDevice& package, const InventoryDevice& device) {
    for (const PCIInfo& entry : package.pci_info) {
        if (!same_upper(entry.device_id, device.device_id)) {
            log_debug("PCI Device Id mismatched");
        } else if (!same_upper(entry.vendor_id, device.vendor_id)) {
            log_debug("PCI Vendor Id mismatched");
        } else if (!same_upper(entry.subdevice_id, device.subdevice_id)) {
            log_debug("PCI sub Device Id mismatched");
        } else if (!same_upper(entry.subvendor_id, device.subvendor_id)) {
            log_debug("PCI sub vendor Id mismatched");
        } else {
            log_debug("PCI Info validation successful");
            return true;
        }
    }
    return false;
}

// Three fallbacks in order: PCI match, then component IDs when both are non-zero, then unique
// identifiers. When both component IDs are set they decide alone. For example, package 5 against
// device 0 skips the component test and compares the identifiers, where an empty package
// identifier never matches.
bool device_matches(const SupportedDevice& package, const InventoryDevice& device) {
    if (pci_matches(package, device)) return true;
    if (package.component_id != 0 && device.component_id != 0) {
        log_debug("pkg compId " + std::to_string(package.component_id) + ", inv compid " +
                  std::to_string(device.component_id));
        if (package.component_id == device.component_id) {
            log_debug("component validation successful");
            return true;
        }
        log_debug("component Id mismatched");
        return false;
    }
    log_debug("pkg unique Identifier " + package.unique_identifiers + ", inv unique Identifier " +
              device.unique_identifier);
    if (package.unique_identifiers.empty()) {
        log_debug("unique identifier empty");
        return false;
    }
    if (package.unique_identifiers != device.unique_identifier) {
        log_debug("unique identifier mismatched");
        return false;
    }
    log_debug("unique Identifier validation successful");
    return true;
}

// Each remaining inventory device pairs with the first package device that matches it, and one
// package device may pair with several inventory devices. One pair is enough to pass.
bool check_devices(ActionContext& context) {
    if (context.inventory == SVMInventory{}) return fail_with({"inventory info not available"});
    if (context.package == SoftwareComponent{})
        return fail_with({"Package.xml info not available"});
    std::vector<DevicePair> pairs;
    for (const InventoryDevice& device : context.inventory.devices) {
        for (const SupportedDevice& package : context.package.supported_devices) {
            if (!device_matches(package, device)) continue;
            pairs.push_back(DevicePair{package, device});
            break;
        }
    }
    if (pairs.empty()) return fail_with({"Device Validation unSuccessfull"});
    log_debug("Device Validation Successfull");
    context.validated_devices = std::move(pairs);
    return true;
}

// The written file is read back from disk, so the support log shows exactly what landed there.
// When reading it fails, the opened flag chooses between the read and the open wording.
ValidationOutcome finish(const ActionContext& context,
                         const std::vector<InventoryDevice>& all_devices, uint8_t code) {
    ValidationTexts texts = create_validation_xml(context, all_devices);
    DocumentFile written = read_document_file(kValidationXml);
    if (written.bytes) {
        log_support(*written.bytes, true);
    } else {
        log_debug(std::string("Failed to read validation.xml ") +
                  read_failure_text(written.opened ? ReadFailure::Read : ReadFailure::Open,
                                    written.error));
    }
    if (!texts.support_text.empty()) log_support(texts.support_text, true);
    return ValidationOutcome{code, std::move(texts.user_message)};
}

}  // namespace

ValidationOutcome validate_package(ActionContext& context) {
    log_debug("package validation started");
    load_documents(context);
    // The dependencies of a selected device may sit on devices the selection leaves out.
    const std::vector<InventoryDevice> all_devices = context.inventory.devices;
    filter_fqdd_devices(context);
    // The code stays QUALIFICATION_FAILED when any check fails; the && chain also leaves the
    // context fields of later checks untouched.
    uint8_t code = QUALIFICATION_FAILED;
    if (check_system(context) && check_operating_system(context) && check_devices(context)) {
        code = device_check(context.package.supported_devices, context.inventory, all_devices,
                            context.smbios.system_id);
    }
    // finish runs on every path, so validation.xml is written after a failure too.
    return finish(context, all_devices, code);
}

}  // namespace kp
