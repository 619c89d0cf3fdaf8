// Any bytes as PIEConfig.xml: the reader returns a record or a failure, never crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pie_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    (void)kp::parse_pie_config_text(document);
    return 0;
}
