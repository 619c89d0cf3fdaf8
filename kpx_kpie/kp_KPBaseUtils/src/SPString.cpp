/*
 * Out-of-line members of SPBasicString, compiled once for char and once for wchar_t by the
 * explicit instantiations at the end, plus the printf helper SPFormat that the header's number
 * constructors call. Null character arrays pass through not_null before they reach the standard
 * string. Comparisons walk both texts up to their first NUL through folded. The conversion
 * constructors and DecodeInto rely on UTF8ToWide and WideToUTF8.
 */
#include "SPString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Throws std::logic_error(kSPNullArrayMessage) for a null array and otherwise hands the pointer on
// unchanged.
template <typename CharT>
const CharT* not_null(const CharT* text) {
    if (text == nullptr) throw std::logic_error(kSPNullArrayMessage);
    return text;
}

// Case folding of the POSIX locale: ASCII letters only, whatever locale another part of the
// process may have set.
template <typename CharT>
long folded(CharT c, bool ignore_case) {
    long v = static_cast<long>(c);
    // Narrow bytes go through unsigned char, so 0xE9 compares as 233, above every ASCII letter;
    // wide characters keep their signed value.
    if constexpr (std::is_same_v<CharT, char>) v = static_cast<unsigned char>(c);
    if (ignore_case && v >= 'A' && v <= 'Z') v += 'a' - 'A';
    return v;
}

}  // namespace

std::string SPFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for the second pass that writes the
    // text.
    va_copy(again, args);
    int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (needed > 0) {
        // needed excludes the NUL: "%.4X" of 26 gives "001A", so needed is 4 and the buffer holds
        // 5. Zero, or a negative value on an encoding error, leaves the result empty.
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        out.assign(buffer.data(), static_cast<size_t>(needed));
    }
    va_end(again);
    return out;
}

template <typename CharT>
SPBasicString<CharT>::SPBasicString(const CharT* text) : Base(not_null(text)) {}

template <typename CharT>
SPBasicString<CharT>::SPBasicString(const Base& text) : Base(text) {}

template <typename CharT>
SPBasicString<CharT>::SPBasicString(Base&& text) noexcept : Base(std::move(text)) {}

template <typename CharT>
SPBasicString<CharT>::SPBasicString(const OtherChar* text) {
    // The wide class decodes a narrow array as UTF-8 and throws on null; the narrow class encodes
    // a wide array and leaves the text empty on null.
    if constexpr (kWide) {
        Base::assign(UTF8ToWide(not_null(text)));
    } else if (text != nullptr) {
        Base::assign(WideToUTF8(text));
    }
}

template <typename CharT>
SPBasicString<CharT>& SPBasicString<CharT>::operator=(const Base& text) {
    Base::assign(text);
    return *this;
}

template <typename CharT>
SPBasicString<CharT>& SPBasicString<CharT>::operator=(const CharT* text) {
    Base::assign(not_null(text));
    return *this;
}

template <typename CharT>
int SPBasicString<CharT>::Compare(const SPBasicString& other, int32_t mode) const {
    const bool ignore_case = mode == kSPIgnoreCase;
    // Returns at the first differing character, or 0 when both reach their NUL together; the
    // shorter text's NUL sorts first, so "ab" < "abc".
    for (const CharT *a = this->c_str(), *b = other.c_str();; ++a, ++b) {
        long x = folded(*a, ignore_case);
        long y = folded(*b, ignore_case);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

template <typename CharT>
SPBasicString<CharT> SPBasicString<CharT>::SubString(size_t pos, size_t count) const {
    SPBasicString part;
    // An npos position is an empty request. A position equal to the length also gives the empty
    // text, and one beyond it throws like std::string::substr.
    if (pos != Base::npos) {
        if (pos > this->size()) throw std::out_of_range("basic_string::substr");
        part.Base::assign(*this, pos, count);
    }
    part.mode_ = mode_;
    return part;
}

template <typename CharT>
SPBasicString<CharT> SPBasicString<CharT>::Trim() const {
    if (this->empty()) return *this;
    // "  ab " gives first 2 and last 3, so substr(2, 2) is "ab"; a text of spaces only returns a
    // fresh object.
    const size_t first = this->find_first_not_of(CharT(' '));
    if (first == Base::npos) return SPBasicString();
    const size_t last = this->find_last_not_of(CharT(' '));
    return SPBasicString(this->substr(first, last - first + 1));
}

template <typename CharT>
SPBasicString<CharT> SPBasicString<CharT>::Wrap(size_t width) const {
    SPBasicString wrapped(*this);
    size_t start = 0;
    while (start < wrapped.size() && wrapped.size() - start > width) {
        // rfind from start + width looks at most width + 1 characters into the line. For "aa bb
        // cc" with width 4, the space at 2 breaks (start 3), then the space at 5 (start 6), and
        // "cc" fits, giving "aa\nbb\ncc".
        const size_t space = wrapped.rfind(CharT(' '), start + width);
        if (space != Base::npos && space >= start) {
            wrapped[space] = CharT('\n');
            start = space + 1;
        } else {
            // With no space in reach, the line stays too long and the scan jumps a full width + 1
            // ahead.
            start += width + 1;
        }
    }
    return wrapped;
}

template <typename CharT>
void SPBasicString<CharT>::ReplaceEvery(const SPBasicString& from, const SPBasicString& to) {
    if (from.empty()) return;
    // Searching again from at + to.size() skips the inserted text: replacing "a" by "aa" in "a"
    // gives "aa" and stops.
    for (size_t at = this->find(from); at != Base::npos; at = this->find(from, at + to.size())) {
        Base::replace(at, from.size(), to);
    }
}

template <typename CharT>
wchar_t* SPBasicString<CharT>::DecodeInto(wchar_t* buffer, size_t capacity) const {
    if constexpr (kWide) {
        // The wide class has no ToWide, so this branch only returns null.
        return nullptr;
    } else {
        const std::string_view text = UpToNul();
        // UTF8ToWide yields at most one character per byte, so text.size() < capacity leaves room
        // for the characters and the NUL.
        if (buffer == nullptr || text.size() >= capacity) return nullptr;
        const std::wstring wide = UTF8ToWide(text);  // never longer than the bytes
        std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        return buffer;
    }
}

// Every member above, the constrained ones included, is built here for both classes; the header's
// extern declarations keep other files from instantiating them again.
template class SPBasicString<char>;
template class SPBasicString<wchar_t>;
