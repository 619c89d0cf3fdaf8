/*
 * Turns any PCI identifier text into "0x" plus upper-case hex: hex_failure parses the digits with
 * std::from_chars and names why they fail, and normalize_hex_id prints the value again.
 */
#include "hex_id.h"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <system_error>

namespace kp {
namespace {

// The kind of parse failure, or empty when `digits` is a valid unsigned 64-bit hex number.
std::string_view hex_failure(std::string_view digits, uint64_t& value) {
    // from_chars takes no sign, so one '+' is stripped here, while "-1" stays an invalid digit.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return "empty text";
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (error == std::errc::result_out_of_range) return "number too large";
    if (error != std::errc{} || stop != end) return "invalid digit";
    return {};
}

}  // namespace

std::string normalize_hex_id(std::string_view id) {
    while (id.starts_with("0x")) id.remove_prefix(2);
    uint64_t value = 0;
    if (std::string_view failure = hex_failure(id, value); !failure.empty()) {
        std::cout << "Failed with error : " << failure << std::endl;
        return "0x0000";
    }
    char digits[17] = {};
    const auto written = std::to_chars(digits, digits + sizeof digits, value, 16);
    std::string hex(digits, written.ptr);
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    // A single digit is padded: "0x0x5" gives 5, printed "5", stored "0x05"; "1f" gives "0x1F".
    if (hex.size() < 2) hex.insert(0, 1, '0');
    return "0x" + hex;
}

}  // namespace kp
