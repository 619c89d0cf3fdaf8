// The text of the plug-in description's second reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp::pieconfig {

// The bytes as UTF-8 text without any U+FEFF; nullopt when they are not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included).
std::optional<std::string> utf8_without_feff(std::string_view bytes);

}  // namespace kp::pieconfig
