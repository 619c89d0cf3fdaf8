// The record that carries one run's plug-in settings, documents and validation results from the
// drivers into the actions and validation, and the rules that choose the command line and the
// time-out handed to the command runner.
//
// The record is a value: the drivers keep one per run and every action works on its own copy,
// so a last_code written during an action is seen only inside that action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.h"
#include "pie_config.h"
#include "software_component.h"

namespace kp {

struct InventorySettings {
    std::string pass_through;  // empty: none
    std::vector<std::string> redirection_tokens;
    uint64_t timeout = 0;  // seconds, from the command line
    bool timeout_given = false;
    int32_t last_code = 0;  // of the last inventory run in this record
};

struct UpdateSettings {
    std::string pass_through;          // empty: none
    std::string selective_update;      // appended to the update command; empty: none
    std::string install_path_command;  // complete update command for an install path
    std::vector<std::string> redirection_tokens;
    uint64_t timeout = 0;  // seconds, from the command line
    bool timeout_given = false;
    int32_t last_code = 0;  // of the last update run in this record
};

// A package device and the inventory device matched to it by validation.
struct DevicePair {
    SupportedDevice package_device;
    InventoryDevice inventory_device;
    bool operator==(const DevicePair&) const = default;
};

struct ActionContext {
    InventorySettings inventory_settings;
    UpdateSettings update_settings;
    SoftwareComponent package;
    SVMInventory inventory;
    SMBIOSInformation smbios;
    std::vector<DevicePair> validated_devices;
    std::vector<OperatingSystem> valid_operating_systems;
    std::vector<Display> supported_system_displays;  // duplicates kept
    bool system_valid = true;
    bool os_valid = true;
    std::vector<std::string> fqdd_list;
    std::string language;

    // The initial record: both token lists ">", ">>", "|", everything else empty, zero or false
    // except the two validity flags.
    static ActionContext create(std::string language);

    // Replaces the pass-through text of the inventory command (for_inventory) or of the update
    // command.
    void set_pass_through(std::string_view text, bool for_inventory);
    void set_install_path_command(std::string_view command);
};

// The command up to the first occurrence of the first token (in list order) that occurs
// anywhere in it, blanks before the token kept; `cut` tells whether a token was found.
struct CutCommand {
    std::string command;
    bool cut = false;
};
CutCommand cut_redirection(std::string_view command, const std::vector<std::string>& tokens);

// The command line for the runner, the name of the file the plug-in leaves, and whether a
// redirection was cut off.
struct SelectedCommand {
    std::string command;
    std::string output_file;
    bool cut = false;
};

// Pass-through command, else the plug-in's CliToFile command cut at a redirection.
SelectedCommand select_inventory_command(const InventorySettings& settings,
                                         const PIEPlugin& plugin);
// Pass-through command, else the install-path command, else the (forced) CliToFile pair cut at a
// redirection; then the selective-update argument.
SelectedCommand select_update_command(const UpdateSettings& settings, const PIEPlugin& plugin,
                                      bool force);

enum class TimeoutKind : uint8_t { Inventory = 0, Update = 1 };

// The package's time-out, raised to the command line's when one was given and it is greater.
uint64_t select_timeout(uint64_t package_timeout, bool given, uint64_t command_line_timeout,
                        TimeoutKind kind);

}  // namespace kp
