// The last step of most driver paths: the work folder goes early when the run ends in a reboot
// state, and the machine restarts when the result asks for it.
#pragma once

#include <cstdint>

#include "selfextractable_controller.h"

namespace kp {

// For 2, 6 and 14 (release behaviour) returns to the folder the package started in and removes
// the work folder; for 6 it then starts the reboot. Returns `code`, except that 6 becomes 1 when
// the reboot command could not be started. A stopping run (ended_by_signal) gets 1 and nothing
// done.
uint8_t cleanup_n_exit(const SelfExtractableController& controller, uint8_t code);

// Starts "sudo shutdown -r now" without waiting for it: EXIT_REBOOT when it started, else 1
// (also, without starting it, once the run is asked to stop).
uint8_t shutdown();

}  // namespace kp
