/*
 * Runs the inventory command that PIEConfig.xml selects, in the work folder with a time-out,
 * judges the run, and then reads back the document it left. When that document's status is good,
 * it writes sp_inv.xml with any missing system, operating-system and BIOS entries inserted before
 * each closing tag. Control runs from invoke_inventory through run_inventory_plugin (judge,
 * take_text) to read_back_and_complete, complete_inventory and Completion, which calls
 * insert_into_inventory. That call streams the source through insert_before_each_end into
 * replace_file. inventory_settings.last_code is shared state: the runner's code is stored first
 * and may be overwritten with 1 by judge or by the read-back.
 */
#include "inventory_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "controller_bindings.h"
#include "dirs.h"
#include "document_reading.h"
#include "inventory.h"
#include "kp_cmd_execute.h"
#include "logger.h"
#include "os_identity.h"
#include "package_update_elements.h"
#include "plugin_files.h"
#include "text.h"

namespace kp {
namespace {

// 15 bytes long, so insert_before_each_end holds back at most 14 bytes that could begin a split
// tag.
constexpr std::string_view kInventoryEnd = "</SVMInventory>";
constexpr std::string_view kSpInventory = "sp_inv.xml";
constexpr std::string_view kSmbiosFile = "smbios_inv.xml";

// Both flags stay false when package.xml cannot be loaded.
struct ComponentKind {
    bool drvr = false;
    bool apac = false;
};

// "DRVR" sets drvr and "APAC" sets apac; any other component type leaves both false.
ComponentKind component_kind(const std::string& work_folder) {
    PackageXmlResult package = load_package_xml(work_folder + "/package.xml");
    if (!package.record) return {};
    return {package.record->component_type == "DRVR", package.record->component_type == "APAC"};
}

// What the read-back works on: the run's text, the file that holds the inventory, the verdict.
struct RunState {
    RunText text;
    std::string output_file;
    // Starts as true, so a default RunState (for example when PIEConfig.xml does not parse)
    // reports a failed run.
    bool failed = true;
};

// The inventory file's presence judges a run, whatever its exit code, except a partial failure
// (exit 1) of a driver or application package and a pass-through run.
bool judge(const CmdOutcome& outcome, bool pass_through, ComponentKind kind,
           const PIEPlugin& plugin, InventorySettings& settings) {
    std::optional<int> exit_code = exit_code_of(outcome.status);
    // A status that yields no exit code counts as failed, and last_code is left as the runner's
    // code.
    if (!exit_code) return true;
    // A pass-through run is never judged failed here, whatever its exit code, and last_code is not
    // touched.
    if (pass_through) {
        log_debug("Passthrough Exit Code : " + std::to_string(*exit_code));
        return false;
    }
    if (*exit_code == 1 && (kind.drvr || kind.apac)) {
        log_debug("inventory Exit Code : Partial Failure " + std::to_string(*exit_code));
        return false;
    }
    // Only this path replaces the runner's code (stored earlier in last_code) with 1.
    const bool failed = !path_exists(plugin.cli_to_file.output);
    if (failed) settings.last_code = 1;
    log_debug(std::string("Inventory Exit Code : ") + (failed ? "1" : "0"));
    return failed;
}

// The run's text by the runner's code; a finished pass-through run leaves its text in Output.xml.
void take_text(const CmdOutcome& outcome, bool pass_through, const RunText& output,
               const RunText& line, RunState& state) {
    if (outcome.code == CMD_TIMED_OUT) log_debug("Inventory Timedout");
    // Any code other than CMD_FINISHED, a time-out included, leaves state.text empty.
    if (outcome.code != CMD_FINISHED) return;
    log_debug("Inventory success. Populating the data");
    if (pass_through) {
        // Without output the line holds no output either: it is short.
        state.text = !output.empty() ? output
                                     : RunText(synthesised_document("SVMInventory", true,
                                                                    "Inventory Execution: ",
                                                                    line.str()));
        write_output_file(state.text, "Output.xml");
        state.output_file = "Output.xml";
    } else {
        // This is either the bare result line or, for longer output, the output after the
        // "Resultant String" marker.
        state.text = line;
    }
    if (state.text.empty()) log_debug("Inventory XML length is Zero");
}

RunState run_inventory_plugin(ActionContext& context, const PIEConfig& config,
                              ComponentKind kind, const std::string& work_folder) {
    InventorySettings& settings = context.inventory_settings;
    SelectedCommand selected = select_inventory_command(settings, config.inventory);
    const uint64_t timeout = select_timeout(config.inventory.timeout, settings.timeout_given,
                                            settings.timeout, TimeoutKind::Inventory);
    log_debug(selected.command);
    // With no command, nothing runs and last_code keeps its earlier value; the read-back still
    // tries the selected output file.
    if (selected.command.empty()) {
        log_debug("Inv xml not Found");
        return {RunText(), selected.output_file, true};
    }
    CmdOutcome outcome = run_command_with_timeout(selected.command, work_folder, timeout);
    // Set before judge, which may overwrite it with 1.
    settings.last_code = static_cast<int32_t>(outcome.code);
    const RunText output = output_text(outcome);
    const std::string result = result_line(outcome, "Exit code: ");
    RunText line(result);
    // Only when output.at_least(2) holds is the bare result line replaced by the text following
    // "<result>\tResultant String: ". With selected.cut, the raw output is also written to the
    // selected output file first.
    if (output.at_least(2)) {
        if (selected.cut) write_plugin_output(output, selected.output_file);
        line = output.after(result + "\tResultant String: ");
    }
    const bool pass_through = !settings.pass_through.empty();
    RunState state{RunText(), selected.output_file,
                   judge(outcome, pass_through, kind, config.inventory, settings)};
    log_debug_text(line);
    take_text(outcome, pass_through, output, line, state);
    return state;
}

// ---- completion into sp_inv.xml ---------------------------------------------------------

// X of the system entry: empty when the SMBIOS file cannot be produced or read.
std::string system_id_for_fragment() {
    // Each call regenerates smbios_inv.xml before reading it.
    if (!generate_smbios_inventory()) return std::string();
    ReadResult<SMBIOSInformation> read = parse_smbios_inventory(std::string(kSmbiosFile));
    return read.record ? read.record->system_id : std::string();
}

// B of the BIOS entry: empty when the SMBIOS file cannot be produced, "unknown" when it cannot be
// read or names no version.
std::string bios_version_for_fragment() {
    if (!generate_smbios_inventory()) return std::string();
    ReadResult<SMBIOSInformation> read = parse_smbios_inventory(std::string(kSmbiosFile));
    // Unlike a failed generation, which gives an empty string, a read failure or an empty version
    // gives "unknown".
    if (!read.record || read.record->bios_version.empty()) return "unknown";
    return read.record->bios_version;
}

bool has_bios_device(const SVMInventory& inventory) {
    for (const InventoryDevice& device : inventory.devices) {
        // Any device whose application has componentType "BIOS" counts.
        if (device.application.component_type == "BIOS") return true;
    }
    return false;
}

// Hands `text` on with `fragment` before each "</SVMInventory>", one split between two pieces
// included; false when the text could not be read.
bool insert_before_each_end(const RunText& text, std::string_view fragment,
                            const PieceConsumer& consume) {
    std::string window;  // not handed on yet: its end may start an end tag
    std::string out;
    bool more = true;
    const bool read = text.for_each_piece([&](std::string_view piece) {
        window.append(piece);
        out.clear();
        size_t from = 0;
        // Every complete end tag in the window gets the fragment written just before it.
        for (size_t at; (at = window.find(kInventoryEnd, from)) != std::string::npos;) {
            out.append(window, from, at - from).append(fragment).append(kInventoryEnd);
            from = at + kInventoryEnd.size();
        }
        // Worked example: a 100-byte window with no tag hands on 86 bytes and keeps 14. A window
        // ending in "</SVMInv" keeps those 8 bytes, so the next piece "entory>" completes the tag
        // and it is found.
        const size_t kept = std::min(window.size() - from, kInventoryEnd.size() - 1);
        out.append(window, from, window.size() - from - kept);
        window.erase(0, window.size() - kept);
        // A false return from the consumer stops the iteration; `more` records this so the
        // held-back tail is not sent afterwards.
        more = consume(out);
        return more;
    });
    // The held-back tail holds no whole end tag, so it is handed on unchanged.
    if (read && more && !window.empty()) (void)consume(window);
    return read;
}

// Each insertion works on the result of the one before; until one has succeeded that is still
// the plug-in's own file, so a failed first step never lets a stale sp_inv.xml in.
class Completion {
public:
    explicit Completion(std::string source) : source_(std::move(source)) {}

