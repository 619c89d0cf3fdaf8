// The update side's Redfish permission query: the management-controller side's own query, which
// logs to the shared debug log and never throws.
#include "RedfishPMDetails.h"
#include "controller_bindings.h"

namespace kp {

uint32_t get_redfish_pm_details() noexcept {
    try {
        return ::get_redfish_pm_details();
    } catch (...) {
        // A ready Trovik that allows nothing: 0 would read as "not a Trovik" and pass the gate.
        return PM_BMC_IS_TROVIK | PM_BMC_READY;
    }
}

}  // namespace kp
