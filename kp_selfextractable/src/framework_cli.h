// The interactive driver: option checks, the informational commands, and one interactive
// update with its prompts.
#pragma once

#include <cstdint>

#include "cmd_args.h"

namespace kp {

// The internal result code of the run; silent runs are handed to the silent driver.
uint8_t launch_start_screen_cli(const CmdArgs& args);

}  // namespace kp
