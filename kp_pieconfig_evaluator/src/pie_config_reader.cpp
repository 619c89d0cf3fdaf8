/*
 * Turns a flat list of XML parse events into a PIEConfig record by replaying them through a
 * ConfigBuilder. The builder keeps a stack of open elements, and each element holds its own latest
 * text run. Start events record attributes. End events route the closing element's text by its
 * name and its parent's name. Scratch records for the current plug-in, feature, command pair and
 * commandLine live across elements. They are moved into the config only when their container
 * closes, so content seen early lands in the next container that closes. Name comparisons are
 * exact string matches on the event names.
 */
#include "pie_config_reader.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "text.h"
#include "text_rules.h"

namespace kp::pieconfig {
namespace {

using PluginSlot = PIEPlugin PIEConfig::*;
using FeatureSlot = PIEFeature PIEConfig::*;

// Exact, case-sensitive lookup of a plug-in description. Anything else, such as "Execution",
// "execution", "uninstall" or an empty description, falls through to the execution slot.
PluginSlot plugin_slot(std::string_view description) {
    static constexpr std::array<std::pair<std::string_view, PluginSlot>, 4> slots{{
        {"Inventory", &PIEConfig::inventory},
        {"UnInstall", &PIEConfig::uninstall},
        {"PreInstall", &PIEConfig::pre_install},
        {"PostInstall", &PIEConfig::post_install},
    }};
    for (const auto& [name, slot] : slots) {
        if (name == description) return slot;
    }
    return &PIEConfig::execution;
}

// Returns nullptr for any name not in the table, which makes end_container drop that feature.
FeatureSlot feature_slot(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, FeatureSlot>, 6> slots{{
        {"ExtractDrivers", &PIEConfig::extract_drivers},
        {"InstallDriversOnly", &PIEConfig::install_drivers_only},
        {"InstallPath", &PIEConfig::install_path},
        {"DisableForceUpdate", &PIEConfig::disable_force_update},
        {"SelectiveUpdate", &PIEConfig::selective_update},
        {"UnInstallSupported", &PIEConfig::uninstall_supported},
    }};
    for (const auto& [slot_name, slot] : slots) {
        if (slot_name == name) return slot;
    }
    return nullptr;
}

// The scratch members plugin_, feature_, pending_command_ and pending_line_ are not tied to the
// element being read; they are cleared only when their container closes. For example, a Module
// placed before any Plugin is stored in the next Plugin that closes.
class ConfigBuilder {
public:
    // The reading default is copy_required true, while a default-constructed PIEConfig has it
    // false. Only a CopyRequired text of exactly "0" clears it.
    ConfigBuilder() { config_.copy_required = true; }

    // false once the document turns out to be unreadable.
    bool apply(const xml::Event& event);
    bool finished() const { return finished_; }
    // Moves the record out, so it is meant to be called once, after the events have been applied.
    PIEConfig take() { return std::move(config_); }

private:
    // Each open element keeps the text written directly inside it, so an element without text
    // of its own reads as empty rather than inheriting whatever text came before it.
    struct OpenElement {
        std::string name;
        std::string text;
    };

    void start(const xml::Event& event);
    void start_plugin(const std::vector<xml::Attribute>& attributes);
    void start_command_line(const std::vector<xml::Attribute>& attributes);
    bool end();
    void end_command(std::string_view parent, std::string text);
    void end_output(std::string_view parent, std::string text);
    void end_flag_or_plugin_text(std::string_view name, std::string text);
    void end_container(std::string_view name);

