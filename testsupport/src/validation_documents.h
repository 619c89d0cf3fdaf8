// validation.xml as the package's validation writes it, built from plain values so a test
// shows what it feeds the activation rules (and, later, what the writer must produce).
//
// Form: the declaration <?xml version="1.0" encoding="utf-8"?>, two spaces of indent a level,
// a line feed after every line, " />" for an element without content, attributes in the
// order below, attribute values escaped with kp::escape_xml_attribute, message text with
// "&", "<" and ">" escaped and its own line feeds kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kp::test {

struct ValidationOperatingSystem {
    std::string build_number;
    std::string sp_minor_version;
    std::string sp_major_version;
    std::string minor_version;
    std::string major_version;
    std::string os_arch;
    std::string os_vendor;
};

struct ValidationDevice {
    std::string display;
    // Written as componentID when not empty; otherwise vendorID, deviceID, subVendorID and
    // subDeviceID are written, exactly as given. The writer gives them without "0x" and
    // leading zeros ("0x01F9" as "1F9") and an all-zero id as "0".
    std::string component_id;
    std::string vendor_id;
    std::string device_id;
    std::string subvendor_id;
    std::string subdevice_id;
    std::string application_display;
    std::string version;  // installed
    std::string component_type;
    std::string package_version;
    bool valid = true;
    std::string validation_type = "info";
    std::string message;
};

struct ValidationDocument {
    std::string system_id;
    std::vector<ValidationOperatingSystem> operating_systems;
    // Set: the system or operating-system check failed; the document ends with this message in
    // a "qualification" Validation, without devices or TargetCompareState.
    std::optional<std::string> qualification_failure;
    std::vector<ValidationDevice> devices;
    int compare_state = -1;
};

std::string validation_xml(const ValidationDocument& document);

}  // namespace kp::test
