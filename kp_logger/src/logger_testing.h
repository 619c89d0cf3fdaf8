// Test-only: lets a test put a logger of its own in the process's place. The product never
// calls this; the process's logger is otherwise set once by init_logger.
#pragma once

#include "logger.h"

namespace kp::testing {

// Makes `logger` (may be null) the process's logger and returns the one it replaces.
Logger* exchange_process_logger(Logger* logger);

}  // namespace kp::testing
