// The package description, package.xml, as one plain value record.
//
// Default construction gives the all-empty record (empty texts and lists, numbers 0, flags
// false); validation compares a loaded description with it to tell that none was available.
// Equality compares every field in declared order, lists element by element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kp {

// A localised text: only the content of a CDATA section is kept, the last one when several.
struct Display {
    std::string lang;
    std::string cdata;
    bool operator==(const Display&) const = default;
};

// Each identifier in the form of normalize_hex_id, or empty when the attribute was absent.
struct PCIInfo {
    std::string device_id;
    std::string vendor_id;
    std::string subdevice_id;
    std::string subvendor_id;
    bool operator==(const PCIInfo&) const = default;
};

struct PnPInfo {
    std::string pnp_id;
    std::string acpi_id;
    std::string pnp_product_id;
    bool operator==(const PnPInfo&) const = default;
};

struct Applicability {
    std::string min_version;
    std::string max_version;
    bool operator==(const Applicability&) const = default;
};

struct RollbackInformation {
    std::string rollback_identifier;
    std::string rollback_volume;
    std::string fmp_wrapper_identifier;
    std::string fmp_wrapper_version;
    std::string fmp_identifier;
    uint32_t rollback_timeout = 0;
    bool impacts_tpm_measurements = false;
    std::string field_service;
    std::string alternate_rollback_identifier;
    bool operator==(const RollbackInformation&) const = default;
};

// One record per device: a later Image element overwrites it attribute by attribute.
struct PayloadImage {
    std::string type;
    std::string id;
    std::string version;
    std::string filename;  // may be a wildcard pattern
    bool skip = false;
    bool operator==(const PayloadImage&) const = default;
};

struct OperatingSystem {
    std::vector<Display> display;
    std::string os_code;
    std::string os_vendor;
    std::string os_arch;
    std::string os_type;
    std::string major_version;
    std::string minor_version;
    std::string sp_major_version;
    std::string sp_minor_version;
    std::string build_number;
    std::string revision_number;
    bool preinstallation_environment = false;
    uint32_t suite_mask = 0;
    bool operator==(const OperatingSystem&) const = default;
};

struct BrandModel {
    std::vector<Display> display;
    std::string system_id;
    bool operator==(const BrandModel&) const = default;
};

struct Brand {
    std::vector<Display> display;
    std::vector<BrandModel> models;  // Model children, or DepModel children below a DepBrand
    std::string key;
    std::string prefix;
    bool operator==(const Brand&) const = default;
};

struct Dependency {
    std::string component_type;
    uint64_t component_id = 0;
    std::string unique_identifiers;
    std::string version;
    std::string prerequisite;
    std::string path;
    std::string release_id;
    std::string context;
    bool reboot_to_continue = false;
    std::vector<Display> display;
    std::vector<PCIInfo> pci_info;
    std::vector<PCIInfo> dep_pci_info;
    PnPInfo pnp_info;
    bool pci_info_present = false;  // a PCIInfo or DepPCIInfo element was read
    std::vector<OperatingSystem> operating_systems;
    std::vector<OperatingSystem> dep_operating_systems;
    Brand dep_brand;
    bool operator==(const Dependency&) const = default;
};

// The fields of Dependency in an order of their own, which its equality follows; a type apart
// so that hard and soft dependencies never mix.
struct SoftDependency {
    std::vector<Display> display;
    std::vector<PCIInfo> pci_info;
    std::vector<PCIInfo> dep_pci_info;
    PnPInfo pnp_info;
    bool pci_info_present = false;
    Brand dep_brand;
    std::vector<OperatingSystem> operating_systems;
    std::vector<OperatingSystem> dep_operating_systems;
    std::string component_type;
    uint64_t component_id = 0;
    std::string unique_identifiers;
    std::string version;
    std::string prerequisite;
    std::string path;
    std::string release_id;
    std::string context;
    bool reboot_to_continue = false;
    bool operator==(const SoftDependency&) const = default;
};

struct SupportedDevice {
    std::vector<PCIInfo> pci_info;
    PnPInfo pnp_info;
    std::vector<Display> display;
    bool pci_info_present = false;
    std::vector<Dependency> dependencies;
    std::vector<SoftDependency> soft_dependencies;
    std::vector<Applicability> applicability;
    RollbackInformation rollback_information;
    PayloadImage payload_image;
    uint64_t component_id = 0;
    std::string unique_identifiers;
    bool embedded = false;
    bool operator==(const SupportedDevice&) const = default;
};

struct SupportedSystems {
    std::vector<Brand> brands;
    bool display = false;
    bool operator==(const SupportedSystems&) const = default;
};

// The shape of ImportantInfo and ExternalAdditionalInfo.
struct InfoLink {
    std::vector<Display> display;
    std::string url;
    bool operator==(const InfoLink&) const = default;
};

struct FMPInventory {
    bool supported = false;
    std::string source;
    bool operator==(const FMPInventory&) const = default;
};

struct FMPUpdate {
    bool supported = false;
    bool rollback = false;
    bool operator==(const FMPUpdate&) const = default;
};

// One record, however many FMPWrapperInformation elements there are.
struct FMPWrapperInformation {
    FMPInventory inventory;
    FMPUpdate update;
    std::string identifier;
    std::string name;
    std::string file_path_name;
    std::string driver_file_name;
    bool digital_signature = false;
    std::string vendor_code;
    std::string vendor_code_type;
    bool operator==(const FMPWrapperInformation&) const = default;
};

struct SoftwareComponent {
    bool is_populated = false;  // the reader read anything at all
    std::vector<Display> name;
    std::vector<Display> component_type_display;
    std::string component_type;
    std::string name_text;  // cdata of the latest Name/Display
    std::vector<Display> description;
    std::string description_text;  // cdata of the latest Description/Display
    std::vector<Display> lu_category_display;
    std::string lu_category;
    std::vector<Display> category_display;
    std::string category;
    std::vector<SupportedDevice> supported_devices;
    SupportedSystems supported_systems;
    std::vector<OperatingSystem> supported_operating_systems;
    std::vector<Display> install_instruction_display;
    std::string install_file_name;
    std::string install_type_code;
    std::vector<Display> revision_history;
    InfoLink important_info;
    std::vector<OperatingSystem> unsupported_operating_systems;
    InfoLink external_additional_info;
    FMPWrapperInformation fmp_wrapper;
    bool has_activation_rules = false;  // the rules themselves are read elsewhere
    std::string schema_version;
    std::string release_id;
    std::string release_date;
    std::string vendor_version;
    std::string vesk_version;
    std::string package_type;
    std::string xml_gen_version;
    std::string path;
    std::string package_id;
    std::string date_time;
    std::string hash_md5;
    uint64_t size = 0;
    std::string identifier;
    std::string predecessor_id;
    bool reboot_required = false;
    bool container_power_cycle_required = false;
    std::string sign_file;
    bool supports_selective_update = false;
    bool disable_supported_system_display = false;
    std::string hash;
    std::string hash_algorithm;
    std::string reboot_context;
    std::string container_power_cycle_context;
    bool operator==(const SoftwareComponent&) const = default;
};

}  // namespace kp
