// The run's stop latch is process-wide: a test that stops the run (as an ending signal would, at
// the moment it chooses) clears it again when its scope ends, so the tests after it start clean.
#pragma once

#include <signal.h>

#include "stop_latch.h"

namespace kp::test {

class ScopedStop {
public:
    ScopedStop() = default;
    ~ScopedStop() { kp::clear_stop_for_tests(); }
    ScopedStop(const ScopedStop&) = delete;
    ScopedStop& operator=(const ScopedStop&) = delete;

    // The signal came now.
    static void request(int sig = SIGTERM) { kp::request_stop(sig); }
};

}  // namespace kp::test
