/*
 * Decodes UTF-16 bytes into UTF-8 text. The first two bytes choose the byte order and are skipped,
 * and each following pair forms one code unit. Surrogate pairs are combined into one code point,
 * and append_utf8 writes each code point as one to four bytes. Any unpaired surrogate fails the
 * whole decode.
 */
#include "utf16.h"

#include <cstddef>
#include <cstdint>

namespace kp {
namespace {

// Example: U+263A is below 0x10000, so it takes three bytes: 0xE0|0x2 = E2, 0x80|0x18 = 98 and
// 0x80|0x3A = BA.
void append_utf8(std::string& out, uint32_t code) {
    auto byte = [&out](uint32_t value) { out.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | (code >> 18));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

bool is_high_surrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> decode_utf16(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    // Any pair other than FE FF, including text with no mark at all, is read little-endian and is
    // still skipped.
    const bool big_endian = bytes[0] == '\xFE' && bytes[1] == '\xFF';
    auto unit_at = [&](size_t i) -> uint32_t {
        const auto first = static_cast<uint8_t>(bytes[i]);
        const auto second = static_cast<uint8_t>(bytes[i + 1]);
        return big_endian ? (uint32_t{first} << 8 | second) : (uint32_t{second} << 8 | first);
    };
    std::string text;
    text.reserve(bytes.size() / 2);
    // Requiring i + 1 to be in range drops a trailing odd byte.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = unit_at(i);
        // A low surrogate with no high surrogate before it fails.
        if (is_low_surrogate(unit)) return std::nullopt;
        if (is_high_surrogate(unit)) {
            // The high surrogate needs its partner's two bytes at i + 2 and i + 3.
            if (i + 3 >= bytes.size()) return std::nullopt;
            const uint32_t low = unit_at(i + 2);
            if (!is_low_surrogate(low)) return std::nullopt;
            // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low unit; the loop's own step then moves past it.
            i += 2;
        }
        append_utf8(text, unit);
    }
    return text;
}

}  // namespace kp
