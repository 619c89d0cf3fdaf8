// The update permissions of a server before the 17th generation, from the BMC's secure-update
// disk. Nothing may escape to the update side: a failure keeps the permissions as they were.
#include "PMDetails.h"
#include "controller_bindings.h"

namespace kp {

uint32_t get_pm_details() noexcept {
    try {
        return GetPMDetailsFlags();
    } catch (...) {
        return PMPermissionFlags();
    }
}

}  // namespace kp
