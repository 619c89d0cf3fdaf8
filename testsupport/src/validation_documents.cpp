/*
 * Renders a ValidationDocument as XML text through a small Writer that tracks nesting depth for
 * indentation and escapes attribute values and element text. validation_xml writes the root, the
 * system and operating-system elements, then either one qualification failure or each device
 * followed by the compare state.
 */
#include "validation_documents.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "text.h"

namespace kp::test {
namespace {

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Appends lines to one string that starts with the XML declaration; each open without close must
// be matched by a close, or every later line is indented wrongly.
class Writer {
public:
    // `close` ends the tag with " />" instead of ">".
    void open(std::string_view name, Attributes attributes, bool close = false) {
        text_ += indent() + "<" + std::string(name);
        for (const auto& [key, value] : attributes)
            text_ += " " + std::string(key) + "=\"" + escape_xml_attribute(value) + "\"";
        text_ += close ? " />\n" : ">\n";
        if (!close) ++depth_;
    }
    void close(std::string_view name) {
        // Depth drops before the line is written, so the closing tag lines up with its opening
        // tag.
        --depth_;
        text_ += indent() + "</" + std::string(name) + ">\n";
    }
    // <name>text</name> on one logical line.
    void element(std::string_view name, std::string_view text) {
        text_ += indent() + "<" + std::string(name) + ">" + escape_xml_text(text) + "</" +
                 std::string(name) + ">\n";
    }
    // Writes a Validation element with result "true" or "false" and the escaped message as its
    // only child.
    void validation(bool valid, std::string_view type, std::string_view message) {
        open("Validation", {{"result", valid ? "true" : "false"}, {"type", type}});
        element("Message", message);
        close("Validation");
    }
    std::string take() { return std::move(text_); }

private:
    std::string indent() const { return std::string(static_cast<size_t>(depth_) * 2, ' '); }

    std::string text_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    int depth_ = 0;
};

void write_device(Writer& out, const ValidationDevice& d) {
    // An empty component_id selects the vendor, device, subvendor and subdevice ids instead.
    if (d.component_id.empty()) {
        out.open("Device", {{"display", d.display}, {"vendorID", d.vendor_id},
                            {"deviceID", d.device_id}, {"subVendorID", d.subvendor_id},
                            {"subDeviceID", d.subdevice_id}});
    } else {
        out.open("Device", {{"display", d.display}, {"componentID", d.component_id}});
    }
    out.open("Application", {{"display", d.application_display}, {"version", d.version},
                             {"componentType", d.component_type}});
    // Package has no content and closes itself inside Application.
    out.open("Package", {{"version", d.package_version}}, true);
    out.close("Application");
    out.validation(d.valid, d.validation_type, d.message);
    out.close("Device");
}

}  // namespace

std::string validation_xml(const ValidationDocument& document) {
    Writer out;
    out.open("SVMValidation", {{"lang", "en"}});
    out.open("System", {{"systemID", document.system_id}}, true);
    for (const ValidationOperatingSystem& os : document.operating_systems) {
        out.open("OperatingSystem",
                 {{"buildNumber", os.build_number}, {"spMinorVersion", os.sp_minor_version},
                  {"spMajorVersion", os.sp_major_version}, {"minorVersion", os.minor_version},
                  {"majorVersion", os.major_version}, {"osArch", os.os_arch},
                  {"osVendor", os.os_vendor}},
                 true);
    }
    // A qualification failure replaces the devices and TargetCompareState entirely; any devices in
    // the document are not written.
    if (document.qualification_failure) {
        out.validation(false, "qualification", *document.qualification_failure);
    } else {
        for (const ValidationDevice& device : document.devices) write_device(out, device);
        // The default compare_state of -1 is written as "-1".
        out.element("TargetCompareState", std::to_string(document.compare_state));
    }
    out.close("SVMValidation");
    return out.take();
}

}  // namespace kp::test
