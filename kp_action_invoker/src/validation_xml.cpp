// The writer of validation.xml. The activation rules read the document after the update, so
// element and attribute names, their order and the layout stay exactly as they are.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dependency_check.h"
#include "inventory_run.h"  // debug_quoted
#include "kp_validation_module.h"
#include "logger.h"
#include "plugin_files.h"
#include "text.h"

namespace kp {
namespace {

// Relative, so written in the current directory and replaced whole through replace_file.
constexpr const char* kValidationXml = "validation.xml";
// On a qualification failure it serves as the Message text and as both returned texts.
constexpr std::string_view kSystemFailure =
    "This Update Package is not compatible with your system.";
constexpr std::string_view kOsFailure =
    "This Update Package cannot be executed under the current operating system.";

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Two spaces of indent a level, a line feed after every line, " />" for an empty element.
class XmlWriter {
public:
    // Each start must be closed by an end. end does not check the name, so a wrong pairing only
    // shows up as wrong indentation.
    void start(std::string_view name, Attributes attributes) { tag(name, attributes, false); }
    void empty(std::string_view name, Attributes attributes) { tag(name, attributes, true); }
    // Depth drops before the indent is built, so the end tag lines up with its start tag.
    void end(std::string_view name) {
        --depth_;
        text_ += indent() + "</" + std::string(name) + ">\n";
    }
    // Start tag, the text as it is (its own line feeds included), end tag.
    void text_element(std::string_view name, std::string_view text) {
        // Depth is not changed, and the text goes through escape_xml_text, unlike element names.
        text_ += indent() + "<" + std::string(name) + ">" + escape_xml_text(text) + "</" +
                 std::string(name) + ">\n";
    }
    const std::string& text() const { return text_; }

private:
    // Attributes come out in the order given, and only their values are escaped.
    void tag(std::string_view name, Attributes attributes, bool close) {
        text_ += indent() + "<" + std::string(name);
        for (const auto& [key, value] : attributes)
            text_ += " " + std::string(key) + "=\"" + escape_xml_attribute(value) + "\"";
        text_ += close ? " />\n" : ">\n";
        if (!close) ++depth_;
    }
    // For example, depth 2 gives four spaces.
    std::string indent() const { return std::string(depth_ * 2, ' '); }

