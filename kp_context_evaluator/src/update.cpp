/*
 * Turns the XML event stream of an SVMExecution document into one SVMExecution record.
 * ExecutionReader tracks the path of open elements, and each start tag whose path equals an
 * absolute path in kRows runs that row's handler. The handlers read attributes through read_known
 * or the SPStatus readers, while character data under a Message or RebootRequired path is stored
 * directly. The Device row must run first, because the Application, SPStatus and Package handlers
 * write into the device it appended last. read_update_result_bytes parses the bytes as UTF-8 and,
 * only when the first event is an error, decodes them as UTF-16 and parses again.
 */
#include "update.h"

#include <iostream>
#include <optional>
#include <type_traits>
#include <utility>

#include "document_reading.h"
#include "utf16.h"

namespace kp {
namespace {

using Attributes = std::vector<xml::Attribute>;
using Dev = ExecutionDevice;
using App = ExecutionApplication;

// This document reports no unknown attribute: only the named ones are looked at.
template <class Record>
void read_known(Record& record, const Attributes& attributes,
                std::span<const AttributeRule<std::type_identity_t<Record>>> rules) {
    // Every attribute is checked against every rule. A name that matches runs its setter once per
    // occurrence, in document order. Names are compared exactly, so "vendorId" does not match
    // "vendorID".
    for (const xml::Attribute& attribute : attributes) {
        for (const auto& rule : rules) {
            if (rule.name == attribute.name) rule.assign(record, attribute.value);
        }
    }
}

// Returns true whatever the text. Text that lenient_decimal rejects stores 0, for example "32768",
// which is one past the int16 maximum, or "0x10".
bool component_id(Dev& device, std::string_view value) {
    device.component_id = lenient_decimal<int16_t>(value);
    return true;
}

constexpr AttributeRule<SVMExecution> kRootRules[] = {{"lang", rule::text<&SVMExecution::lang>}};
constexpr AttributeRule<Dev> kDeviceRules[] = {
    {"vendorID", rule::text<&Dev::vendor_id>},
    {"deviceID", rule::text<&Dev::device_id>},
    {"subDeviceID", rule::text<&Dev::subdevice_id>},
    {"subVendorID", rule::text<&Dev::subvendor_id>},
    {"display", rule::text<&Dev::display_text>},
    {"componentID", component_id},
    {"enum", rule::text<&Dev::enum_>},
};
constexpr AttributeRule<App> kApplicationRules[] = {
    {"componentType", rule::text<&App::component_type>},
    {"version", rule::text<&App::version>},
    {"display", rule::text<&App::display_text>},
};
// Package supplies only the package version, stored on the same application record that the
// Application row fills.
constexpr AttributeRule<App> kPackageRules[] = {{"version", rule::text<&App::package_version>}};

// The status of the last device's application; rows below Device only run after the Device
// start tag appended one.
SPStatus& application_status(SVMExecution& result) {
    return result.devices.back().application.sp_status;
}

// One handler per absolute element path, run when a start tag opens exactly that path.
struct ExecutionRow {
    std::string_view path;
    void (*start)(SVMExecution&, const Attributes&);
};

// No two rows share a path, so at most one handler runs per start tag. The document-level SPStatus
// and the device-level SPStatus are told apart only by their depth in the path.
constexpr ExecutionRow kRows[] = {
    {"/SVMExecution", [](SVMExecution& r, const Attributes& a) { read_known(r, a, kRootRules); }},
    {"/SVMExecution/Device",
     [](SVMExecution& r, const Attributes& a) {
         // emplace_back appends a default device and its attributes are read into it. Every later
         // device-level row writes to this back element.
         read_known(r.devices.emplace_back(), a, kDeviceRules);
     }},
    {"/SVMExecution/Device/Application",
     [](SVMExecution& r, const Attributes& a) {
         read_known(r.devices.back().application, a, kApplicationRules);
     }},
    {"/SVMExecution/Device/Application/SPStatus",
     [](SVMExecution& r, const Attributes& a) { read_sp_status_result(application_status(r), a); }},
    {"/SVMExecution/Device/Application/SPStatus/Message",
     [](SVMExecution& r, const Attributes& a) { read_sp_message(application_status(r), a); }},
    {"/SVMExecution/Device/Application/Package",
     [](SVMExecution& r, const Attributes& a) {
         read_known(r.devices.back().application, a, kPackageRules);
     }},
    {"/SVMExecution/SPStatus",
     [](SVMExecution& r, const Attributes& a) { read_sp_status_result(r.sp_status, a); }},
    {"/SVMExecution/SPStatus/Message",
     [](SVMExecution& r, const Attributes& a) { read_sp_message(r.sp_status, a); }},
};

// Replaces rather than appends. If the parser splits a message's text over several character
// events, only the last one is kept.
void set_last_message_text(SPStatus& status, const std::string& text) {
    if (!status.messages.empty()) status.messages.back().text = text;
}

class ExecutionReader {
public:
    // False once reading is finished.
    bool on_event(const xml::Event& event) {
        switch (event.type) {
            case xml::EventType::StartElement:
                on_start(event);
                return true;
            case xml::EventType::Characters:
                on_characters(event.text);
                return true;
            case xml::EventType::EndElement:
                // Only the element's name is checked, not its depth, so an end tag named
                // SVMExecution at any level stops reading. Nothing after it is seen.
                leave_element(path_, event.name);
                return event.name != "SVMExecution";
            case xml::EventType::Error:
                // Reading stops at the error, and the record keeps whatever was gathered before
                // it.
                std::cout << parse_error_line(event) << std::endl;
                return false;
            case xml::EventType::EndDocument:
                return false;
            default:  // CDATA, whitespace, processing instruction, start of the document
                return true;
        }
    }

