// Response heads and paths from a BMC: header parsing, the redaction of session secrets and the
// path rule must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "RedfishUtils.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool secret_name(const std::string& name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "set-cookie" || lower == "x-auth-token";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    RedfishHeaderMap headers;
    ParseHeaderLines(text, headers);
    for (const auto& [key, value] : headers) {
        check(!key.empty() || value.size() <= text.size());
        check(key.find_first_of(" \r\n") == std::string::npos);
        check(value.find_first_of(" \r\n") == std::string::npos);
        check(value.empty() || (value.front() != '\t' && value.back() != '\t'));
    }

    // After redaction no secret header keeps a value of its own.
    RedfishHeaderMap redacted;
    ParseHeaderLines(RedactHeaderText(text), redacted);
    for (const auto& [key, value] : redacted) {
        if (secret_name(key)) check(value == "<redacted>");
    }

    if (IsSafeBmcPath(text)) {
        check(text.front() == '/');
        check(text.size() == 1 || text[1] != '/');
        check(text.find_first_of("@\\ \t\r\n") == std::string::npos);
    }
    (void)StripQuotes(text);
    (void)FormatHex4(text);
    return 0;
}
