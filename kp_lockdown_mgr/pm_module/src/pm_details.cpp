// The update permissions of a server before the 17th generation, from the BMC's secure-update
// disk. Nothing may escape to the update side: a failure keeps the permissions as they were, and
// a run asked to stop is granted nothing.
#include "PMDetails.h"
#include "controller_bindings.h"
#include "stop_latch.h"

namespace kp {

uint32_t get_pm_details() noexcept {
    try {
        return GetPMDetailsFlags();
    } catch (...) {
        return stop_requested() ? 0 : PMPermissionFlags();
    }
}

}  // namespace kp
