/*
 * Maps UTF-8 text to lower or upper case with ICU's case mapping in the root locale, falls back to
 * ASCII-only mapping when the library cannot do it, and tests code points and whole texts for
 * numeric general categories. Both case functions go through map_with_library, which opens a case
 * map for each call, guesses an output size and retries once at the length the library reports.
 * is_all_numeric walks the text code point by code point and asks is_unicode_numeric about each
 * one.
 */
#include "text_case.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kp {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

// Full case mapping, ill-formed bytes copied unchanged; nullopt when the library cannot give it.
std::optional<std::string> map_with_library(std::string_view utf8, CaseFunction map_case) {
    // The limit keeps the input size, and the output size it may grow to, within the int32_t
    // lengths the library takes.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) / 4) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale, never the process's default: a Turkish environment must not turn "-I"
    // into a dotless i that no option matches.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map) return std::nullopt;
    // First guess is 1.5 times the input plus 4, so 10 bytes give 19; when that is too small, the
    // call returns the needed length and the second attempt uses exactly that.
    std::string out(utf8.size() + utf8.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length = map_case(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                        utf8.data(), static_cast<int32_t>(utf8.size()), &status);
        if (length < 0) return std::nullopt;
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));  // the length it needs
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    // Reached only when the retry at the reported length overflowed again.
    return std::nullopt;
}

// Without the library, at least ASCII text still maps.
std::string map_ascii(std::string_view utf8, char from, char to) {
    std::string out(utf8);
    for (char& c : out) {
        // from + 25 is the last letter of the range, so 'A'..'Z' shift by to - from; bytes of
        // multi-byte sequences lie outside both ranges and are copied.
        if (c >= from && c <= static_cast<char>(from + 25)) c = static_cast<char>(c - from + to);
    }
    return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    if (std::optional<std::string> lower = map_with_library(utf8, ucasemap_utf8ToLower))
        return std::move(*lower);
    return map_ascii(utf8, 'A', 'a');
}

std::string unicode_upper(std::string_view utf8) {
    if (std::optional<std::string> upper = map_with_library(utf8, ucasemap_utf8ToUpper))
        return std::move(*upper);
    return map_ascii(utf8, 'a', 'A');
}

bool is_unicode_numeric(char32_t code_point) {
    // Values above U+10FFFF are no code points and are refused before the cast to UChar32.
    if (code_point > 0x10FFFF) return false;
    switch (u_charType(static_cast<UChar32>(code_point))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_all_numeric(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t at = 0;
    while (at < length) {
        UChar32 c = 0;
        // U8_NEXT gives a negative c for an ill-formed sequence, so one bad byte makes the whole
        // text non-numeric.
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !is_unicode_numeric(static_cast<char32_t>(c))) return false;
    }
    return true;
}

}  // namespace kp
