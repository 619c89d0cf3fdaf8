#include "text.h"

#include <algorithm>
#include <cstddef>

namespace kp {
namespace {

struct Utf8Lead {
    size_t length = 0;  // 0: not a lead byte
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
};

Utf8Lead utf8_lead(unsigned char c) {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (c >= 0xE1 && c <= 0xEF) return {3};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4};
    if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {};
}

// Length of the well-formed sequence at the start of `s` (not empty), or 0 with `bad` set to
// the length of its longest ill-formed prefix (at least 1), which stands for one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t& bad) {
    Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[0]));
    size_t i = 1;
    for (; i < lead.length && i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned char lo = i == 1 ? lead.second_min : 0x80;
        unsigned char hi = i == 1 ? lead.second_max : 0xBF;
        if (c < lo || c > hi) break;
    }
    if (lead.length != 0 && i == lead.length) return i;
    bad = i;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t bad = 0;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_sequence(bytes.substr(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool Utf8Checker::feed(std::string_view piece) {
    size_t bad = 0;
    // First complete the sequence the previous piece left open, one byte at a time.
    while (valid_ && !pending_.empty() && !piece.empty()) {
        pending_.push_back(piece.front());
        piece.remove_prefix(1);
        size_t n = utf8_sequence(pending_, bad);
        if (n == pending_.size()) pending_.clear();
        else if (n != 0 || bad < pending_.size()) valid_ = false;
    }
    for (size_t i = 0; valid_ && pending_.empty() && i < piece.size();) {
        std::string_view rest = piece.substr(i);
        size_t n = utf8_sequence(rest, bad);
        if (n != 0) {
            i += n;
        } else if (bad == rest.size() && utf8_lead(static_cast<unsigned char>(rest[0])).length > 0) {
            pending_.assign(rest);  // cut off by the end of the piece, not ill-formed
        } else {
            valid_ = false;
        }
    }
    return valid_;
}

namespace {

// Decodes `bytes` into `out` and returns how many were taken: all of them at the end of the
// input, else all but the start of a sequence that further bytes may complete.
size_t decode_lossy(std::string_view bytes, bool at_end, std::string& out) {
    size_t i = 0;
    while (i < bytes.size()) {
        size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        out.append(bytes.substr(i, ascii - i));
        i = ascii;
        if (i == bytes.size()) break;
        std::string_view rest = bytes.substr(i);
        size_t bad = 0;
        size_t n = utf8_sequence(rest, bad);
        if (n != 0) {
            out.append(rest.substr(0, n));
            i += n;
            continue;
        }
        const bool cut_off =
            bad == rest.size() && utf8_lead(static_cast<unsigned char>(rest[0])).length > bad;
        if (cut_off && !at_end) break;
        out += "\xEF\xBF\xBD";
        i += bad;
    }
    return i;
}

// The longest sequence is 4 bytes: the start of one held back is at most 3.
constexpr size_t kLongestHeldBack = 3;

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_lossy(bytes, true, out);
    return out;
}

void Utf8LossyDecoder::feed(std::string_view piece, std::string& out) {
    if (!pending_.empty()) {
        // With the next bytes beside it, the held-back sequence is decided (and taken whole).
        const size_t joined_from_piece = std::min(piece.size(), kLongestHeldBack);
        std::string joined = pending_ + std::string(piece.substr(0, joined_from_piece));
        const size_t used = decode_lossy(joined, false, out);
        if (joined_from_piece == piece.size()) {
            pending_ = joined.substr(used);
            return;
        }
        piece.remove_prefix(used - pending_.size());
        pending_.clear();
    }
    const size_t used = decode_lossy(piece, false, out);
    pending_.assign(piece.substr(used));
}

void Utf8LossyDecoder::finish(std::string& out) {
    decode_lossy(pending_, true, out);
    pending_.clear();
}

std::string xml_characters(std::string_view text, bool keep_blanks) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            if (keep_blanks && (c == '\t' || c == '\n' || c == '\r')) out += valid[i];
            continue;
        }
        // U+FFFE and U+FFFF: EF BF BE and EF BF BF, whole sequences in valid UTF-8.
        if (valid.compare(i, 3, "\xEF\xBF\xBE") == 0 || valid.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            out += "\xEF\xBF\xBD";
            i += 2;
            continue;
        }
        out += valid[i];
    }
    return out;
}

namespace {

// Markup characters and carriage return always (a parser folds a raw one into a line feed);
// quotes, tab and line feed only inside an attribute, where a parser folds them into blanks.
std::string escape_xml(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '&': out += "&amp;"; continue;
            case '\r': out += "&#xD;"; continue;
            default: break;
        }
        if (!attribute) {
            out += c;
            continue;
        }
        switch (c) {
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string escape_xml_attribute(std::string_view text) {
    return escape_xml(text, true);
}

std::string escape_xml_text(std::string_view text) {
    return escape_xml(text, false);
}

}  // namespace kp
