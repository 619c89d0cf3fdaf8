// One action of the package (inventory, uninstall, pre-install, update, post-install) and the
// two gates on the server's side that can refuse an update before any plug-in runs: the BMC's
// lockdown mode and the identity module's update permissions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "action_context.h"

namespace kp {

// The empty file whose presence switches on the management-controller side's diagnostic logs
// while the inventory or update plug-in runs.
inline constexpr std::string_view kDebugMarkerName = "kobdebuglog";

// Creates folder/name as a new empty file, replacing what was there; a link planted under the
// name is removed, never followed. Failures are ignored.
void create_debug_marker(const std::string& folder, std::string_view name);
// Removes folder/name (a link itself, never its target). Failures are ignored.
void delete_debug_marker(const std::string& folder, std::string_view name);

// Runs the action named by `name` ("Inventory", "UnInstall", "PreInstall", "PostInstall"; any
// other name runs the update) on its own copy of the context. Returns PM_UPDATE_NOT_ALLOWED or
// LOCKDOWN_ENABLED as they are, every other result through map_exit_code. Never throws. The
// inventory of a run asked to stop fails (1) before its permission gate.
uint8_t execute_action(std::string folder, ActionContext context, std::string_view name,
                       bool force) noexcept;

// The identity module's permission gate of the inventory: PM_UPDATE_NOT_ALLOWED when the BMC
// forbids this package, 0 otherwise (also when the BMC does not answer). Reads "./package.xml".
// A run asked to stop after the generation query gets PM_UPDATE_NOT_ALLOWED without asking the
// BMC for the permissions.
uint8_t validate_pm_data();

}  // namespace kp
