// The record the reader must build from testsupport's sample_package_xml(), field by field.
#pragma once

#include <string>

#include "software_component.h"

namespace kp::test {

// Builds a Display from a language code and its text, moving both strings in; every Display in the
// fixture goes through here, so the order lang, then cdata, is fixed in one place.
inline Display display(std::string lang, std::string cdata) {
    return Display{std::move(lang), std::move(cdata)};
}

// A dependency's brand with each text derived from kind; for kind "Dependency" the display reads
// "Dependency brand", the one model reads "Dependency model" with system id "0A2B", and the last
// two fields are "Dependency-key" and "PX".
inline Brand dep_brand(const std::string& kind) {
    return Brand{{display("en", kind + " brand")},
                 {BrandModel{{display("en", kind + " model")}, "0A2B"}},
                 kind + "-key",
                 "PX"};
}

inline OperatingSystem dependency_os(const std::string& kind) {
    // Aggregate initialization fills members in declaration order: the display list first, then
    // ten strings, a flag, and suite_mask last, the only number. Reordering OperatingSystem's
    // members would move these values silently.
    OperatingSystem os{{display("en", kind + " os")},
                       "LIN",
                       "Vendor",
                       "x64",
                       "Linux",
                       "9",
                       "2",
                       "0",
                       "1",
                       "100",
                       "5",
                       false,
                       3};
    return os;
}

inline OperatingSystem dependency_dep_os(const std::string& kind) {
    // Only five fields are set and the rest keep their empty defaults, so the reader must leave
    // every other field of this system as an empty string, false or 0.
    OperatingSystem os;
    os.display = {display("en", kind + " dep os")};
    os.os_code = "ESX";
    os.major_version = "8";
    os.preinstallation_environment = true;
    os.suite_mask = 7;
    return os;
}

// Both dependency kinds carry the same fields; this fills either.
template <class Dep>
Dep expected_dependency(const std::string& kind) {
    Dep dep;
    dep.component_type = "DRVR";
    dep.component_id = 42;
    // The texts carry kind, so the first device's Dependency and SoftDependency differ and a
    // mix-up between the two lists fails equality.
    dep.unique_identifiers = kind + "-uid";
    dep.version = "4.1";
    dep.prerequisite = kind + "-pre";
    dep.path = "drivers/" + kind + ".BIN";
    dep.release_id = kind + "-rel";
    dep.context = kind + "-ctx";
    dep.reboot_to_continue = true;
    dep.display = {display("en", kind + " display")};
    dep.pci_info = {PCIInfo{"0x10FB", "0x8086", "", ""}};
    dep.dep_pci_info = {PCIInfo{"0x15", "", "", "0x1028"}};
    dep.pnp_info = PnPInfo{kind + "-pnp", kind + "-acpi", kind + "-product"};
    dep.pci_info_present = true;
    dep.operating_systems = {dependency_os(kind)};
    dep.dep_operating_systems = {dependency_dep_os(kind)};
    dep.dep_brand = dep_brand(kind);
    return dep;
}

// Sets all twelve fields that the default-equality test lists for SupportedDevice, so a reader
// that drops any device attribute or child list breaks equality.
inline SupportedDevice expected_first_device() {
    SupportedDevice d;
    d.pci_info = {PCIInfo{"0x1572", "0x8086", "0x06", "0x1AF4"}};
    d.pnp_info = PnPInfo{"PNP0A08", "ACPI0001", "PP-1"};
    d.display = {display("en", "Adapter One")};
    d.pci_info_present = true;
    d.dependencies = {expected_dependency<Dependency>("Dependency")};
    d.soft_dependencies = {expected_dependency<SoftDependency>("SoftDependency")};
    d.applicability = {Applicability{"20.0", "22.5"}};
    // The sixth value, 4294967295, is the largest 32-bit unsigned number; the reader test refuses
    // 4294967296 in rollbackTimeout, so this sits at the upper edge of that field.
    d.rollback_information = RollbackInformation{"rb-1",      "MAS022", "fw-id", "1.2",  "fmp-1",
                                                 4294967295u, true,     "fs-1",  "alt-1"};
    d.payload_image = PayloadImage{"FRMW", "img-1", "22.5.8", "*.bin", true};
    d.component_id = 104334;
    d.unique_identifiers = "uid-1";
    d.embedded = true;
    return d;
}

inline SupportedDevice expected_second_device() {
    // Only display, id and uid are set, so this Device must read back as an otherwise default
    // record with no PCIInfo, dependencies or payload.
    SupportedDevice d;
    d.display = {display("en", "Adapter Two")};
    d.component_id = 42;
    d.unique_identifiers = "uid-2";
    return d;
}

inline void fill_expected_root(SoftwareComponent& c) {
    c.schema_version = "2.4";
    c.release_id = "R7K2P";
    c.release_date = "June 03, 2024";
    c.vendor_version = "22.5.7";
    c.vesk_version = "22.5.7-A00";
    c.package_type = "LWXP";
    c.xml_gen_version = "3.0.1";
    c.path = "FOLDER01/Network_Firmware_R7K2P_LN64_22.5.7_A00.BIN";
    c.package_id = "PKG-9";
    c.date_time = "2024-06-03T10:20:30+00:00";
    c.hash_md5 = "0123456789abcdef0123456789abcdef";
    // 4294967296 is one past the 32-bit range, so size needs a 64-bit field; the reader test
    // accepts 18446744073709551615 and refuses one more.
    c.size = 4294967296u;
    c.identifier = "a1b2c3d4-0000-4000-8000-000000000001";
    c.predecessor_id = "Q6J1N";
    c.reboot_required = true;
    c.container_power_cycle_required = false;
    c.sign_file = "pkg.sign";
    c.supports_selective_update = true;
    c.disable_supported_system_display = true;
    c.hash = "c0ffee";
    c.hash_algorithm = "SHA256";
    c.reboot_context = "after-update";
    c.container_power_cycle_context = "never";
}

inline void fill_expected_texts(SoftwareComponent& c) {
    // name holds two Displays in document order, en then fr; name_text equals the fr text, the
    // last one, and swapping the two counts as a change in the equality test.
    c.name = {display("en", "Network Firmware"), display("fr", "Micrologiciel r\xC3\xA9seau")};
    c.name_text = "Micrologiciel r\xC3\xA9seau";
    c.component_type_display = {display("en", "Firmware")};
    c.component_type = "FRMW";
    c.description = {display("en", "Adapter firmware \xF0\x9F\x98\x80")};
    c.description_text = "Adapter firmware \xF0\x9F\x98\x80";
    c.lu_category_display = {display("en", "Network LU")};
    c.lu_category = "Network";
    c.category_display = {display("en", "Network adapters")};
    c.category = "NI";
    c.install_instruction_display = {display("en", "Run the package")};
    c.install_file_name = "setup.sh";
    c.install_type_code = "SH";
    c.revision_history = {display("en", "First release")};
    c.important_info = InfoLink{{display("en", "Read this")}, "https://example.com/important"};
    c.external_additional_info = InfoLink{{display("en", "More")}, "https://example.com/more"};
}

// Builds the whole expected record; the two fill helpers set disjoint fields, so their place in
// the sequence does not change the result.
inline SoftwareComponent expected_sample_component() {
    SoftwareComponent c;
    c.is_populated = true;
    fill_expected_texts(c);
    c.supported_devices = {expected_first_device(), expected_second_device()};
    c.supported_systems.display = true;
    c.supported_systems.brands = {Brand{{display("en", "Server line")},
                                        {BrandModel{{display("en", "Model 760")}, "0B1C"}},
                                        "3",
                                        "SRV"}};
    // Ends in 4294967295, the largest value suite_mask takes; setting it to 0 is the "32-bit
    // number" change in the equality test.
    c.supported_operating_systems = {OperatingSystem{{display("en", "Linux 9")},
                                                     "RHEL9",
                                                     "RH",
                                                     "x64",
                                                     "LIN",
                                                     "9",
                                                     "4",
                                                     "1",
                                                     "2",
                                                     "3",
                                                     "4",
                                                     true,
                                                     4294967295u}};
    // Only os_code and major_version are expected for the unsupported system, since a Display
    // below an unsupported OS is not read.
    OperatingSystem unsupported;
    unsupported.os_code = "WIN";
    unsupported.major_version = "10";
    c.unsupported_operating_systems = {unsupported};
    // Nested records fill by position: FMPUpdate{false, true} makes the second flag,
    // update.rollback, true, which the equality test flips.
    c.fmp_wrapper = FMPWrapperInformation{FMPInventory{true, "fmp-src"},
                                          FMPUpdate{false, true},
                                          "fmp-w",
                                          "Wrapper",
                                          "fmp/wrap.efi",
                                          "wrap.efi",
                                          true,
                                          "VC",
                                          "T"};
    c.has_activation_rules = true;
    fill_expected_root(c);
    return c;
}

}  // namespace kp::test
