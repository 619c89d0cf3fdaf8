/*
 * Turns an SVMInventory or SMBIOSInventory document into its record. walk passes the parser's
 * events, in order, to one reader, which keeps the path of open elements and fills its record
 * until it answers Finish or Refuse. InventoryReader looks up each start tag's path in
 * kInventoryRows, whose rows apply AttributeRule tables or the shared SPStatus helpers.
 * SmbiosReader reads only the root's attributes. take moves the record out after walk, so each
 * reader serves one document.
 */
#include "inventory.h"

#include <span>
#include <system_error>
#include <type_traits>
#include <utility>

#include "controller_bindings.h"
#include "document_reading.h"
#include "logger.h"
#include "package_update_elements.h"
#include "text.h"

namespace kp {
namespace {

using Attributes = std::vector<xml::Attribute>;
using Dev = InventoryDevice;
using App = InventoryApplication;
using Sys = InventorySystem;
using Inv = SVMInventory;
using Smbios = SMBIOSInformation;

// Continue reads on. Finish stops with the record built so far, at the end of the root, a parser
// error or the end of the document. Refuse drops the record.
enum class Step { Continue, Finish, Refuse };

// The inventory's numbers never refuse the document: what does not parse reads as 0.
template <auto F>
bool lenient_number(rule::RecordOf<F>& record, std::string_view value) {
    using Field = typename rule::MemberOf<decltype(F)>::FieldType;
    // Signed fields use lenient_decimal and unsigned ones use parse_unsigned with 0 on failure;
    // bus="12" gives 12 and bus="1.5" gives 0, because from_chars stops at '.'.
    if constexpr (std::is_signed_v<Field>) {
        record.*F = lenient_decimal<Field>(value);
    } else {
        record.*F = parse_unsigned<Field>(value).value_or(0);
    }
    return true;
}

// Every rule in these tables always returns true, so an attribute value here never refuses a
// document, and read_attributes only logs unknown attributes.
constexpr AttributeRule<Inv> kRootRules[] = {
    {"lang", rule::text<&Inv::lang>},
    {"schemaVersion", rule::text<&Inv::schema_version>},
    {"timeStamp", rule::text<&Inv::time_stamp>},
    {"inventoryCollectorVersion", rule::text<&Inv::inventory_collector_version>},
    {"inventoryCollectorName", rule::text<&Inv::inventory_collector_name>},
};
// Hex identifiers go through normalize_hex_id, so vendorID="8086" and "0x8086" both store
// "0x8086".
constexpr AttributeRule<Dev> kDeviceRules[] = {
    {"bus", lenient_number<&Dev::bus>},
    {"device", lenient_number<&Dev::device>},
    {"function", lenient_number<&Dev::function>},
    {"componentID", lenient_number<&Dev::component_id>},
    {"display", rule::text<&Dev::display_text>},
    {"vendorID", rule::hex_id<&Dev::vendor_id>},
    {"deviceID", rule::hex_id<&Dev::device_id>},
    {"subDeviceID", rule::hex_id<&Dev::subdevice_id>},
    {"subVendorID", rule::hex_id<&Dev::subvendor_id>},
    {"acpiID", rule::text<&Dev::acpi_id>},
    {"pnpID", rule::text<&Dev::pnp_id>},
    {"pnpProductID", rule::text<&Dev::pnp_product_id>},
    {"uniqueIdentifier", rule::text<&Dev::unique_identifier>},
    {"componentInstance", lenient_number<&Dev::component_instance>},
    {"FQDD", rule::text<&Dev::fqdd>},
    {"enum", rule::text<&Dev::enum_>},
    {"context", rule::text<&Dev::context>},
    {"componentCategory", rule::text<&Dev::component_category>},
};
constexpr AttributeRule<App> kApplicationRules[] = {
    {"componentType", rule::text<&App::component_type>},
    {"version", rule::text<&App::version>},
    {"display", rule::text<&App::display_text>},
    {"subComponentID", rule::text<&App::subcomponent_id>},
    {"impactsTPMmeasurements", rule::lenient_flag<&App::impacts_tpm_measurements>},
    {"context", rule::text<&App::context>},
};
constexpr AttributeRule<Sys> kSystemRules[] = {
    {"systemID", rule::text<&Sys::system_id>},
    {"display", rule::text<&Sys::display_text>},
    {"systemIDType", rule::text<&Sys::system_id_type>},
    {"serviceTag", rule::text<&Sys::service_tag>},
    {"name", rule::text<&Sys::name>},
    {"context", rule::text<&Sys::context>},
};
constexpr AttributeRule<Smbios> kSmbiosRules[] = {
    {"BiosVersion", rule::text<&Smbios::bios_version>},
    {"SystemId", rule::text<&Smbios::system_id>},
    {"ServiceTag", rule::text<&Smbios::service_tag>},
    {"ProductName", rule::text<&Smbios::product_name>},
    {"VendorName", rule::text<&Smbios::vendor_name>},
    {"OEMName", rule::text<&Smbios::oem_name>},
};

// One row per element path the inventory reader acts on; false refuses the document. A row
// below Device only runs after the Device start tag appended the device it fills.
struct InventoryRow {
    // A full element path such as "/SVMInventory/Device", compared with the reader's current path.
    std::string_view path;
    bool (*start)(Inv&, const Attributes&);
};

// Only the OperatingSystem row can return false, through read_operating_system; each other row
// returns true or uses rules that always do. The paths are distinct, so a start tag matches at
// most one row.
constexpr InventoryRow kInventoryRows[] = {
    {"/SVMInventory",
     [](Inv& inv, const Attributes& a) { return read_attributes(inv, a, kRootRules); }},
    {"/SVMInventory/Device",
     [](Inv& inv, const Attributes& a) {
         // The device is appended before its attributes are read, so it stays in the list even
         // when none of them is known.
         return read_attributes(inv.devices.emplace_back(), a, kDeviceRules);
     }},
    {"/SVMInventory/Device/Display",
     [](Inv& inv, const Attributes& a) {
         // back() needs a device. The result of read_display is not used, so a Display element
         // never refuses.
         if (!inv.devices.empty()) read_display(inv.devices.back().display, a);
         return true;
     }},
    {"/SVMInventory/Device/Application",
     [](Inv& inv, const Attributes& a) {
         // With no device, the row accepts and reads nothing. A second Application under the same
         // device writes into the same application and overwrites only the attributes it carries.
         return inv.devices.empty() ||
                read_attributes(inv.devices.back().application, a, kApplicationRules);
     }},
    {"/SVMInventory/OperatingSystem",
     [](Inv& inv, const Attributes& a) { return read_operating_system(inv.operating_system, a); }},
    {"/SVMInventory/System",
     [](Inv& inv, const Attributes& a) { return read_attributes(inv.system, a, kSystemRules); }},
    {"/SVMInventory/SPStatus",
     [](Inv& inv, const Attributes& a) {
         // SPStatus and Message always continue, and the shared helpers below read their values
         // leniently.
         read_sp_status_result(inv.sp_status, a);
         return true;
     }},
    {"/SVMInventory/SPStatus/Message",
     [](Inv& inv, const Attributes& a) {
         read_sp_message(inv.sp_status, a);
         return true;
     }},
};

constexpr std::string_view kMessagePath = "/SVMInventory/SPStatus/Message";

class InventoryReader {
public:
    // Starting true means that an inventory with no SPStatus, or with one that has no result
    // attribute, reads as successful.
    InventoryReader() { inventory_.sp_status.result = true; }

