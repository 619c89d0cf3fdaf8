/*
 * Counts creations for the test hook that makes one chosen creation fail.
 */
#include "KPXCreation.h"

#include "KPXCreation_testing.h"

namespace {

// Single-threaded like the rest of the engine.
unsigned long g_fail_at = 0;
unsigned long g_count = 0;

}  // namespace

bool kpx_detail::CreationFails() noexcept {
    ++g_count;
    // With g_fail_at at 3, only the third call after the reset fails.
    return g_fail_at != 0 && g_count == g_fail_at;
}

void FailCreationForTesting(unsigned long nth) {
    g_fail_at = nth;
    g_count = 0;
}

unsigned long CreationsForTesting() {
    return g_count;
}
