/*
 * Provides fixed inventory and update-result documents, and builds SMBIOS inventory XML from an
 * SmbiosIdentity. The two constant documents are returned as fresh copies, while
 * smbios_inventory_xml writes one attribute for each non-empty identity field and escapes each
 * value through escaped.
 */
#include "inventory_documents.h"

#include <string_view>
#include <utility>

namespace kp::test {
namespace {

// Values use several forms: hex ids with and without 0x, signed message ids, TRUE and true, an
// escaped ampersand, an empty Display, an Application without a type, a Controller element and an
// XML comment.
constexpr std::string_view kInventory =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<SVMInventory lang="en" schemaVersion="1.0" timeStamp="2024-06-03T10:20:30" )"
    R"(inventoryCollectorVersion="3.1" inventoryCollectorName="nic-inventory">
  <!-- written by the payload's plug-in -->
  <System systemID="0B1C" display="Server 760" systemIDType="BIOS" serviceTag="ABC1234" )"
    R"(name="srv760" context="host"/>
  <OperatingSystem osCode="RHEL9" osVendor="RH" osArch="x64" osType="LIN" majorVersion="9" )"
    R"(minorVersion="4" spMajorVersion="1" spMinorVersion="2" buildNumber="3" revisionNumber="4" )"
    R"(preinstallationEnvironment="false" suiteMask="+12"/>
  <Device bus="59" device="0" function="1" componentID="104334" display="Adapter One" )"
    R"(vendorID="8086" deviceID="0x1572" subDeviceID="6" subVendorID="1af4" acpiID="ACPI0001" )"
    R"(pnpID="PNP0A08" pnpProductID="PP-1" uniqueIdentifier="uid-1" componentInstance="-2" )"
    R"(FQDD="NIC.Slot.1-1" enum="3" context="slot-1" componentCategory="network">
    <Display lang="en">Adapter One, port 1</Display>
    <Display lang="fr"/>
    <Application componentType="FRMW" version="22.5.5" display="Adapter One firmware" )"
    R"(subComponentID="sub-1" impactsTPMmeasurements="true" context="app-1"/>
    <Application version="22.5.6"/>
  </Device>
  <Device componentID="42" vendorID="0x8086" deviceID="0x10fb">
    <Application componentType="FRMW" version="4.1" impactsTPMmeasurements="TRUE"/>
  </Device>
  <Controller id="ignored"/>
  <SPStatus result="true">
    <Message id="12">Inventory collected</Message>
    <Message id="-3">Disk &amp; fan</Message>
  </SPStatus>
</SVMInventory>
)";

// Two devices: one succeeds with ids in the opposite hex forms from the inventory, and one fails
// with message id "+7"; RebootRequired is 1.
constexpr std::string_view kUpdateResult = R"(<?xml version="1.0" encoding="UTF-8"?>
<SVMExecution lang="en">
  <Device vendorID="8086" deviceID="1572" subDeviceID="0x0006" subVendorID="0x1af4" )"
                                           R"(display="Adapter One" componentID="104334" enum="3">
    <Application componentType="FRMW" version="22.5.6" display="Adapter One firmware">
      <SPStatus result="true">
        <Message id="0">Update successful</Message>
      </SPStatus>
      <Package version="22.5.7"/>
    </Application>
  </Device>
  <Device vendorID="0x8086" deviceID="10fb" display="Adapter Two" componentID="42">
    <Application componentType="FRMW" version="4.1" display="Adapter Two firmware">
      <SPStatus result="false">
        <Message id="+7">Disk &amp; fan busy</Message>
      </SPStatus>
      <Package version="4.2"/>
    </Application>
  </Device>
  <SPStatus result="true">
    <Message id="1">Update completed</Message>
  </SPStatus>
  <RebootRequired>1</RebootRequired>
</SVMExecution>
)";

// Escapes only &, < and ", which covers values inside double-quoted attributes; the sample product
// name Server 760 "XL" & more becomes Server 760 &quot;XL&quot; &amp; more.
std::string escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string sample_inventory_xml() {
    return std::string(kInventory);
}

std::string sample_update_result_xml() {
    return std::string(kUpdateResult);
}

SmbiosIdentity sample_smbios_identity() {
    // The product name holds a quote and an ampersand, so this identity tests escaping.
    return {"2.19.1", "0x0B1C", "ABC1234", "Server 760 \"XL\" & more", "Vesk Inc.", "OEM-1"};
}

std::string smbios_inventory_xml(const SmbiosIdentity& identity) {
    // Sets the order in which attributes appear; the pointers refer to identity's strings and are
    // used only inside this call.
    const std::pair<std::string_view, const std::string*> attributes[] = {
        {"BiosVersion", &identity.bios_version}, {"SystemId", &identity.system_id},
        {"ServiceTag", &identity.service_tag},   {"ProductName", &identity.product_name},
        {"VendorName", &identity.vendor_name},   {"OEMName", &identity.oem_name},
    };
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?><SMBIOSInventory)";
    for (const auto& [name, value] : attributes) {
        // An empty value leaves out the whole attribute, not just its value.
        if (value->empty()) continue;
        text += ' ';
        text += name;
        // Puts a space after '=', and the root ends with " ></SMBIOSInventory>", so a SystemId of
        // 0x0A1B alone gives <SMBIOSInventory SystemId= "0x0A1B" ></SMBIOSInventory>.
        text += "= \"" + escaped(*value) + '"';
    }
    return text + " ></SMBIOSInventory>\n";
}

std::string sample_smbios_inventory_xml() {
    return smbios_inventory_xml(sample_smbios_identity());
}

}  // namespace kp::test
