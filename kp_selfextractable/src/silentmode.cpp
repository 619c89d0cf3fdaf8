#include "silentmode.h"

#include "logger.h"

namespace kp {

uint8_t execute_in_silentmode(const CmdArgs& /*args*/) {
    log_debug("execute_in_silentmode() - Begin");
    return 1;
}

}  // namespace kp
