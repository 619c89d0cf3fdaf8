// The control file's token reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "PMDetails.h"
#include "PMDetails_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetPMPermissionsForTesting();
    ApplyPMControlText(reinterpret_cast<const char*>(data), size);
    if (PMPermissionFlags() > 15) __builtin_trap();
    return 0;
}
