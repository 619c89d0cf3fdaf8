/*
 * Hand-written UTF-8 and UTF-16 codecs that never consult the locale. UTF-8 decoding sizes each
 * sequence by its lead byte, checks it with kp::is_valid_utf8 and builds the value from the
 * payload bits; when a sequence fails, the byte's own value is used. Encoding writes 1 to 4 bytes
 * per value. UTF-16 bytes are first assembled into units in the requested order, then joined into
 * characters, with surrogates paired where they fit.
 */
#include "SPTextCodec.h"

#include <cstdint>

#include "text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned byte_at(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// Length of the sequence a lead byte may start; 0 when it starts none.
size_t utf8_length(unsigned lead) {
    // Neither 0xC0, 0xC1 nor any byte above 0xF4 starts a sequence, and neither do the
    // continuation bytes 0x80–0xBF.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Value of a sequence already known to be well-formed.
char32_t utf8_value(std::string_view seq) {
    // The mask, indexed by length, keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F = 3,
    // then (3 << 6) | 0x29 = 0xE9.
    static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = byte_at(seq, 0) & kLeadMask[seq.size()];
    for (size_t k = 1; k < seq.size(); ++k) value = (value << 6) | (byte_at(seq, k) & 0x3F);
    return value;
}

bool is_surrogate(char32_t v, char32_t first) {
    // Each surrogate range spans 1024 values: D800–DBFF for high units, DC00–DFFF for low units.
    return v >= first && v <= first + 0x3FF;
}

void append_utf8(std::string& out, char32_t v) {
    if (v > 0x10FFFF) v = kReplacement;
    auto put = [&out](char32_t bits) {
        out += static_cast<char>(static_cast<unsigned char>(bits));
    };
    // U+00E9 takes the two-byte case: 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Surrogate values take
    // the three-byte path unchanged.
    if (v < 0x80) {
        put(v);
    } else if (v < 0x800) {
        put(0xC0 | (v >> 6));
        put(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        put(0xE0 | (v >> 12));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
    } else {
        put(0xF0 | (v >> 18));
        put(0x80 | ((v >> 12) & 0x3F));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
    }
}

}  // namespace

std::wstring UTF8ToWide(std::string_view bytes) {
    std::wstring out;
    // The output never has more characters than the input has bytes.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_length(byte_at(bytes, i));
        std::string_view seq = bytes.substr(i, n);
        // A sequence cut off at the end, or one that kp::is_valid_utf8 rejects, is not decoded.
        // Only its lead byte becomes a character, so a lone 0xE9 gives U+00E9, and decoding
        // resumes at the next byte.
        if (n != 0 && seq.size() == n && kp::is_valid_utf8(seq)) {
            out += static_cast<wchar_t>(utf8_value(seq));
            i += n;
        } else {
            out += static_cast<wchar_t>(byte_at(bytes, i));
            ++i;
        }
    }
    return out;
}

std::string WideToUTF8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // wchar_t is signed: a negative value is outside Unicode, as is anything above U+10FFFF.
        append_utf8(out, c < 0 ? kReplacement : static_cast<char32_t>(c));
    }
    return out;
}

std::wstring DecodeUTF16(std::string_view bytes, SPByteOrder order) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t k = 0; k < units.size(); ++k) {
        unsigned first = byte_at(bytes, 2 * k);
        unsigned second = byte_at(bytes, 2 * k + 1);
        // Little-endian takes the second byte as the high byte, so 41 00 gives U+0041.
        units[k] = static_cast<char16_t>(order == SPByteOrder::Little ? (second << 8) | first
                                                                      : (first << 8) | second);
    }
    std::wstring out = DecodeUTF16Units(units);
    // The odd byte is never read into a unit; its U+FFFD comes after all the decoded characters.
    if (bytes.size() % 2 != 0) out += static_cast<wchar_t>(kReplacement);
    return out;
}

std::wstring DecodeUTF16Units(std::u16string_view units) {
    std::wstring out;
    out.reserve(units.size());
    for (size_t k = 0; k < units.size(); ++k) {
        char32_t u = units[k];
        // A high unit pairs only with a low unit directly after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A high unit at the end, or before anything else, stays
        // as itself.
        if (is_surrogate(u, 0xD800) && k + 1 < units.size() && is_surrogate(units[k + 1], 0xDC00)) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00u);
            ++k;
        }
        out += static_cast<wchar_t>(u);
    }
    return out;
}

bool UTF16ByteOrderMark(std::string_view bytes, SPByteOrder* order) {
    // order is left unchanged when no mark is found.
    if (bytes.starts_with("\xFF\xFE")) {
        *order = SPByteOrder::Little;
        return true;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        *order = SPByteOrder::Big;
        return true;
    }
    return false;
}
