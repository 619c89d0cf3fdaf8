#include "text_rules.h"

#include "text.h"

namespace kp::pieconfig {

std::optional<std::string> utf8_without_feff(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    // In valid UTF-8 these three bytes can only be U+FEFF itself: 0xEF never continues a
    // sequence, so a match always starts on a character boundary.
    constexpr std::string_view feff = "\xEF\xBB\xBF";
    std::string text;
    text.reserve(bytes.size());
    for (size_t at; (at = bytes.find(feff)) != std::string_view::npos;) {
        text.append(bytes.substr(0, at));
        bytes.remove_prefix(at + feff.size());
    }
    text.append(bytes);
    return text;
}

}  // namespace kp::pieconfig
