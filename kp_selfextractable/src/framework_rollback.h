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

}  // namespace kp