    Step on_event(const xml::Event& event) {
        switch (event.type) {
            case xml::EventType::StartElement:
                return on_start(event);
            case xml::EventType::Characters:
                on_characters(event.text);
                return Step::Continue;
            case xml::EventType::CData:
                log_debug("");
                return Step::Continue;
            case xml::EventType::Whitespace:
                return Step::Continue;
            case xml::EventType::EndElement:
                // The path is shortened before the check. Closing SVMInventory, or a
                // SoftwareComponent element at any depth, ends the walk.
                leave_element(path_, event.name);
                return event.name == "SVMInventory" || event.name == "SoftwareComponent"
                           ? Step::Finish
                           : Step::Continue;
            case xml::EventType::Error:
                log_debug(parse_error_line(event));
                return Step::Finish;
            case xml::EventType::EndDocument:
                return Step::Finish;
            default:  // start of the document, processing instruction
                log_debug("default() --");
                return Step::Continue;
        }
    }

    SVMInventory take() { return std::move(inventory_); }

private:
    Step on_start(const xml::Event& event) {
        // The path grows before the lookup, so an unknown element shifts every path below it;
        // <SVMInventory><X><Device> gives "/SVMInventory/X/Device", which matches no row.
        enter_element(path_, event.name);
        for (const InventoryRow& row : kInventoryRows) {
            if (row.path == path_)
                return row.start(inventory_, event.attributes) ? Step::Continue : Step::Refuse;
        }
        return Step::Continue;
    }

