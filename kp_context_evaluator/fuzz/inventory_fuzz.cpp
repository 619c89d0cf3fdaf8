// Any bytes as an inventory document: a record or a failure, never a crash, a leak or a hang.
// Also checks that a failure carries no record and that a text without the root's name reads
// as the starting record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fake_controller.h"
#include "inventory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kp::test::start_quiet_fuzzing_without_controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kp::ReadResult<kp::SVMInventory> result = kp::read_inventory_bytes(bytes);
    if (result.record.has_value() != (result.failure == kp::ReadFailure::None)) std::abort();
    if (result.record && bytes.find("SVMInventory") == std::string_view::npos) {
        kp::SVMInventory starting;
        starting.sp_status.result = true;
        if (!(*result.record == starting)) std::abort();
    }
    return 0;
}
