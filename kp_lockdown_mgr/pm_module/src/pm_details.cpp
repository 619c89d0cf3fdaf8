// Placeholder until the secure-update disk reader is built: it grants nothing, so the
// permission gate refuses the update rather than letting it through unchecked.
#include "controller_bindings.h"
#include "logger.h"

namespace kp {

uint32_t get_pm_details() noexcept {
    try {
        log_debug("get_pm_details : the secure-update disk query is not built; no update allowed");
    } catch (...) {
    }
    return 0;
}

}  // namespace kp
