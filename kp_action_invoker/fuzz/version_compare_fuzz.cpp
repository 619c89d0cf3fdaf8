// Two version texts (split at the first NUL byte): the comparison says 0 exactly when the texts
// are identical, never anything but 1, 0 or -1, and a newer text is older the other way round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dependency_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string_view current = input.substr(0, cut);
    const std::string_view next = cut == std::string_view::npos ? input : input.substr(cut + 1);
    const int8_t forward = kp::version_compare(current, next);
    const int8_t backward = kp::version_compare(next, current);
    if (forward < -1 || forward > 1) std::abort();
    if ((forward == 0) != (current == next)) std::abort();
    if (forward == 1 && backward != -1) std::abort();
    if (kp::version_compare(current, current) != 0) std::abort();
    size_t part_bytes = 0;
    for (std::string_view part : kp::split_version(current)) part_bytes += part.size();
    if (part_bytes > current.size()) std::abort();
    return 0;
}
