// Rollback through the payload's own tool: the step after an update that decides whether the
// framework, rather than the payload's plug-in, has to roll back, and the rollback command
// ("--urb") that extracts the package and runs the tool without an update.
#pragma once

#include <cstdint>

#include "cmd_args.h"
#include "selfextractable_controller.h"

namespace kp {

// After an update: on 17G servers the plug-in configuration decides; on earlier ones a NIC
// package whose update supports rollback, when the plug-in did not attempt it. Then writes
// UpdRollBack.lst and runs the tool. Never fails its caller: each decision is one debug line.
void framework_update_rollback(SelfExtractableController& controller);

// The rollback command: extracts the package into a new work folder and runs the payload's tool
// on its payload files, without an update. 0 done (or rollback not supported), 1 the package
// could not be read or prepared, 11 no payload files, 12 the tool failed.
uint8_t get_is_update_rollback(const CmdArgs& args);

// Creates the run's work folder (release behaviour) or takes the current folder (debug) and
// records it in `controller`. 0, or the work folder's failure code.
uint8_t pre_temp_folder_check(SelfExtractableController& controller);

}  // namespace kp
