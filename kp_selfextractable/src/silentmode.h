// The silent driver: the whole update of a "-q" run without a prompt.
#pragma once

#include <cstdint>

#include "cmd_args.h"

namespace kp {

// The internal result code of the run.
uint8_t execute_in_silentmode(const CmdArgs& args);

}  // namespace kp