    void on_characters(const std::string& text) {
        std::vector<SPMessage>& messages = inventory_.sp_status.messages;
        // Each Characters event replaces the last message's text. With no message yet, the text is
        // dropped.
        if (path_ == kMessagePath && !messages.empty()) messages.back().text = text;
    }

    std::string path_;
    SVMInventory inventory_;
};

class SmbiosReader {
public:
    Step on_event(const xml::Event& event) {
        switch (event.type) {
            case xml::EventType::StartElement:
                enter_element(path_, event.name);
                // Only the root's own attributes are read, and any nested element is only logged.
                // The result of read_attributes is not needed, because every SMBIOS rule returns
                // true.
                if (path_ == "/SMBIOSInventory") {
                    read_attributes(information_, event.attributes, kSmbiosRules);
                } else {
                    log_debug("Invalid node");
                }
                return Step::Continue;
            case xml::EventType::EndElement:
                leave_element(path_, event.name);
                return event.name == "SMBIOSInventory" ? Step::Finish : Step::Continue;
            case xml::EventType::CData:
                log_debug("");
                return Step::Continue;
            case xml::EventType::Whitespace:
                return Step::Continue;
            case xml::EventType::Error:
                log_debug(parse_error_line(event));
                return Step::Finish;
            case xml::EventType::EndDocument:
                return Step::Finish;
            default:  // start of the document, character data, processing instruction
                log_debug("default()");
                return Step::Continue;
        }
    }

    SMBIOSInformation take() { return std::move(information_); }

private:
    std::string path_;
    SMBIOSInformation information_;
};

// Feeds the events to the reader up to its finish; false when it refused the document.
template <class Reader>
bool walk(Reader& reader, std::string_view text) {
    // Both readers parse with utf8_only set, and the loop stops at the first Finish, so content
    // after the root's end is never read.
    xml::ParseOptions options;
    options.utf8_only = true;
    for (const xml::Event& event : xml::parse_xml_events(text, options)) {
        Step step = reader.on_event(event);
        if (step == Step::Refuse) return false;
        if (step == Step::Finish) break;
    }
    return true;
}

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

void read_sp_status_result(SPStatus& status, const Attributes& attributes) {
    for (const xml::Attribute& attribute : attributes) {
        // Only the exact text "true" sets true, and "True" or "1" set false. A missing attribute
        // leaves the value as it was.
        if (attribute.name == "result") status.result = attribute.value == "true";
    }
}

void read_sp_message(SPStatus& status, const Attributes& attributes) {
    // The message is appended before its attributes, so a Message without an id still counts, with
    // id 0, and on_characters fills its text later; id="40000" is outside int16_t and reads as 0.
    SPMessage& message = status.messages.emplace_back();
    for (const xml::Attribute& attribute : attributes) {
        if (attribute.name == "id") message.id = lenient_decimal<int16_t>(attribute.value);
    }
}

ReadResult<SVMInventory> read_inventory_bytes(std::string_view bytes) {
    // Invalid UTF-8 fails with Encoding before anything is rewritten or parsed.
    if (!is_valid_utf8(bytes)) {
        log_debug("Failed to read inventory the document is not valid UTF-8");
        return {std::nullopt, ReadFailure::Encoding, 0};
    }
    std::string text(bytes);
    update_brand_details(text);
    InventoryReader reader;
    // A refusal drops the whole record, and of the rows above only an OperatingSystem attribute
    // can cause it.
    if (!walk(reader, text)) {
        log_debug("Failed to parse with error an OperatingSystem attribute does not convert");
        return {std::nullopt, ReadFailure::Refused, 0};
    }
    return {reader.take(), ReadFailure::None, 0};
}

ReadResult<SVMInventory> parse_inventory(const std::string& path) {
    // An open or read error, such as a file that is too large or not a regular file, becomes Open
    // or Read with its errno; no part of the bytes is parsed.
    DocumentFile file = read_document_file(path);
    if (!file.bytes) {
        log_debug("Failed to read inventory " + os_error_text(file.error));
        return file_failure<SVMInventory>(file);
    }
    return read_inventory_bytes(*file.bytes);
}

SMBIOSInformation read_smbios_inventory_bytes(std::string_view bytes) {
    SmbiosReader reader;
    // The walk's result is ignored: the SMBIOS reader never refuses, and a syntax error keeps what
    // was read before it.
    walk(reader, bytes);
    return reader.take();
}

ReadResult<SMBIOSInformation> parse_smbios_inventory(const std::string& path) {
    DocumentFile file = read_document_file(path);
    if (!file.bytes) return file_failure<SMBIOSInformation>(file);
    return {read_smbios_inventory_bytes(*file.bytes), ReadFailure::None, 0};
}

}  // namespace kp