    // Moves the record out, so the reader is meant to be taken from once.
    SVMExecution take() { return std::move(result_); }

private:
    void on_start(const xml::Event& event) {
        // The path is extended before the rows are matched, so a row sees the element's own full
        // path.
        enter_element(path_, event.name);
        for (const ExecutionRow& row : kRows) {
            if (row.path == path_) row.start(result_, event.attributes);
        }
    }

    void on_characters(const std::string& text) {
        // Character data counts only at these exact paths. Text inside a child of Message changes
        // the path and is ignored.
        if (path_ == "/SVMExecution/Device/Application/SPStatus/Message") {
            set_last_message_text(application_status(result_), text);
        } else if (path_ == "/SVMExecution/SPStatus/Message") {
            set_last_message_text(result_.sp_status, text);
        } else if (path_ == "/SVMExecution/RebootRequired") {
            // Any other text, such as "true" or " 1", gives false, and a later character event
            // overwrites an earlier one.
            result_.reboot_required = text == "1";
        }
    }

    std::string path_;
    SVMExecution result_;
};

}  // namespace

SVMExecution parse_update_result(std::span<const xml::Event> events) {
    ExecutionReader reader;
    for (const xml::Event& event : events) {
        // Stops at the first event that on_event rejects: the root's end tag, an error or the end
        // of the document.
        if (!reader.on_event(event)) break;
    }
    return reader.take();
}

ReadResult<SVMExecution> read_update_result_bytes(std::string_view bytes) {
    // The first pass refuses anything that is not UTF-8, so UTF-16 input fails at once instead of
    // being misread.
    xml::ParseOptions utf8_only;
    utf8_only.utf8_only = true;
    std::vector<xml::Event> events = xml::parse_xml_events(bytes, utf8_only);
    // A UTF-16 file fails at once in UTF-8 (a byte-order mark or a NUL in its first bytes).
    if (!events.empty() && events.front().type == xml::EventType::Error) {
        // An error after the first event keeps the partial UTF-8 result; only a first-event error
        // leads to this retry.
        std::optional<std::string> text = decode_utf16(bytes);
        // A failed UTF-16 decode is the only encoding failure reported, with no record and no
        // system error.
        if (!text) return {std::nullopt, ReadFailure::Encoding, 0};
        // The second pass uses the default options, and any error in it is handled like the first
        // pass's, inside parse_update_result.
        events = xml::parse_xml_events(*text);
    }
    return {parse_update_result(events), ReadFailure::None, 0};
}

ReadResult<SVMExecution> load_update_result(const std::string& path) {
    DocumentFile file = read_document_file(path);
    // A file that cannot be read returns the failure built from the file result, without parsing.
    if (!file.bytes) return file_failure<SVMExecution>(file);
    return read_update_result_bytes(*file.bytes);
}

}  // namespace kp
