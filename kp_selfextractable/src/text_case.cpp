#include "text_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kp {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Full lower-casing, ill-formed bytes copied unchanged; nullopt when the library cannot give it.
std::optional<std::string> lower_with_library(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) / 2) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale, never the process's default: a Turkish environment must not turn "-I"
    // into a dotless i that no option matches.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map) return std::nullopt;
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length = ucasemap_utf8ToLower(
            map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
            static_cast<int32_t>(utf8.size()), &status);
        if (length < 0) return std::nullopt;
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));  // the length it needs
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    if (std::optional<std::string> lower = lower_with_library(utf8)) return std::move(*lower);
    // Without the library, at least the ASCII options still match.
    std::string out(utf8);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kp
