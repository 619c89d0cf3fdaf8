// UTF-16 documents (package.xml, and the update result's second pass) decoded to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp {

// The first two bytes are the byte-order mark and never part of the text: FE FF selects
// big-endian, any other pair little-endian. nullopt for fewer than two bytes or an unpaired
// surrogate. A trailing odd byte is not a code unit and is dropped.
std::optional<std::string> decode_utf16(std::string_view bytes);

}  // namespace kp
