// Lower-casing of command-line text, so options match whatever case the user typed.
#pragma once

#include <string>
#include <string_view>

namespace kp {

// Unicode lower-case copy of UTF-8 text, one character at a time (no context rules such as the
// final sigma). Bytes that are not well-formed UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view utf8);

}  // namespace kp