    void insert(std::string_view fragment) {
        // A failed insertion leaves the source as it was, so the next step builds on the last good
        // result. Fragments inserted earlier into sp_inv.xml are kept.
        if (insert_into_inventory(fragment, source_) == 0) source_ = kSpInventory;
    }

private:
    std::string source_;
};

void complete_inventory(const SVMInventory& inventory, const std::string& source) {
    Completion completion(source);
    bool needed = false;
    // With no devices, a System entry is added; its systemID is empty when SMBIOS data cannot be
    // produced.
    if (inventory.devices.empty()) {
        completion.insert(system_fragment(system_id_for_fragment()));
        needed = true;
    }
    // An operating-system entry is added only when the inventory names none.
    if (!inventory.operating_system.empty()) {
        log_debug("Cannot write the Os info as data is already present");
    } else {
        log_debug("write the Os info");
        OsIdentity os = identify_operating_system();
        completion.insert(operating_system_fragment(os.name, os.bitness, os.version));
        needed = true;
    }
    // A BIOS entry is added only when no device's application is of type BIOS.
    if (has_bios_device(inventory)) {
        log_debug("BIOS info is populated");
    } else {
        completion.insert(bios_fragment(bios_version_for_fragment()));
        needed = true;
    }
    // Validation reads sp_inv.xml whatever was inserted: a complete inventory is copied.
    if (!needed) completion.insert("");
}

void read_back_and_complete(ActionContext& context, const RunState& state,
                            const std::string& work_folder) {
    ReadResult<SVMInventory> read = parse_inventory(state.output_file);
    SVMInventory inventory;  // its status says false
    if (read.record) {
        log_debug("Parsed inv.xml file");
        inventory = std::move(*read.record);
    } else {
        log_debug("Failed to open inv.xml file");
    }
    // On a failed status, last_code becomes 1, the first status message is logged, and no
    // sp_inv.xml is written.
    if (!inventory.sp_status.result) {
        context.inventory_settings.last_code = 1;
        if (!inventory.sp_status.messages.empty())
            log_main(inventory.sp_status.messages.front().text);
        return;
    }
    const RunText text = read_utf8_file(work_folder + "/" + state.output_file).text;
    log_support_text(text, false);
    log_debug_text(text);
    // Only the first kRecordedDocumentBytes of the document are recorded.
    append_inventory_xml_text(text.prefix(kRecordedDocumentBytes));
    complete_inventory(inventory, state.output_file);
}

// The value is escaped for an attribute, so quotes inside it cannot end the attribute early.
std::string quoted_attribute(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escape_xml_attribute(value) + "\"";
}

}  // namespace

InventoryOutcome invoke_inventory(ActionContext& context, const std::string& work_folder) {
    const ComponentKind kind = component_kind(work_folder);
    RunState state;
    // Without a config, state keeps its defaults (failed, no text, empty output file name), and
    // the read-back below still runs.
    if (std::optional<PIEConfig> config = parse_pie_config(work_folder)) {
        log_debug("Parsing PIEConfig.xml Success");
        log_debug("PIEConfig file is valid");
        state = run_inventory_plugin(context, *config, kind, work_folder);
    } else {
        log_debug("Parsing PIEConfig.xml");
    }
    // The debug record is streamed piece by piece. A refusing consumer ends it early, and the
    // closing part is written only when every piece was read.
    log_debug_pieces([&](const PieceConsumer& consume) {
        if (!consume("temp_xml_data : (\"")) return;
        std::string escaped;
        const bool read = state.text.for_each_piece([&](std::string_view piece) {
            escaped.clear();
            append_debug_escaped(piece, escaped);
            return consume(escaped);
        });
        if (read)
            (void)consume("\", " + debug_quoted(state.output_file) + ", " +
                          (state.failed ? "1" : "0") + ")");
    });
    // Captured before the read-back, so a read-back failure changes last_code but not `failed`.
    InventoryOutcome outcome{state.text, state.failed};
    read_back_and_complete(context, state, work_folder);
    return outcome;
}

int insert_into_inventory(std::string_view fragment, const std::string& source) {
    Utf8File file = read_utf8_file(source);
    // A read error is returned as is, and sp_inv.xml is not touched.
    if (file.error != 0) return file.error;
    int error = 0;
    const auto content = [&](const PieceConsumer& consume) {
        return insert_before_each_end(file.text, fragment, consume);
    };
    if (replace_file(std::string(kSpInventory), content, &error) == WriteResult::Written) return 0;
    // A failed replace that reports no errno is still reported as EIO, never as 0.
    return error != 0 ? error : EIO;
}

std::string system_fragment(std::string_view system_id) {
    return "<System " + quoted_attribute("systemID", system_id) + "></System>";
}

// The values come from the machine's os-release file, bytes of any kind: control characters
// or bytes that are not UTF-8 would leave a document that does not read back.
std::string operating_system_fragment(std::string_view vendor, std::string_view arch,
                                      std::string_view major_version) {
    // Each value is first made valid with xml_characters and then escaped inside quoted_attribute.
    return "<OperatingSystem " + quoted_attribute("osVendor", xml_characters(vendor, false)) +
           " " + quoted_attribute("osArch", xml_characters(arch, false)) + " " +
           quoted_attribute("osMajorVersion", xml_characters(major_version, false)) + "/>";
}

std::string bios_fragment(std::string_view version) {
    // Only the version varies; every other part of this entry is fixed text.
    return "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
           "<Application componentType=\"BIOS\" " +
           quoted_attribute("version", version) +
           " display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>";
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    append_debug_escaped(text, out);
    return out + "\"";
}

void append_debug_escaped(std::string_view text, std::string& out) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The cases match ASCII only, so bytes of 0x80 and above fall to the default branch and
        // are copied unchanged.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char hex[12];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace kp
