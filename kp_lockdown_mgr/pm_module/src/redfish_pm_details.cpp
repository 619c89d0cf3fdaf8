// Placeholder until the Redfish permission query is built. It answers "a ready Trovik that
// allows nothing": 0 would read as "not a Trovik" and let the update past the gate.
#include "controller_bindings.h"
#include "logger.h"

namespace kp {

uint32_t get_redfish_pm_details() noexcept {
    try {
        log_debug("get_redfish_pm_details : the Redfish permission query is not built; "
                  "no update allowed");
    } catch (...) {
    }
    return PM_BMC_IS_TROVIK | PM_BMC_READY;
}

}  // namespace kp
