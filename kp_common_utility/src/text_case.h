// Unicode case mapping and the numeric-character test, the same everywhere: the Unicode data of
// one library, the root locale, never the process's own, so that a Turkish or other environment
// cannot change how options, device identifiers or version texts compare.
#pragma once

#include <string>
#include <string_view>

namespace kp {

// Unicode lower-case copy of UTF-8 text, with the language-independent context rules (a
// final capital sigma becomes the final small sigma: "-ΑΣ" gives "-ας"). Bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view utf8);

// Unicode upper-case copy of UTF-8 text (full mapping: "ß" gives "SS"). Bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string unicode_upper(std::string_view utf8);

// True when the code point's general category is Nd, Nl or No: decimal digits of any script,
// letter numbers (Roman numerals) and other numbers (superscripts, fractions).
bool is_unicode_numeric(char32_t code_point);

// True when every character of the UTF-8 text is numeric in the sense above; true for the empty
// text, false when any byte is not part of well-formed UTF-8.
bool is_all_numeric(std::string_view utf8);

}  // namespace kp
