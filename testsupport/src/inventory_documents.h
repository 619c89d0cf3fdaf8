// Inventory, update-result and smbios_inv.xml fixtures, built in code so a test shows what it
// feeds the readers. They describe the machine the sample package description
// (package_documents.h) is meant for: its first two devices, its system and its operating
// system.
#pragma once

#include <string>

namespace kp::test {

// An SVMInventory in UTF-8 that reaches every element path the inventory reader acts on: the
// root's five attributes, a System, an OperatingSystem, two devices (the first with every
// attribute, two Display children and two Application elements, the second with hexadecimal
// identifiers written with "0x"), an element the reader does not know, a comment and an
// SPStatus with two messages, one of them holding "&amp;".
std::string sample_inventory_xml();

// An SVMExecution in UTF-8 that reaches every element path the update-result reader acts on:
// two devices (each with an Application, its SPStatus with one message, and a Package), a
// document-level SPStatus with one message, and RebootRequired "1". The first device's
// componentID is out of the signed 16-bit range.
std::string sample_update_result_xml();

// The values of smbios_inv.xml, in the order its writer asks for them.
struct SmbiosIdentity {
    std::string bios_version;
    std::string system_id;
    std::string service_tag;
    std::string product_name;
    std::string vendor_name;
    std::string oem_name;
};

// Every value set; the product name holds "&" and a double quote.
SmbiosIdentity sample_smbios_identity();

// smbios_inv.xml laid out as the SMBIOS writer writes it: one line, the declaration, the root
// start tag with each non-empty value as `Name= "value"` (escaped), " >", the end tag, a line
// feed.
std::string smbios_inventory_xml(const SmbiosIdentity& identity);
std::string sample_smbios_inventory_xml();

}  // namespace kp::test
