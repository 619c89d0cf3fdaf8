// Path and file bytes come from outside (working folder names, plug-in log files): the UTF-8
// check and the replacement must agree and never read past the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dirs.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool valid = kp::is_valid_utf8(bytes);
    std::string lossy = kp::utf8_lossy(bytes);
    if (!kp::is_valid_utf8(lossy)) std::abort();
    if (valid != (lossy == bytes)) std::abort();
    if (kp::path_to_string(std::string(bytes)) != (valid ? bytes : std::string_view()))
        std::abort();
    return 0;
}
