// The one normal form of PCI identifiers, so that package and inventory compare equal.
#pragma once

#include <string>
#include <string_view>

namespace kp {

// "0x" and upper-case hex digits, at least two (8086 and 0x8086 give 0x8086, 0 gives 0x00).
// Leading lower-case "0x" prefixes are all removed; "0X" is not a prefix. A text that is not an
// unsigned 64-bit hex number gives "0x0000" and a "Failed with error : " line on standard output.
std::string normalize_hex_id(std::string_view id);

}  // namespace kp
