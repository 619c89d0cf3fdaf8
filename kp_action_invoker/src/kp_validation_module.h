// Package validation: whether the package may be applied to this machine (system identity,
// operating system, devices, dependencies), and validation.xml, the record of that decision
// which the activation rules read after the update.
//
// File names without a folder are relative to the current directory, the work folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "action_context.h"

namespace kp {

inline constexpr uint8_t VALIDATION_OK = 0;
inline constexpr uint8_t HARD_DEPENDENCY_UNMET = 4;
inline constexpr uint8_t QUALIFICATION_FAILED = 5;
inline constexpr uint8_t SOFT_DEPENDENCY_UNMET = 13;

struct ValidationOutcome {
    uint8_t code = VALIDATION_OK;
    std::string message;  // for the user; may be empty
};

// Where the download hints of unmet dependencies point: a dependency's path is appended.
inline constexpr std::string_view kDownloadBaseAddress = "https://downloads.vesk.com/";

// Loads package.xml, sp_inv.xml and smbios_inv.xml (written first through the controller side)
// into the context, narrows the inventory to the selective-update FQDDs, checks system,
// operating system, devices and dependencies (the first failure ends the checks), writes
// validation.xml and copies it into the support log. Never fails: every road gives an outcome.
ValidationOutcome validate_package(ActionContext& context);

struct ValidationTexts {
    std::string user_message;
    std::string support_text;
};

// Writes "validation.xml" from the context as validation left it, replaces the logger's
// update-result rows on the roads that reach the devices, and returns the texts for the user
// and the support log. `dependency_devices` are the inventory devices the dependency problems
// are looked up in: all of them, also when a selective update narrowed the context's list.
ValidationTexts create_validation_xml(
    const ActionContext& context, const std::vector<InventoryDevice>& dependency_devices,
    std::string_view download_base_address = kDownloadBaseAddress);
// The same with the context's own inventory devices.
ValidationTexts create_validation_xml(const ActionContext& context);

// The CompareState of the pairs: 1 some device gets a newer version, 2 only same versions,
// 3 only older ones, 4 same and older ones, -1 no pairs.
int8_t compare_state(const ActionContext& context);

// The identifier as validation.xml writes it: leading '0' and 'x' characters removed, "0" when
// nothing else was left of a non-empty one.
std::string short_hex_id(std::string_view id);

}  // namespace kp
