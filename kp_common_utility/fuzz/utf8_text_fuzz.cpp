// Path and file bytes come from outside (working folder names, plug-in log files and output): the
// UTF-8 check and the replacement must agree and never read past the input, and the replacement
// done piece by piece must give the text of the whole.
#include <algorithm>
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
    // Pieces of 1 to 7 bytes, their lengths taken from the bytes themselves.
    kp::Utf8LossyDecoder decoder;
    std::string decoded;
    for (size_t at = 0, i = 0; at < size; ++i) {
        const size_t length = std::min<size_t>(size - at, 1 + data[i % size] % 7);
        decoder.feed(bytes.substr(at, length), decoded);
        at += length;
    }
    decoder.finish(decoded);
    if (decoded != lossy) std::abort();
    if (kp::path_to_string(std::string(bytes)) != (valid ? bytes : std::string_view()))
        std::abort();
    return 0;
}
