#include "KVTString.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

char16_t unit(unsigned value) {
    return static_cast<char16_t>(value & 0xFFFFu);
}

// Length of the sequence a lead byte starts (continuation bytes are taken by position,
// whatever they hold); 0 for the bytes F8-FF, which start none.
size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead <= 0xDF) return 2;  // stray continuation bytes and C0/C1 count as two-byte leads
    if (lead <= 0xEF) return 3;
    if (lead <= 0xF7) return 4;
    return 0;
}

void append_code_point(std::u16string& out, unsigned v) {
    // Four-byte forms of values below U+10000 or above U+10FFFF would wrap into wrong
    // surrogates; they stand for one replacement character instead.
    if (v < 0x10000 || v > 0x10FFFF) {
        out += kReplacement;
        return;
    }
    out += unit(0xD800 + ((v - 0x10000) >> 10));
    out += unit(0xDC00 + (v & 0x3FF));
}

// Decodes one sequence of `length` bytes at `i` (all present).
void decode_sequence(std::string_view text, size_t i, size_t length, std::u16string& out) {
    unsigned b = byte_at(text, i);
    auto cont = [&](size_t k) { return static_cast<unsigned>(byte_at(text, i + k) & 0x3F); };
    switch (length) {
        case 1:
            out += unit(b);
            break;
        case 2:
            out += unit(((b & 0x1F) << 6) | cont(1));
            break;
        case 3:
            out += unit(((b & 0x0F) << 12) | (cont(1) << 6) | cont(2));
            break;
        default:
            append_code_point(out, ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3));
    }
}

// Lenient UTF-8: a byte F8-FF becomes U+FFFD; a sequence cut off by the end of the text ends
// the decoding without a unit, so nothing is read past the text.
std::u16string decode_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = sequence_length(byte_at(text, i));
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (length > text.size() - i) break;
        decode_sequence(text, i, length, out);
        i += length;
    }
    return out;
}

std::u16string from_wide(const wchar_t* text) {
    std::u16string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) out += unit(static_cast<unsigned>(*text));
    return out;
}

std::u16string from_utf8(const char* text) {
    return text == nullptr ? std::u16string() : decode_utf8(std::string_view(text));
}

void append_byte(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
}

void encode_unit(std::string& out, unsigned u) {
    if (u < 0x80) {
        append_byte(out, u);
    } else if (u < 0x800) {
        append_byte(out, 0xC0 | (u >> 6));
        append_byte(out, 0x80 | (u & 0x3F));
    } else {
        append_byte(out, 0xE0 | (u >> 12));
        append_byte(out, 0x80 | ((u >> 6) & 0x3F));
        append_byte(out, 0x80 | (u & 0x3F));
    }
}

void encode_code_point(std::string& out, unsigned v) {
    append_byte(out, 0xF0 | (v >> 18));
    append_byte(out, 0x80 | ((v >> 12) & 0x3F));
    append_byte(out, 0x80 | ((v >> 6) & 0x3F));
    append_byte(out, 0x80 | (v & 0x3F));
}

bool is_high_surrogate(unsigned u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(unsigned u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

bool contains_unit(const std::u16string& set, char16_t u) {
    return set.find(u) != std::u16string::npos;
}

// The most replacements one ReplaceAll makes: the text's length times the replacement's length
// plus one. Ample for ordinary edits; it is there so that a replacement feeding itself ends.
size_t replacement_bound(size_t text_length, size_t to_length) {
    size_t bound = 0;
    if (__builtin_mul_overflow(text_length, to_length + 1, &bound)) return std::numeric_limits<size_t>::max();
    return bound;
}

}  // namespace

KVTString::KVTString(const char* text, int encoding) {
    if (text == nullptr) return;
    if (encoding == kUtf8) {
        std::u16string::operator=(decode_utf8(text));
    } else if (encoding == kSignExtend) {
        for (const char* p = text; *p != '\0'; ++p) {
            push_back(unit(static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*p)))));
        }
    }
}

KVTString::KVTString(const wchar_t* text) : std::u16string(from_wide(text)) {}

KVTString::KVTString(const std::u16string& units) : std::u16string(units) {}

KVTString::KVTString(std::u16string&& units) noexcept : std::u16string(std::move(units)) {}

KVTString::KVTString(const KVTString& source, size_t pos, size_t count)
    : std::u16string(source.empty() ? std::u16string() : source.substr(pos, count)) {}

KVTString::KVTString(const KVTString& other)
    : std::u16string(other.data(), std::char_traits<char16_t>::length(other.c_str())) {}

KVTString& KVTString::operator=(const KVTString& other) {
    if (this != &other) std::u16string::operator=(other);
    return *this;
}

KVTString& KVTString::operator+=(const char* utf8) {
    append(from_utf8(utf8));
    return *this;
}

std::wstring KVTString::ToWString() const {
    std::wstring wide;
    wide.reserve(size());
    for (char16_t u : *this) wide += static_cast<wchar_t>(u);
    return wide;
}

