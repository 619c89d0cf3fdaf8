// The plug-in's update-result document (SVMExecution), in UTF-8 or UTF-16, read into one plain
// value record: per device the application's result and messages, the versions, and whether a
// reboot is required.
//
// Unlike the other readers, this one writes a parser error to standard output and reports no
// unknown attribute. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"
#include "xml_events.h"

namespace kp {

struct ExecutionApplication {
    SPStatus sp_status;
    std::string package_version;
    std::string component_type;
    std::string version;
    std::string display_text;
    bool operator==(const ExecutionApplication&) const = default;
};

// The identifiers as written (not normalised); component_id is 0 when it does not parse as a
// signed 16-bit decimal.
struct ExecutionDevice {
    ExecutionApplication application;
    std::string vendor_id;
    std::string device_id;
    std::string subdevice_id;
    std::string subvendor_id;
    std::string display_text;
    int16_t component_id = 0;
    std::string enum_;  // attribute "enum"
    bool operator==(const ExecutionDevice&) const = default;
};

// Every SPStatus result starts false.
struct SVMExecution {
    std::vector<ExecutionDevice> devices;
    SPStatus sp_status;
    std::string lang;
    bool reboot_required = false;  // RebootRequired's text is exactly "1"
    bool operator==(const SVMExecution&) const = default;
};

// Reads the file as UTF-8 and, when the parser fails at its very first event, as UTF-16 (byte-
// order mark FE FF big-endian, any other two bytes little-endian). Fails only when the file
// cannot be read or the UTF-16 decoding fails; a syntax error gives what was read before it.
ReadResult<SVMExecution> load_update_result(const std::string& path);
// What load_update_result does once the file's bytes are in memory.
ReadResult<SVMExecution> read_update_result_bytes(std::string_view bytes);

// Walks the events (the start of the document may or may not be among them) into the record;
// never fails.
SVMExecution parse_update_result(std::span<const xml::Event> events);

}  // namespace kp
