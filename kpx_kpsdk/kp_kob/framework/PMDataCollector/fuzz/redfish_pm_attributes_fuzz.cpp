// The reading of the BMC's identity-module attribute answer: any text, no crash, and only the
// four permission bits may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RedfishPMDetails.h"
#include "RedfishPMDetails_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetRedfishPMDetailsForTesting();
    const bool read =
        parse_redfish_pm_attributes(std::string(reinterpret_cast<const char*>(data), size));
    const uint32_t flags = RedfishPMFlagsForTesting();
    if ((flags & ~0x3Fu) != 0 || (flags & 0x30u) != 0x30u) std::abort();
    // An answer whose attributes were not read changes nothing.
    if (!read && flags != 0x3Fu) std::abort();
    // Bits 2 and 3 go together.
    if (((flags >> 2) & 1u) != ((flags >> 3) & 1u)) std::abort();
    return 0;
}
