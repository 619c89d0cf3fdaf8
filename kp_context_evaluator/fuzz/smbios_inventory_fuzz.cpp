// Any bytes as smbios_inv.xml: always a record, never a crash, a leak or a hang; a text without
// the root's name gives the empty record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kp::SMBIOSInformation information = kp::read_smbios_inventory_bytes(bytes);
    if (bytes.find("SMBIOSInventory") == std::string_view::npos &&
        !(information == kp::SMBIOSInformation{}))
        std::abort();
    return 0;
}