    // Stack of currently open elements; back() is the innermost one, and its name is the parent
    // when the next element closes.
    std::vector<OpenElement> open_;
    PIEConfig config_;
    PIEPlugin plugin_;
    // Reset to 0 at each Message start, so a Message without a readable id gets 0 rather than the
    // previous message's id.
    std::uint32_t message_id_ = 0;
    // Command text from outside the two stdout forms waits here until the next Output closes,
    // whatever that Output's parent is.
    PIECommand pending_command_;
    PIEFeature feature_;
    PIEFeature pending_line_;  // value and value_separator of a commandLine
    // Set only by EndDocument. A run of events that stops earlier leaves it false and the read is
    // refused.
    bool finished_ = false;
};

bool ConfigBuilder::apply(const xml::Event& event) {
    switch (event.type) {
        case xml::EventType::StartElement:
            start(event);
            return true;
        case xml::EventType::Characters:
            // Assignment, not append: for "a<!-- note --><x/>b" the element keeps only "b". Text
            // arriving when no element is open is ignored.
            if (!open_.empty()) open_.back().text = event.text;
            return true;
        case xml::EventType::EndElement:
            return end();
        case xml::EventType::EndDocument:
            finished_ = true;
            return true;
        case xml::EventType::Error:
            return false;
        default:  // whitespace-only text, CDATA, processing instructions
            return true;
    }
}

void ConfigBuilder::start(const xml::Event& event) {
    // Pushed before the attributes are handled, with empty text, so an element that never gets
    // text of its own closes as "".
    open_.push_back({event.name, {}});
    if (event.name == "Plugin") {
        start_plugin(event.attributes);
    } else if (event.name == "Message") {
        message_id_ = 0;
        for (const auto& a : event.attributes) {
            // An unparseable id, or one that does not fit 32 bits such as 4294967296, gives 0.
            if (a.name == "id") message_id_ = parse_unsigned<std::uint32_t>(a.value).value_or(0);
        }
    } else if (event.name == "Feature") {
        for (const auto& a : event.attributes) {
            if (a.name == "name") feature_.name = a.value;
        }
    } else if (event.name == "commandLine") {
        start_command_line(event.attributes);
    }
}

// Attributes are handled in order. Every attribute other than description and timeout, for example
// kind="4", is parsed as the type, so the last such attribute wins.
void ConfigBuilder::start_plugin(const std::vector<xml::Attribute>& attributes) {
    for (const auto& a : attributes) {
        if (a.name == "description") {
            plugin_.description = a.value;
        } else if (a.name == "timeout") {
            // A value that fails to parse as a 64-bit unsigned number becomes 0 instead of
            // rejecting the document.
            plugin_.timeout = parse_unsigned<std::uint64_t>(a.value).value_or(0);
        } else {
            plugin_.type = parse_unsigned<std::uint64_t>(a.value).value_or(0);
        }
    }
}

// The document spells the second attribute "valueSeperator"; any attribute but "value" counts.
void ConfigBuilder::start_command_line(const std::vector<xml::Attribute>& attributes) {
    for (const auto& a : attributes) {
        (a.name == "value" ? pending_line_.value : pending_line_.value_separator) = a.value;
    }
}

bool ConfigBuilder::end() {
    if (open_.empty()) return false;
    // The element is moved out before popping, so that the new top of the stack names its parent;
    // at the root the parent is an empty view.
    OpenElement element = std::move(open_.back());
    open_.pop_back();
    std::string_view parent = open_.empty() ? std::string_view{} : open_.back().name;
    if (element.name == "Command" || element.name == "Output") {
        if (open_.empty()) return false;  // a bare Command or Output describes no plug-in
        if (element.name == "Command") {
            end_command(parent, std::move(element.text));
        } else {
            end_output(parent, std::move(element.text));
        }
        return true;
    }
    // Every other element goes through both handlers. Their name sets do not overlap, so at most
    // one of them acts, and unknown names change nothing.
    end_flag_or_plugin_text(element.name, std::move(element.text));
    end_container(element.name);
    return true;
}

// Under CliToStdout or CliforceToStdout the Command is stored directly. Under any other parent it
// becomes the pending command for the next Output.
void ConfigBuilder::end_command(std::string_view parent, std::string text) {
    if (parent == "CliToStdout") {
        plugin_.cli_to_stdout = std::move(text);
    } else if (parent == "CliforceToStdout") {
        plugin_.cliforce_to_stdout = std::move(text);
    } else {
        pending_command_.command = std::move(text);
    }
}

// The pair is taken when Output ends: a Command placed after its Output waits for the next one.
void ConfigBuilder::end_output(std::string_view parent, std::string text) {
    // The pending pair is cleared under every parent. So a Command/Output pair under Rollback is
    // consumed there and does not leak into a following CliToFile.
    pending_command_.output = std::move(text);
    if (parent == "CliToFile") plugin_.cli_to_file = pending_command_;
    if (parent == "CliforceToFile") plugin_.cliforce_to_file = pending_command_;
    pending_command_ = {};
}

void ConfigBuilder::end_flag_or_plugin_text(std::string_view name, std::string text) {
    // The flags only move away from their reading defaults. CopyRequired clears only on exactly
    // "0", and the other two set only on exactly "1", so " 0" or "true" change nothing and a later
    // element cannot undo an earlier one. OperatingSystem is taken regardless of its parent.
    if (name == "Startfile") {
        plugin_.startfile = std::move(text);
    } else if (name == "OperatingSystem") {
        config_.operating_system = std::move(text);
    } else if (name == "CopyRequired") {
        if (text == "0") config_.copy_required = false;
    } else if (name == "RebootRequired") {
        if (text == "1") config_.reboot_required = true;
    } else if (name == "RedfishRollbackRequired") {
        if (text == "1") config_.redfish_rollback_required = true;
    } else if (name == "Module") {
        // Each Module closes into one entry, even with empty text, so an empty <Module/> still
        // adds "".
        plugin_.modules.push_back(std::move(text));
    } else if (name == "Message") {
        plugin_.messages.push_back({message_id_, std::move(text)});
    }
}

void ConfigBuilder::end_container(std::string_view name) {
    if (name == "Plugin") {
        // The plug-in goes into the slot chosen by its description, and std::exchange leaves
        // plugin_ empty for the next Plugin. A second plug-in for the same slot overwrites the
        // first.
        PluginSlot slot = plugin_slot(plugin_.description);
        config_.*slot = std::exchange(plugin_, {});
    } else if (name == "commandLine") {
        // A commandLine fills the feature's value and separator; an attribute that is absent
        // leaves its field empty.
        feature_.value = std::move(pending_line_.value);
        feature_.value_separator = std::move(pending_line_.value_separator);
        pending_line_ = {};
    } else if (name == "Feature") {
        // Unknown feature names are dropped, but feature_ is reset in every case so nothing
        // carries over to the next Feature.
        if (FeatureSlot slot = feature_slot(feature_.name)) config_.*slot = feature_;
        feature_ = {};
    }
}

}  // namespace

std::optional<PIEConfig> read_pie_config_events(const std::vector<xml::Event>& events) {
    ConfigBuilder builder;
    for (const auto& event : events) {
        // Stops at the first refused event, such as an Error event or an end with nothing open.
        if (!builder.apply(event)) return std::nullopt;
    }
    // A well-formed prefix with no EndDocument event is refused.
    if (!builder.finished()) return std::nullopt;
    return builder.take();
}

}  // namespace kp::pieconfig
