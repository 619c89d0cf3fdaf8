// The update run and the installation phases (uninstall, pre-install, post-install): the
// plug-in's commands from PIEConfig.xml run in the work folder, the update's result read back.
//
// File names without a folder are relative to the current directory, the work folder during
// an action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "action_context.h"
#include "plugin_files.h"  // RunText

namespace kp {

struct UpdateOutcome {
    RunText message;          // the run's text; empty when the run produced none
    std::string output_file;  // the file that holds the update result
    uint8_t exit_code = 1;    // the plug-in's own; 1 when it did not exit or did not run
    // The command ran and exited by itself: not killed at its time-out, not ended by a signal.
    bool ran_to_end = false;
};

// Runs the update command (normal, forced, pass-through or install path, with the
// selective-update argument); writes update_settings.last_code of `context` when a command runs.
UpdateOutcome exec_command(ActionContext& context, const std::string& work_folder, bool force);

// Logs and keeps the update-result document the run left.
void read_update_result(const std::string& work_folder, const UpdateOutcome& outcome);

// Runs the "UnInstall", "PreInstall" or "PostInstall" command; its exit code, 1 when it did not
// exit or there was nothing to run.
uint8_t invoke_handle_installation_phases(std::string_view phase, const std::string& work_folder);

int32_t get_inventory_ret_code(const ActionContext& context);
int32_t get_execution_ret_code(const ActionContext& context);

}  // namespace kp
