/*
 * Builds package.xml, inventory and update-result documents as text by joining strings from the
 * plain spec structs, with one small helper per element kind. package_xml writes the devices (each
 * with its dependencies), then the brands, then the operating systems. inventory_xml and
 * update_result_xml follow the same pattern and end with an SPStatus from status(). Every
 * attribute goes through attribute(), so an empty value drops the attribute and a non-empty one is
 * escaped. Message text is escaped separately, while Display text goes into CDATA as it is; no
 * state is shared between calls.
 */
#include "machine_documents.h"

#include <string_view>
#include <utility>

#include "text.h"

namespace kp::test {
namespace {

// ` name="value"`, or nothing for an empty value.
std::string attribute(std::string_view name, std::string_view value) {
    // Leaving the attribute out, rather than writing name="", lets a spec omit any identifier by
    // keeping the default empty string; "0" is not empty and is written.
    if (value.empty()) return std::string();
    return " " + std::string(name) + "=\"" + escape_xml_attribute(value) + "\"";
}

// Display text is wrapped in CDATA without escaping, and lang is always "en".
std::string display(std::string_view indent, std::string_view text) {
    return std::string(indent) + "<Display lang=\"en\"><![CDATA[" + std::string(text) +
           "]]></Display>\n";
}

// Written in decimal through std::to_string, e.g. 4294967296 gives componentID="4294967296";
// to_string never yields an empty string, so a set id always appears, and nullopt leaves it out.
std::string id_attribute(const std::optional<uint64_t>& id) {
    return id ? attribute("componentID", std::to_string(*id)) : std::string();
}

// The order is fixed (deviceID, vendorID, subDeviceID, subVendorID), and each empty one is skipped
// on its own.
std::string pci_attributes(const PciIds& pci) {
    return attribute("deviceID", pci.device) + attribute("vendorID", pci.vendor) +
           attribute("subDeviceID", pci.subdevice) + attribute("subVendorID", pci.subvendor);
}

// Used at three depths: two spaces for the inventory, four for the package and eight inside a
// dependency.
std::string os_element(std::string_view indent, const OsEntry& os) {
    return std::string(indent) + "<OperatingSystem" + attribute("osVendor", os.vendor) +
           attribute("osArch", os.arch) + attribute("majorVersion", os.major) +
           attribute("minorVersion", os.minor) + attribute("spMajorVersion", os.sp_major) +
           attribute("spMinorVersion", os.sp_minor) + attribute("buildNumber", os.build) + "/>\n";
}

std::string dependency(const DependencySpec& dep) {
    // The same name opens and closes the element, so hard=false gives a matching SoftDependency
    // pair.
    const std::string name = dep.hard ? "Dependency" : "SoftDependency";
    std::string text = "      <" + name + attribute("componentType", dep.component_type) +
                       id_attribute(dep.component_id) + attribute("version", dep.version) +
                       attribute("path", dep.path) + ">\n";
    for (const PciIds& pci : dep.pci) text += "        <PCIInfo" + pci_attributes(pci) + "/>\n";
    for (const OsEntry& os : dep.operating_systems) text += os_element("        ", os);
    // An empty model list writes no DepBrand at all rather than an empty one.
    if (!dep.model_ids.empty()) {
        text += "        <DepBrand>\n";
        for (const std::string& id : dep.model_ids)
            text += "          <DepModel" + attribute("systemID", id) + "/>\n";
        text += "        </DepBrand>\n";
    }
    return text + "      </" + name + ">\n";
}

std::string device(const DeviceSpec& spec) {
    std::string text = "    <Device" + id_attribute(spec.component_id) +
                       attribute("uniqueIdentifiers", spec.unique_identifiers) + ">\n";
    // Only nullopt omits Display; an engaged empty string still writes an empty CDATA Display,
    // unlike empty attribute values.
    if (spec.display) text += display("      ", *spec.display);
    for (const PciIds& pci : spec.pci) text += "      <PCIInfo" + pci_attributes(pci) + "/>\n";
    for (const DependencySpec& dep : spec.dependencies) text += dependency(dep);
    return text + "    </Device>\n";
}

std::string brand(const BrandSpec& spec) {
    std::string text = "    <Brand>\n" + display("      ", spec.display);
    for (const ModelSpec& model : spec.models) {
        text += "      <Model" + attribute("systemID", model.system_id) + ">\n" +
                display("        ", model.display) + "      </Model>\n";
    }
    return text + "    </Brand>\n";
}

// Every Message gets id="0" and escaped text; with no messages the SPStatus is written empty on
// one line.
std::string status(bool result, const std::vector<std::string>& messages, std::string_view indent) {
    std::string text =
        std::string(indent) + "<SPStatus result=\"" + (result ? "true" : "false") + "\">";
    for (const std::string& message : messages)
        text += "<Message id=\"0\">" + escape_xml_text(message) + "</Message>";
    return text + "</SPStatus>\n";
}

}  // namespace

std::string package_xml(const PackageSpec& spec) {
    // The declaration says UTF-16 while the returned string holds the characters as written;
    // rebootRequired always appears because "true" and "false" are never empty.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent" +
                       attribute("vendorVersion", spec.vendor_version) +
                       attribute("rebootRequired", spec.reboot_required ? "true" : "false") +
                       ">\n  <ComponentType" + attribute("value", spec.component_type) + "/>\n";
    text += "  <SupportedDevices>\n";
    for (const DeviceSpec& d : spec.devices) text += device(d);
    text += "  </SupportedDevices>\n  <SupportedSystems>\n";
    for (const BrandSpec& b : spec.brands) text += brand(b);
    text += "  </SupportedSystems>\n  <SupportedOperatingSystems>\n";
    for (const OsEntry& os : spec.operating_systems) text += os_element("    ", os);
    return text + "  </SupportedOperatingSystems>\n</SoftwareComponent>\n";
}

std::string inventory_xml(const InventorySpec& spec) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SVMInventory lang=\"en\">\n";
    for (const OsEntry& os : spec.operating_systems) text += os_element("  ", os);
    for (const InventoryDeviceSpec& d : spec.devices) {
        // Inventory devices carry their PCI identifiers as attributes of Device itself, not as
        // PCIInfo children, and have exactly one self-closed Application.
        text += "  <Device" + attribute("componentID", d.component_id) +
                attribute("display", d.display) + pci_attributes(d.pci) +
                attribute("uniqueIdentifier", d.unique_identifier) + attribute("FQDD", d.fqdd) +
                ">\n    <Application" + attribute("componentType", d.component_type) +
                attribute("version", d.version) + attribute("display", d.application_display) +
                "/>\n  </Device>\n";
    }
    // The inventory's SPStatus always says true; only its messages come from the spec.
    return text + status(true, spec.messages, "  ") + "</SVMInventory>\n";
}

std::string update_result_xml(const UpdateResultSpec& spec) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SVMExecution lang=\"en\">\n";
    for (const ResultDeviceSpec& d : spec.devices) {
        text += "  <Device" + attribute("display", d.display) + ">\n    <Application" +
                attribute("version", d.version) + attribute("display", d.application_display) +
                ">\n" + status(d.result, d.messages, "      ") +
                "    </Application>\n  </Device>\n";
    }
    text += status(spec.result, spec.messages, "  ");
    // RebootRequired is written as "1" or "0", not as "true" or "false".
    text += std::string("  <RebootRequired>") + (spec.reboot_required ? "1" : "0") +
            "</RebootRequired>\n";
    return text + "</SVMExecution>\n";
}

}  // namespace kp::test
