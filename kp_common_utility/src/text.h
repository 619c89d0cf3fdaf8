// Text rules shared by the readers, the writers and the command line: UTF-8 validity, unsigned
// decimals and attribute escaping.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kp {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// is_valid_utf8 over a text that arrives in pieces: a sequence may be split between two pieces.
class Utf8Checker {
public:
    // False once the bytes so far cannot begin valid UTF-8.
    bool feed(std::string_view piece);
    // Whether everything fed is valid UTF-8, with no sequence left open.
    bool finish() const { return valid_ && pending_.empty(); }

private:
    std::string pending_;  // the start of a sequence that the next piece completes
    bool valid_ = true;
};

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// utf8_lossy over bytes that arrive in pieces, with the same result as over all of them at
// once: a sequence split between two pieces is decoded as one.
class Utf8LossyDecoder {
public:
    // Appends the text of `piece` to `out`, holding back the start of a sequence at its end that
    // the next piece may complete.
    void feed(std::string_view piece, std::string& out);
    // Appends what is still held back: the end of the bytes, so an ill-formed sequence.
    void finish(std::string& out);

private:
    std::string pending_;
};

// The text as an XML document can hold it: each ill-formed UTF-8 sequence and the noncharacters
// U+FFFE and U+FFFF become U+FFFD, and the control characters U+0000 to U+001F and U+007F are
// dropped; with `keep_blanks`, tab, line feed and carriage return stay (escaping writes them as
// references where a parser would fold them).
std::string xml_characters(std::string_view text, bool keep_blanks);

// The text made safe inside an XML attribute value in either quotes: < > & ' " become their
// entities, tab, line feed and carriage return "&#x9;", "&#xA;" and "&#xD;" (a parser would fold
// them to blanks); every other byte is copied unchanged.
std::string escape_xml_attribute(std::string_view text);
// The text made safe as XML character data: < > & become their entities and carriage return
// "&#xD;" (a parser would fold it into a line feed); line feeds, tabs and every other byte are
// copied unchanged.
std::string escape_xml_text(std::string_view text);

// Unsigned decimal: an optional leading '+', then digits only (no blank, no '-'), fully
// consumed and in range of T; nullopt otherwise.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const char* end = text.data() + text.size();
    T value = 0;
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

}  // namespace kp
