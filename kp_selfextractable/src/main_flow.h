// The package's main sequence, after the process start-up of the executable's own main: the
// executable record, log folders, options, logs, single-instance lock, root and space checks,
// the drivers, and the exit steps. Returns the process exit status.
#pragma once

#include <cstdint>

namespace kp {

uint8_t package_main(int argc, const char* const* argv);

}  // namespace kp
