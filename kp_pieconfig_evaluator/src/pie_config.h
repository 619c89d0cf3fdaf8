// The payload's plug-in description, PIEConfig.xml, as one plain record.
//
// Every call reads the file again; callers keep no reader state and log their own message when
// a read fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd_io.h"

namespace kp {

struct PIECommand {
    std::string command;
    std::string output;  // name of the file the plug-in writes
    bool operator==(const PIECommand&) const = default;
};

struct PIEMessage {
    std::uint32_t id = 0;
    std::string text;
    bool operator==(const PIEMessage&) const = default;
};

struct PIEPlugin {
    std::uint64_t type = 0;
    std::string description;
    std::uint64_t timeout = 0;  // seconds
    std::string startfile;
    std::string cli_to_stdout;
    PIECommand cli_to_file;
    std::string cliforce_to_stdout;
    PIECommand cliforce_to_file;
    std::vector<std::string> modules;
    std::vector<PIEMessage> messages;
    bool operator==(const PIEPlugin&) const = default;
};

// An optional feature of the package; an empty name means the package does not offer it.
struct PIEFeature {
    std::string name;
    std::string value;  // e.g. "-su " for selective update, trailing blank kept
    std::string value_separator;
    bool operator==(const PIEFeature&) const = default;
};

// Default-constructed, this is the empty configuration callers use before a successful read
// (all three flags false); a read document starts from copy_required true.
struct PIEConfig {
    std::string operating_system;
    bool copy_required = false;
    bool reboot_required = false;
    bool redfish_rollback_required = false;

    PIEPlugin inventory;
    PIEPlugin execution;
    PIEPlugin uninstall;
    PIEPlugin pre_install;
    PIEPlugin post_install;

    PIEFeature extract_drivers;
    PIEFeature install_drivers_only;
    PIEFeature install_path;
    PIEFeature disable_force_update;
    PIEFeature selective_update;
    PIEFeature uninstall_supported;

    bool operator==(const PIEConfig&) const = default;
};

// Largest PIEConfig.xml read; real ones are a few kilobytes.
inline constexpr std::size_t kMaxPieConfigBytes = 16u * 1024u * 1024u;

// PIEConfig.xml of a folder opened read-only, or the errno of the failed open. Closes itself.
class PieConfigFile {
public:
    PieConfigFile(UniqueFd fd, int error) : fd_(std::move(fd)), error_(error) {}

    bool is_open() const { return fd_.valid(); }
    int error() const { return error_; }
    // Whole content; nullopt unless it is a regular file that reads completely within
    // kMaxPieConfigBytes.
    std::optional<std::string> read_all() const;

private:
    UniqueFd fd_;
    int error_;
};

// Opens directory + "/PIEConfig.xml" (no test for a trailing '/': "./" gives ".//PIEConfig.xml").
// Never blocks on a FIFO planted under that name.
PieConfigFile open_pie_config(std::string_view directory);

// Reads PIEConfig.xml of the folder; nullopt when it is missing, unreadable or not readable as
// a document, with no further detail.
std::optional<PIEConfig> parse_pie_config(std::string_view directory);

// The same reading over the document's bytes: a document the parser refuses is read once more
// as UTF-8 text with every U+FEFF removed (a byte-order mark, for one).
std::optional<PIEConfig> parse_pie_config_text(std::string_view document);

}  // namespace kp