    // The declaration is the first line, written at depth 0, before any element.
    std::string text_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    size_t depth_ = 0;
};

void write_validation(XmlWriter& out, bool result, std::string_view type,
                      std::string_view message) {
    // Called while a Device or the root is open, so the Validation element nests one level deeper.
    out.start("Validation", {{"result", result ? "true" : "false"}, {"type", type}});
    out.text_element("Message", message);
    out.end("Validation");
}

void save(const XmlWriter& out) {
    int error = 0;
    // error starts at 0, and replace_file promises an errno only for NotCreated. A WriteFailed
    // result may therefore log whatever text read_failure_text gives for 0.
    if (replace_file(kValidationXml, out.text(), &error) != WriteResult::Written)
        log_debug("Failed to write validation.xml " + read_failure_text(ReadFailure::Open, error));
}

std::string displays_rendering(const std::vector<Display>& displays) {
    // Feeds only the debug log. Each display becomes an indented block with its lang and cdata
    // quoted by debug_quoted.
    if (displays.empty()) return "[]";
    std::string out = "[\n";
    for (const Display& d : displays) {
        out += "    Display {\n        lang: " + debug_quoted(d.lang) +
               ",\n        cdata: " + debug_quoted(d.cdata) + ",\n    },\n";
    }
    return out + "]";
}

std::string system_failure_message(const ActionContext& context) {
    std::string message(kSystemFailure);
    const std::string& product = context.smbios.product_name;
    // Without a product name, only the base sentence is given, even when supported systems are
    // known.
    if (product.empty()) return message;
    message += "\n\nYour system: " + product;
    if (context.supported_system_displays.empty()) return message;
    message += "\n\nSystem(s) supported by this package: ";
    // The views point into context's displays, which outlive the loop.
    std::vector<std::string_view> seen;  // first-seen order keeps the text stable
    for (const Display& display : context.supported_system_displays) {
        bool repeated = false;
        for (std::string_view s : seen) repeated = repeated || s == display.cdata;
        if (repeated) continue;
        seen.push_back(display.cdata);
        // Each name is followed by a space, the last one included. For example, cdata "A", "B",
        // "A" gives "A B ".
        message += display.cdata + " ";
    }
    return message;
}

// Expects only the root to be open. It closes the root without TargetCompareState and does not
// store update-result entries.
ValidationTexts qualification_failure(XmlWriter& out, std::string message) {
    write_validation(out, false, "qualification", message);
    out.end("SVMValidation");
    save(out);
    return ValidationTexts{message, message};
}

// result becomes the Validation result attribute and type its type attribute.
struct ValidationRecord {
    std::string type;
    std::string message;
    bool result = false;
};

// The separators of the "same" and "older" texts: with a blank before each line feed when some
// device gets a newer version.
std::string version_lines(std::string_view lead, std::string_view an, std::string_view pv,
                          std::string_view iv, bool spaced) {
    // For example, with spaced true: lead, " \n   Software application name: ", an, and so on for
    // the other two values.
    const std::string br = spaced ? " \n   " : "\n   ";
    return std::string(lead) + br + "Software application name: " + std::string(an) + br +
           "Package version: " + std::string(pv) + br + "Installed version: " + std::string(iv);
}

bool is_revision_letter(char c) {
    return c == 'X' || c == 'A';
}

// State is compare_state's value over all pairs; here only its being 1 matters, because it decides
// the spacing of the same and older texts.
ValidationRecord device_record(const InventoryDevice& device, const SoftwareComponent& package,
                               int8_t state) {
    const std::string& iv = device.application.version;
    const std::string& pv = package.vendor_version;
    const std::string& an = device.application.display_text;
    // A component type that differs from the package's gives an empty type and message, with
    // result false.
    if (device.application.component_type != package.component_type) return {"", "", false};
    // Two different revision letters, such as installed "X..." against package "A...", are a soft
    // failure before any version comparison.
    if (!iv.empty() && !pv.empty() && is_revision_letter(iv[0]) && is_revision_letter(pv[0]) &&
        iv[0] != pv[0]) {
        return {"soft",
                "Currently installed revision type " + iv + " and Update Package revision type " +
                    pv + " do not match.",
                false};
    }
    // Following compare_state, 1 is read as the package being newer than the installed version, 0
    // as equal, and anything else as older.
    switch (version_compare(iv, pv)) {
        case 1:
            // An installed version of exactly "0" reads as nothing installed, so the record is an
            // install rather than an update.
            if (iv == "0") {
                return {"install",
                        " No version of this Update Package is currently installed. \n   "
                        "Software application name: " +
                            an + " \n   Package version: " + pv,
                        true};
            }
            return {"info",
                    version_lines(" The version of this Update Package is newer than the "
                                  "currently installed version.",
                                  an, pv, iv, true),
                    true};
        case 0:
            return {"soft",
                    version_lines("The version of this Update Package is the same as the "
                                  "currently installed version.",
                                  an, pv, iv, state == 1),
                    false};
        default:
            return {"soft",
                    version_lines("The version of this Update Package is older than the "
                                  "currently installed version.",
                                  an, pv, iv, state == 1),
                    false};
    }
}

struct DependencyProblem {
    std::string message;
    std::string download_text;
};

// Dep is either SoftDependency or Dependency; both must offer path, component_type, component_id
// and version.
template <class Dep>
void add_problems(std::vector<DependencyProblem>& problems, const Dep& dep, bool hard,
                  const InventoryDevice& paired, const std::vector<InventoryDevice>& devices,
                  std::string_view download_base_address) {
    // The path is appended to the base as it stands, with no separator added.
    const std::string download = " DownloadPath: " + std::string(download_base_address) + dep.path;
    bool fitted = false;
    // Every inventory device with the dependency's type and id is checked. Each one whose version
    // compares as 1 against the required version, that is older, adds its own problem.
    for (const InventoryDevice& device : devices) {
        if (device.application.component_type != dep.component_type ||
            device.component_id != dep.component_id)
            continue;
        fitted = true;
        if (version_compare(device.application.version, dep.version) != 1) continue;
        const std::string lead =
            hard ? "The Update process cannot proceed till the following requirements are met. "
                 : "The prerequisite software version for this update was not found: ";
        // Software Name is the validated device's display text, not the dependency device's. hard
        // also changes the spacing after the current version.
        problems.push_back({lead + "\n   Software Name: " + paired.display_text +
                                " \n   Current version: " + device.application.version +
                                (hard ? " \n   Required version:  " : " \n   Required version: ") +
                                dep.version,
                            download});
    }
    // One "not found" problem is added only when no device matched the type and id at all.
    if (fitted) return;
    problems.push_back(
        {"The software to be updated was not found. Install the following "
         "software, and then retry the update. \n   Software Name: " +
             dep.component_type + (hard ? " \n   Required Version: " : "   Required Version: ") +
             dep.version,
         download});
}

// Soft dependencies go first, then hard ones. create_validation_xml shows the front problem's
// message and the back problem's download text, so this order matters.
std::vector<DependencyProblem> dependency_problems(const SupportedDevice& package,
                                                   const InventoryDevice& paired,
                                                   const std::vector<InventoryDevice>& devices,
                                                   std::string_view download_base_address) {
    std::vector<DependencyProblem> problems;
    for (const SoftDependency& dep : package.soft_dependencies)
        add_problems(problems, dep, false, paired, devices, download_base_address);
    for (const Dependency& dep : package.dependencies)
        add_problems(problems, dep, true, paired, devices, download_base_address);
    return problems;
}

UpdateResultEntry result_row(const DevicePair& pair, const SoftwareComponent& package) {
    const std::vector<Display>& names = pair.package_device.display;
    // Empty when the package device has no displays; otherwise its first display's cdata.
    return UpdateResultEntry{names.empty() ? std::string() : names.front().cdata,
                             pair.inventory_device.application.display_text, package.vendor_version,
                             pair.inventory_device.application.version};
}

void write_device_start(XmlWriter& out, const InventoryDevice& device) {
    // A non-zero component id identifies the device. Otherwise the four PCI-style ids do,
    // shortened by short_hex_id.
    if (device.component_id != 0) {
        const std::string id = std::to_string(device.component_id);
        // Only opened here; create_validation_xml closes it after the Validation element.
        out.start("Device", {{"display", device.display_text}, {"componentID", id}});
        return;
    }
    const std::string vendor = short_hex_id(device.vendor_id);
    const std::string dev = short_hex_id(device.device_id);
    const std::string subvendor = short_hex_id(device.subvendor_id);
    const std::string subdevice = short_hex_id(device.subdevice_id);
    out.start("Device", {{"display", device.display_text},
                         {"vendorID", vendor},
                         {"deviceID", dev},
                         {"subVendorID", subvendor},
                         {"subDeviceID", subdevice}});
}

void write_operating_systems(XmlWriter& out, const std::vector<OperatingSystem>& list) {
    for (const OperatingSystem& os : list) {
        // Written as empty elements whose attribute order is fixed for the readers of the
        // document.
        out.empty("OperatingSystem", {{"buildNumber", os.build_number},
                                      {"spMinorVersion", os.sp_minor_version},
                                      {"spMajorVersion", os.sp_major_version},
                                      {"minorVersion", os.minor_version},
                                      {"majorVersion", os.major_version},
                                      {"osArch", os.os_arch},
                                      {"osVendor", os.os_vendor}});
    }
}

}  // namespace

std::string short_hex_id(std::string_view id) {
    // Skips any leading mix of '0' and 'x'. For example, "0x10de" gives "10de", "0x00a0" gives
    // "a0" and "0x0000" gives "0".
    const size_t first = id.find_first_not_of("0x");
    if (first != std::string_view::npos) return std::string(id.substr(first));
    // An identifier of zeros is still an identifier: an empty attribute would read as missing.
    return id.empty() ? std::string() : std::string("0");
}

int8_t compare_state(const ActionContext& context) {
    bool newer = false;
    bool same = false;
    bool older = false;
    for (const DevicePair& pair : context.validated_devices) {
        switch (version_compare(pair.inventory_device.application.version,
                                context.package.vendor_version)) {
            case 1:
                newer = true;
                break;
            case 0:
                same = true;
                break;
            default:
                older = true;
                break;
        }
    }
    // Precedence: any newer device gives 1, same and older together give 4, only same gives 2,
    // only older gives 3. No validated devices gives -1. For example, one same and one newer give
    // 1.
    if (newer) return 1;
    if (same && older) return 4;
    if (same) return 2;
    if (older) return 3;
    return -1;
}

ValidationTexts create_validation_xml(const ActionContext& context) {
    // The inventory's own devices are searched for dependencies, and the third parameter takes its
    // declared default.
    return create_validation_xml(context, context.inventory.devices);
}

ValidationTexts create_validation_xml(const ActionContext& context,
                                      const std::vector<InventoryDevice>& dependency_devices,
                                      std::string_view download_base_address) {
    log_debug("Validation xml Creation");
    XmlWriter out;
    // Root and System are written on every path, so even a failed qualification names the system.
    out.start("SVMValidation", {{"lang", "en"}});
    out.empty("System", {{"systemID", context.smbios.system_id}});
    // A system failure comes before the operating-system list, so that document holds no
    // OperatingSystem elements.
    if (!context.system_valid) {
        log_debug("Product_name : " + context.smbios.product_name + ", Display list " +
                  displays_rendering(context.supported_system_displays));
        return qualification_failure(out, system_failure_message(context));
    }
    // Written before the OS check, so an OS failure still lists the operating systems that would
    // have been valid.
    write_operating_systems(out, context.valid_operating_systems);
    if (!context.os_valid) return qualification_failure(out, std::string(kOsFailure));

    // Computed once over every pair before the loop, since each device's text spacing depends on
    // all of them.
    const int8_t state = compare_state(context);
    ValidationTexts texts;
    std::vector<UpdateResultEntry> rows;
    for (const DevicePair& pair : context.validated_devices) {
        const InventoryDevice& device = pair.inventory_device;
        // A row is kept for every pair, whether or not it has dependency problems.
        rows.push_back(result_row(pair, context.package));
        write_device_start(out, device);
        out.start("Application", {{"display", device.application.display_text},
                                  {"version", device.application.version},
                                  {"componentType", device.application.component_type}});
        out.empty("Package", {{"version", context.package.vendor_version}});
        out.end("Application");
        const std::vector<DependencyProblem> problems = dependency_problems(
            pair.package_device, device, dependency_devices, download_base_address);
        const ValidationRecord record = device_record(device, context.package, state);
        // The Validation element sits inside Device, after Application, and shows only the version
        // record; dependency problems stay out of the document.
        write_validation(out, record.result, record.type, record.message);
        out.end("Device");
        if (problems.empty()) {
            // Pairs without problems are joined by line feeds, with no leading one.
            texts.user_message = texts.user_message.empty()
                                     ? record.message
                                     : texts.user_message + "\n" + record.message;
            continue;
        }
        // This always adds a leading line feed, even when user_message is still empty.
        texts.user_message += "\n" + record.message + "\n" + problems.front().message;
        // Cleared for each pair with problems, so only the last such pair's problems end up in
        // support_text.
        texts.support_text.clear();
        for (const DependencyProblem& problem : problems)
            texts.support_text += problem.message + "\n";
        texts.support_text += problems.back().download_text;
    }
    // Stored only when the document got this far; both qualification failures return earlier.
    set_update_result_entries(std::move(rows));
    // The last child of the root, after every Device.
    out.text_element("TargetCompareState", std::to_string(state));
    out.end("SVMValidation");
    save(out);
    return texts;
}

}  // namespace kp
