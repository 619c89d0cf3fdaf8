// The plug-in's inventory document (SVMInventory) and the system identity file smbios_inv.xml,
// each read into one plain value record; the SPStatus records are shared with the update result.
//
// Every call builds its own parser and record; nothing is kept between calls.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "software_component.h"
#include "document_reading.h"
#include "xml_events.h"

namespace kp {

struct SPMessage {
    int16_t id = 0;
    std::string text;
    bool operator==(const SPMessage&) const = default;
};

struct SPStatus {
    bool result = false;
    std::vector<SPMessage> messages;
    bool operator==(const SPStatus&) const = default;
};

struct InventorySystem {
    std::vector<Display> display;  // never filled by the reader
    std::string system_id;
    std::string display_text;
    std::string system_id_type;
    std::string service_tag;
    std::string name;
    std::string context;
    bool operator==(const InventorySystem&) const = default;
};

struct InventoryApplication {
    std::vector<Display> display;  // never filled by the reader
    std::string component_type;
    std::string version;  // the installed version
    std::string display_text;
    std::string subcomponent_id;
    bool impacts_tpm_measurements = false;
    std::string context;
    bool operator==(const InventoryApplication&) const = default;
};

// Numbers that do not parse read as 0; the four identifiers are in the form of
// normalize_hex_id, or empty when their attribute is missing.
struct InventoryDevice {
    std::vector<Display> display;
    InventoryApplication application;
    int32_t bus = 0;
    int32_t device = 0;
    int32_t function = 0;
    uint64_t component_id = 0;
    std::string display_text;
    std::string vendor_id;
    std::string device_id;
    std::string subdevice_id;
    std::string subvendor_id;
    std::string acpi_id;
    std::string pnp_id;
    std::string pnp_product_id;
    std::string unique_identifier;
    int32_t component_instance = 0;
    std::string fqdd;
    std::string enum_;  // attribute "enum"
    std::string context;
    std::string component_category;
    bool operator==(const InventoryDevice&) const = default;
};

// The default record is the "no inventory" value validation compares with; a read inventory
// always differs from it, because reading starts with sp_status.result true.
struct SVMInventory {
    std::vector<OperatingSystem> operating_system;
    InventorySystem system;
    std::vector<InventoryDevice> devices;
    SPStatus sp_status;
    std::string lang;
    std::string schema_version;
    std::string time_stamp;
    std::string inventory_collector_version;
    std::string inventory_collector_name;
    bool operator==(const SVMInventory&) const = default;
};

struct SMBIOSInformation {
    std::string bios_version;
    std::string system_id;
    std::string service_tag;
    std::string product_name;
    std::string oem_name;
    std::string vendor_name;
    bool operator==(const SMBIOSInformation&) const = default;
};


// Reads an inventory file: UTF-8 only, passed through the brand rewriting before parsing.
// Failures are logged to the debug log ("Failed to read inventory ", "Failed to parse with
// error ").
ReadResult<SVMInventory> parse_inventory(const std::string& path);
// What parse_inventory does once the file's bytes are in memory.
ReadResult<SVMInventory> read_inventory_bytes(std::string_view bytes);

// Reads smbios_inv.xml (UTF-8, no rewriting). Only a file that cannot be read fails.
ReadResult<SMBIOSInformation> parse_smbios_inventory(const std::string& path);
SMBIOSInformation read_smbios_inventory_bytes(std::string_view bytes);

// "result" is true only for the exact text "true"; other attributes are ignored silently.
void read_sp_status_result(SPStatus& status, const std::vector<xml::Attribute>& attributes);
// Appends a message with an empty text and the id of attribute "id" (see lenient_decimal);
// other attributes are ignored silently.
void read_sp_message(SPStatus& status, const std::vector<xml::Attribute>& attributes);

// A signed decimal of T: one optional '+' or '-', then digits only, fully consumed, in range;
// 0 for anything else.
template <std::signed_integral T>
T lenient_decimal(std::string_view text) {
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return 0;
    T value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) return 0;
    return value;
}

}  // namespace kp
