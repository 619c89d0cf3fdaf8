// The volume-label reader over arbitrary device contents, through the same read cache.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FatVolumeLabel.h"

// The device is the fuzz input itself: a read starting at or past its end gives 0 bytes, and one
// crossing the end is cut short.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DeviceReadCache device([data, size](void* buffer, size_t count, uint64_t offset) -> ssize_t {
        if (offset >= size) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
        std::memcpy(buffer, data + offset, n);
        return static_cast<ssize_t>(n);
    });
    const std::string label = ReadFatVolumeLabel(device);
    // A label never exceeds 11 bytes, so a longer one traps as a crash.
    if (label.size() > 11) __builtin_trap();
    return 0;
}