std::string KVTString::ToUTF8String() const {
    const std::wstring wide = ToWString();
    std::string out;
    out.reserve(wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i) {
        auto u = static_cast<unsigned>(wide[i]);
        auto next = i + 1 < wide.size() ? static_cast<unsigned>(wide[i + 1]) : 0u;
        if (is_high_surrogate(u) && is_low_surrogate(next)) {
            encode_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else {
            encode_unit(out, u);
        }
    }
    return out;
}

int KVTString::CopyToUTF8Buffer(char* buffer, size_t* size) const {
    if (size == nullptr) return 1;
    const std::string utf8 = ToUTF8String();
    if (buffer == nullptr || *size < utf8.size() + 1) {
        *size = utf8.size() + 1;
        return 1;
    }
    std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
    *size = utf8.size();
    return 0;
}

bool KVTString::ContainsAnyOf(const KVTString& set, unsigned start) const {
    if (set.empty() || start >= size()) return false;
    return find_first_of(set, start) != npos;
}

bool KVTString::HasSpecialCharacters() const {
    return ContainsAnyOf(KVTString("~`!@#$%^&*()_+{}:\"<>?/.,';[]=-|\\"), 0);
}

bool KVTString::IsValidFileName() const {
    return !empty() && !ContainsAnyOf(KVTString("\\/:?%*<\">|"), 0);
}

KVTString KVTString::Trim(const KVTString& set) const {
    const std::string bytes = ToUTF8String();
    const std::string set_bytes = set.ToUTF8String();
    const size_t first = bytes.find_first_not_of(set_bytes);
    if (first == std::string::npos) return KVTString();
    const size_t last = bytes.find_last_not_of(set_bytes);
    // Decoded as text from a narrow string is: up to its first NUL byte.
    std::string_view kept = std::string_view(bytes).substr(first, last - first + 1);
    return KVTString(decode_utf8(kept.substr(0, kept.find('\0'))));
}

bool KVTString::Split(const KVTString& separators, std::vector<KVTString>& pieces) const {
    if (separators.empty()) return false;
    KVTString piece;
    for (char16_t u : *this) {
        if (!contains_unit(separators, u)) {
            piece += u;
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return true;
}

// After each replacement the search starts again from the front, so a replacement that joins
// with its neighbours into a new occurrence is replaced in turn ("abb", "ab" -> "a" gives "a").
// No occurrence can start more than from.size() - 1 units before the last one, since the text
// in front of it held none: resuming there finds what a search from the very start would.
// When `to` holds `from` that search would never end ("a" -> "aa"), so it resumes after the
// inserted text instead. A replacement can also feed itself without holding `from` ("ab" ->
// "bbaa" in "abb" makes a new occurrence every time): the number of replacements is bounded,
// and the text is left as it stands when the bound is reached.
KVTString& KVTString::ReplaceAll(const KVTString& from, const KVTString& to) {
    if (from.empty()) return *this;
    const bool to_holds_from = to.find(from) != npos;
    const size_t bound = replacement_bound(size(), to.size());
    size_t pos = find(from);
    for (size_t done = 0; pos != npos && done < bound; ++done) {
        replace(pos, from.size(), to);
        const size_t resume = to_holds_from ? pos + to.size() : pos - std::min(pos, from.size() - 1);
        pos = find(from, resume);
    }
    return *this;
}

uint32_t KVTString::ToInt(std::ios_base& (*manipulator)(std::ios_base&)) const {
    std::wistringstream in(ToWString());
    if (manipulator != nullptr) in >> manipulator;
    uint32_t value = 0;
    if (!(in >> value)) return 0;
    return value;
}

double KVTString::ToDouble() const {
    std::wistringstream in(ToWString());
    double value = 0.0;
    if (!(in >> value)) return 0.0;
    return value;
}

int KVTString::FormatLow32(uint32_t bits, const KVTString& format) {
    if (format == "%d") {
        *this += std::to_string(static_cast<int32_t>(bits)).c_str();
    } else if (format == "%u") {
        *this += std::to_string(bits).c_str();
    } else {
        return 1;
    }
    return 0;
}

int KVTString::Format(int32_t value, const KVTString& format) {
    return FormatLow32(static_cast<uint32_t>(value), format);
}

int KVTString::Format(uint32_t value, const KVTString& format) {
    return FormatLow32(value, format);
}

int KVTString::Format(int64_t value, const KVTString& format) {
    return FormatLow32(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu), format);
}

int KVTString::Format(uint64_t value, const KVTString& format) {
    return FormatLow32(static_cast<uint32_t>(value & 0xFFFFFFFFu), format);
}

bool operator==(const KVTString& text, const char* utf8) {
    return static_cast<const std::u16string&>(text) == from_utf8(utf8);
}
bool operator==(const char* utf8, const KVTString& text) {
    return text == utf8;
}
bool operator==(const KVTString& text, const wchar_t* wide) {
    return static_cast<const std::u16string&>(text) == from_wide(wide);
}
bool operator==(const wchar_t* wide, const KVTString& text) {
    return text == wide;
}

KVTString operator+(const KVTString& text, const char* utf8) {
    return KVTString(static_cast<const std::u16string&>(text) + from_utf8(utf8));
}
KVTString operator+(const char* utf8, const KVTString& text) {
    return KVTString(from_utf8(utf8) + static_cast<const std::u16string&>(text));
}
KVTString operator+(const KVTString& text, const wchar_t* wide) {
    return KVTString(static_cast<const std::u16string&>(text) + from_wide(wide));
}
KVTString operator+(const wchar_t* wide, const KVTString& text) {
    return KVTString(from_wide(wide) + static_cast<const std::u16string&>(text));
}
