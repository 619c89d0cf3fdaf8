/*
 * Decides whether the dependencies a package declares for its devices hold on this system,
 * returning 0, 4 or 13. device_check finds each package device in the inventory, then runs every
 * soft and hard dependency of it through evaluate_dependency. That function checks the system id
 * against the dependency's models, then the installed operating system, and finally looks for a
 * dependent device whose version is not older than the required one. version_compare splits
 * versions on '.', '_' and '-' and pads the shorter one with "0" parts. Each step logs through
 * log_debug; only the returned code carries the outcome.
 */
#include "dependency_check.h"

#include <charconv>
#include <string>
#include <system_error>

#include "logger.h"
#include "text_case.h"

namespace kp {
namespace {

// Appended to the shorter version until both have as many parts, so "1" against "1.0" compares as
// "1.0" against "1.0".
constexpr std::string_view kFillerPart = "0";

bool is_separator(char c) {
    return c == '.' || c == '_' || c == '-';
}

// Decimal value of a numeric part; 0 when it does not parse as a signed 64-bit number (empty,
// digits of another script, out of range).
int64_t part_value(std::string_view part) {
    // An unparsed value is 0, so a part that does not fit 64 bits compares equal to "0" and to any
    // other such part.
    int64_t value = 0;
    const char* end = part.data() + part.size();
    auto [stop, error] = std::from_chars(part.data(), end, value);
    if (part.empty() || error != std::errc{} || stop != end) return 0;
    return value;
}

// -1, 0 or 1 as `a` sorts before, with or after `b`.
template <class T>
int order_of(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Only a to f are raised, so the system id comparison ignores case for hex letters alone: "0a1b"
// matches "0A1B", but "x" does not match "X".
char upper_hex(char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
}

// An id matches when it is equal as bytes or after unicode_upper of both, so the dependency PCI
// check ignores case while find_package_device, through same_pci_exact, does not.
bool same_upper(const std::string& a, const std::string& b) {
    return a == b || unicode_upper(a) == unicode_upper(b);
}

bool same_pci_upper(const PCIInfo& entry, const InventoryDevice& device) {
    return same_upper(entry.device_id, device.device_id) &&
           same_upper(entry.vendor_id, device.vendor_id) &&
           same_upper(entry.subdevice_id, device.subdevice_id) &&
           same_upper(entry.subvendor_id, device.subvendor_id);
}

bool same_pci_exact(const PCIInfo& entry, const InventoryDevice& device) {
    return entry.device_id == device.device_id && entry.vendor_id == device.vendor_id &&
           entry.subdevice_id == device.subdevice_id && entry.subvendor_id == device.subvendor_id;
}

// The log texts of the two kinds of dependency; the hard ones differ in more than a word.
struct Wording {
    // Selects the hard-only log line when a device's component id does not match.
    bool hard;
    std::string_view start;
    std::string_view error;
    std::string_view pci_found;
    std::string_view version_failed;
    std::string_view version_passed;
    std::string_view met;
};

constexpr Wording kSoftWording{false,
                               "Soft dependency check",
                               "soft Device dependency check Error",
                               "Dependent PCIInfo check successfull ",
                               "vesrion compare is unsuccessfull",
                               "vesrion compare is successfull",
                               "soft Device dependency check successfull"};
constexpr Wording kHardWording{true,
                               "Hard dependency check",
                               "Hard Device dependency check Error",
                               "Dependent PCIInfo device check successfull ",
                               " Version compare is unsuccessfull ",
                               "  Version compare is successfull",
                               "hard Device dependency check successfull"};

// True when `device` is the one the dependency names.
template <class Dep>
bool is_dependent_device(const Dep& dep, const InventoryDevice& device, const Wording& words) {
    // A device with component id 0 is recognised by its PCI ids when the dependency carries any,
    // against either of its two PCI lists. A device with id 0 and a dependency without PCI info
    // falls through to the component id comparison below.
    if (device.component_id == 0 && dep.pci_info_present) {
        if (!dep_pciinfo_check(dep.pci_info, device) &&
            !dep_pciinfo_check(dep.dep_pci_info, device))
            return false;
        log_debug(words.pci_found);
        return true;
    }
    if (device.component_id != dep.component_id) {
        if (words.hard) log_debug(" Dependent device check unsuccessfull");
        return false;
    }
    log_debug(" Dependent device check successfull");
    return true;
}

template <class Dep>
bool os_condition_holds(const Dep& dep, const SVMInventory& inventory) {
    // A dependency with no operating system in either list holds on any system.
    if (dep.operating_systems.empty() && dep.dep_operating_systems.empty()) {
        log_debug(
            "No OS node present under Dependency, hence considering this dependency on the "
            "current OS");
        return true;
    }
    // An inventory that names no operating system cannot satisfy a condition on one.
    if (inventory.operating_system.empty()) return false;
    // Only the inventory's first operating system is checked, and a list entry must equal it in
    // all seven fields.
    const OperatingSystem& installed = inventory.operating_system.front();
    return check_os_dependency(dep.operating_systems, installed) ||
           check_os_dependency(dep.dep_operating_systems, installed);
}

// True when the dependency is met.
template <class Dep>
bool evaluate_dependency(const Dep& dep, const SVMInventory& inventory, std::string_view system_id,
                         const Wording& words) {
    log_debug(words.start);
    // The checks run in the order platform, operating system, device. The first one that fails
    // ends the evaluation, logging its own reason before the common error text.
    if (!match_system_id(dep.dep_brand.models, system_id)) {
        log_debug("Platform check failed");
        log_debug(words.error);
        return false;
    }
    if (!os_condition_holds(dep, inventory)) {
        log_debug("Os check failed");
        log_debug(words.error);
        return false;
    }
    // The first dependent device that is new enough meets the dependency, and a dependent device
    // that is too old does not end the search. With matching devices at 1.0 and 3.0 and a required
    // 2.0, the dependency is met.
    for (const InventoryDevice& device : inventory.devices) {
        if (!is_dependent_device(dep, device, words)) continue;
        // Greater than zero means the device's version sorts before the required one; identical
        // text, or versions equal part by part such as "2" and "2.0", pass.
        if (version_compare(device.application.version, dep.version) > 0) {
            log_debug(words.version_failed);
            continue;
        }
        log_debug(words.version_passed);
        log_debug(words.met);
        return true;
    }
    log_debug(words.error);
    return false;
}

// The inventory device a package device stands for in the dependency check.
const InventoryDevice* find_package_device(const SupportedDevice& device,
                                           const SVMInventory& inventory) {
    // A candidate with a non-zero component id matches by component id unless the package device
    // carries PCI info. A candidate with id 0, or any candidate when the package device carries
    // PCI info, matches when one of the device's PCI entries equals it exactly.
    for (const InventoryDevice& candidate : inventory.devices) {
        if (candidate.component_id != 0 && !device.pci_info_present &&
            candidate.component_id == device.component_id)
            return &candidate;
        if (candidate.component_id == 0 || device.pci_info_present) {
            for (const PCIInfo& entry : device.pci_info) {
                if (same_pci_exact(entry, candidate)) return &candidate;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Empty parts are kept between separators and before a leading one (".1" gives "" and "1"), but a
// trailing separator adds none: "1.2." gives "1" and "2".
std::vector<std::string_view> split_version(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if (!is_separator(text[at])) continue;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

void pad_version(std::vector<std::string_view>& parts) {
    parts.push_back(kFillerPart);
}

bool is_numeric_part(std::string_view part) {
    return is_all_numeric(part);
}

// Returns 1 when `new_version` sorts after `current`, -1 otherwise, and 0 only for identical
// texts. For example, "1.2" against "1.10" compares 1 with 1, then 2 with 10 as numbers, and
// returns 1; compared as text, "10" would have sorted first.
int8_t version_compare(std::string_view current, std::string_view new_version) {
    if (current == new_version) {
        log_debug("version_compare() - Same Version. currrent version:" + std::string(current) +
                  ", new version:" + std::string(new_version));
        log_debug("version_compare() - End");
        return 0;
    }
    std::vector<std::string_view> a = split_version(current);
    std::vector<std::string_view> b = split_version(new_version);
    while (a.size() < b.size()) pad_version(a);
    while (b.size() < a.size()) pad_version(b);
    // A part compares by value only when both sides are numeric. "1.a" against "1.10" compares "a"
    // with "10" as text; '1' sorts before 'a', so the result is -1.
    for (size_t k = 0; k < a.size(); ++k) {
        const int order = is_numeric_part(a[k]) && is_numeric_part(b[k])
                              ? order_of(part_value(a[k]), part_value(b[k]))
                              : order_of(a[k], b[k]);  // unsigned bytes, shorter prefix first
        if (order < 0) return 1;
        if (order > 0) return -1;
    }
    // Versions that are equal part by part but differ as text, such as "1.0" and "1" or "1-0" and
    // "1.0", return -1, not 0, so evaluate_dependency treats them as met.
    return -1;
}

std::string_view strip_system_id_prefix(std::string_view system_id) {
    // Only a lowercase "0x" is removed, and only from the system's id, not from the models' ids.
    if (system_id.starts_with("0x")) system_id.remove_prefix(2);
    return system_id;
}

bool system_id_matches(std::string_view model_system_id, std::string_view system_id) {
    // Ids of different lengths never match, so "0A1B" and "A1B" differ.
    if (model_system_id.size() != system_id.size()) return false;
    for (size_t i = 0; i < system_id.size(); ++i) {
        if (upper_hex(model_system_id[i]) != upper_hex(system_id[i])) return false;
    }
    return true;
}

bool match_system_id(const std::vector<BrandModel>& models, std::string_view system_id) {
    // A dependency that names no model holds on every platform.
    if (models.empty()) return true;
    const std::string_view id = strip_system_id_prefix(system_id);
    for (const BrandModel& model : models) {
        if (system_id_matches(model.system_id, id)) return true;
    }
    return false;
}

bool check_os_dependency(const std::vector<OperatingSystem>& list,
                         const OperatingSystem& installed) {
    log_debug("OS check started: ");
    for (const OperatingSystem& entry : list) {
        if (entry.major_version == installed.major_version &&
            entry.minor_version == installed.minor_version &&
            entry.sp_major_version == installed.sp_major_version &&
            entry.sp_minor_version == installed.sp_minor_version &&
            entry.os_vendor == installed.os_vendor && entry.os_arch == installed.os_arch &&
            entry.build_number == installed.build_number)
            return true;
    }
    return false;
}

bool dep_pciinfo_check(const std::vector<PCIInfo>& list, const InventoryDevice& device) {
    log_debug("dep_pciinfo_check");
    for (const PCIInfo& entry : list) {
        if (same_pci_upper(entry, device)) return true;
    }
    return false;
}

uint8_t device_check(const std::vector<SupportedDevice>& devices, const SVMInventory& inventory,
                     const std::vector<InventoryDevice>& dependency_devices,
                     std::string_view system_id) {
    // Dependencies are evaluated against a copy of the inventory whose devices are
    // `dependency_devices` but whose operating system list is kept. The package devices themselves
    // are looked up in `inventory`.
    SVMInventory dependencies = inventory;
    dependencies.devices = dependency_devices;
    uint8_t soft_result = 0;
    uint8_t hard_result = 0;
    bool device_missing = false;
    bool any_met = false;
    for (const SupportedDevice& device : devices) {
        if (device.dependencies.empty() && device.soft_dependencies.empty()) {
            log_debug("No Dependency available ");
            continue;
        }
        log_debug("device_check started ");
        // A package device not found in the inventory has its dependencies left unevaluated and is
        // recorded only in the log line below.
        if (find_package_device(device, inventory) == nullptr) {
            log_debug("Device check Failed");
            device_missing = true;
            continue;
        }
        for (const SoftDependency& dep : device.soft_dependencies) {
            const bool met = evaluate_dependency(dep, dependencies, system_id, kSoftWording);
            // One unmet dependency sets the result for good; later met ones do not clear it.
            if (!met) soft_result = 13;
            any_met = any_met || met;
        }
        for (const Dependency& dep : device.dependencies) {
            const bool met = evaluate_dependency(dep, dependencies, system_id, kHardWording);
            if (!met) hard_result = 4;
            any_met = any_met || met;
        }
    }
    log_debug("final ret_val " + std::to_string(device_missing ? 1 : 0) + ", hard_dep_result " +
              std::to_string(hard_result) + ", soft_dependeny_result " +
              std::to_string(soft_result));
    // Any unmet hard dependency decides the code, 4, over unmet soft ones, 13. With none unmet, or
    // no device carrying dependencies, the code is 0.
    const uint8_t code = hard_result == 4 ? 4 : (soft_result == 13 ? 13 : 0);
    log_debug("final ret_val " + std::to_string(code));
    // any_met governs only this log line.
    if (any_met) log_debug("dependency check done");
    return code;
}

}  // namespace kp
