// Lower-casing of command-line text, so options match whatever case the user typed.
#pragma once

#include <string>
#include <string_view>

namespace kp {

// Unicode lower-case copy of UTF-8 text, with the language-independent context rules (a
// final capital sigma becomes the final small sigma: "-ΑΣ" gives "-ας"). Bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view utf8);

}  // namespace kp
