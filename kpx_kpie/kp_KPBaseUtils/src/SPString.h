// The text classes of the SP utilities: SPString (narrow, UTF-8 bytes) and SPUString (wide, one
// character per wchar_t) are one template. Each adds to the standard string a comparison mode:
// kSPIgnoreCase makes comparisons ignore the case of ASCII letters, every other value (the
// default kSPRespectCase) respects it. Comparisons see the text up to its first NUL.
//
// Conversions between the two go through SPTextCodec.h (UTF-8), never through the locale.
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "SPTextCodec.h"

inline constexpr int32_t kSPRespectCase = 1;
inline constexpr int32_t kSPIgnoreCase = 2;

// How the wide class's int constructor writes the number: "%.4X" or "%.4d".
enum class SPIntFormat { Hex, Decimal };

// printf into a string of any length.
std::string SPFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Thrown for a null character array where a text is needed.
inline constexpr const char kSPNullArrayMessage[] = "basic_string::_M_construct null not valid";

template <typename CharT>
class SPBasicString : public std::basic_string<CharT> {
public:
    using Base = std::basic_string<CharT>;
    static constexpr bool kWide = std::is_same_v<CharT, wchar_t>;
    // The other class's character type: narrow arrays convert to SPUString, wide arrays to
    // SPString.
    using OtherChar = std::conditional_t<kWide, char, wchar_t>;

    SPBasicString() = default;
    // Copies the array up to its NUL; a null array throws std::logic_error.
    SPBasicString(const CharT* text);     // NOLINT: built from literals
    SPBasicString(const Base& text);      // NOLINT
    SPBasicString(Base&& text) noexcept;  // NOLINT
    // Narrow array to SPUString (UTF-8 decoded up to its NUL; null throws std::logic_error), or
    // wide array to SPString (UTF-8 encoded up to its NUL; null gives the empty text). Explicit,
    // so that a literal names one class only.
    explicit SPBasicString(const OtherChar* text);
    // Narrow standard string (or SPString) to SPUString, decoded up to its first NUL. A template
    // only so that the narrow class has no second constructor of its copy's signature.
    template <std::derived_from<std::string> Narrow>
    explicit SPBasicString(const Narrow& narrow) requires(kWide) : Base(FromNarrow(narrow.c_str())) {
    }

    // Numbers: int "%.4X", unsigned (narrow) or pointer-sized unsigned "%.4lX" (wide), float and
    // double "%f"; no length limit.
    explicit SPBasicString(int value) : Base(Number(SPFormat("%.4X", value))) {}
    SPBasicString(int value, SPIntFormat format) requires(kWide)
        : Base(Number(format == SPIntFormat::Hex ? SPFormat("%.4X", value)
                                                 : SPFormat("%.4d", value))) {}
    explicit SPBasicString(unsigned value) requires(!kWide)
        : Base(Number(SPFormat("%.4X", value))) {}
    explicit SPBasicString(unsigned long value) requires(kWide)
        : Base(Number(SPFormat("%.4lX", value))) {}
    explicit SPBasicString(float value)
        : Base(Number(SPFormat("%f", static_cast<double>(value)))) {}
    explicit SPBasicString(double value) : Base(Number(SPFormat("%f", value))) {}

    SPBasicString(const SPBasicString& other) = default;
    SPBasicString(SPBasicString&& other) noexcept = default;
    virtual ~SPBasicString() = default;

    // From the same class: mode and text. From anything else: the text only, mode kept.
    SPBasicString& operator=(const SPBasicString& other) = default;
    SPBasicString& operator=(SPBasicString&& other) noexcept = default;
    SPBasicString& operator=(const Base& text);
    SPBasicString& operator=(const CharT* text);  // null throws std::logic_error
    // SPUString only: narrow text decoded as by the constructor; a null array gives "".
    template <std::derived_from<std::string> Narrow>
    SPBasicString& operator=(const Narrow& narrow) requires(kWide) {
        Base::assign(FromNarrow(narrow.c_str()));
        return *this;
    }
    template <std::same_as<char> Narrow>
    SPBasicString& operator=(const Narrow* narrow) requires(kWide) {
        Base::assign(narrow == nullptr ? Base() : FromNarrow(narrow));
        return *this;
    }
    // Numbers as the constructors write them; the mode is kept.
    template <typename Number>
    SPBasicString& operator=(Number value) requires std::is_arithmetic_v<Number> {
        Base::assign(SPBasicString(value));
        return *this;
    }

    using Base::operator+=;
    // Appends the other object's whole text, NULs included.
    SPBasicString& operator+=(const SPBasicString& other) {
        Base::append(other);
        return *this;
    }

    void SetCaseMode(int32_t mode) { mode_ = mode; }
    int32_t GetCaseMode() const { return mode_; }

    // <0, 0 or >0 as the texts up to their first NUL compare: ignoring ASCII case when `mode`
    // is kSPIgnoreCase, else code by code.
    int Compare(const SPBasicString& other, int32_t mode) const;
    int Compare(const SPBasicString& other) const { return Compare(other, mode_); }

    // Up to `count` characters from `pos`, mode copied; pos == npos gives the empty text, any
    // other pos beyond the length throws std::out_of_range("basic_string::substr").
    SPBasicString SubString(size_t pos, size_t count) const;
    // Without leading and trailing ' ' (0x20 only). An empty text is copied with its mode;
    // otherwise the result has mode kSPRespectCase.
    SPBasicString Trim() const;
    // Copy in which, while the rest is longer than `width`, the last space within the current
    // line's first width + 1 characters becomes a line feed; a line without one is passed over.
    SPBasicString Wrap(size_t width) const;
    // Replaces every occurrence of `from` left to right, going on after each inserted text, so
    // a `to` that contains `from` is not replaced again. An empty `from` changes nothing.
    SPBasicString& ReplaceAll(const SPBasicString& from, const SPBasicString& to) requires(!kWide) {
        ReplaceEvery(from, to);
        return *this;
    }
    // The text up to its NUL decoded into `buffer` with its NUL; null when the buffer is null
    // or the text's length is not below `capacity`.
    wchar_t* ToWide(wchar_t* buffer, size_t capacity) const requires(!kWide) {
        return DecodeInto(buffer, capacity);
    }

    // The text up to its first NUL.
    std::basic_string_view<CharT> UpToNul() const {
        return std::basic_string_view<CharT>(this->c_str());
    }

    friend bool operator==(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) == 0;
    }
    friend bool operator!=(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) != 0;
    }
    friend bool operator<(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) < 0;
    }
    friend bool operator<=(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) <= 0;
    }
    friend bool operator>(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) > 0;
    }
    friend bool operator>=(const SPBasicString& a, const SPBasicString& b) {
        return a.Compare(b) >= 0;
    }

    // The object's own mode; an array on the left compares with kSPRespectCase whatever the
    // object's mode. A null array equals no text.
    friend bool operator==(const SPBasicString& a, const CharT* b) {
        return b != nullptr && a.Compare(b) == 0;
    }
    friend bool operator!=(const SPBasicString& a, const CharT* b) { return !(a == b); }
    friend bool operator==(const CharT* a, const SPBasicString& b) {
        return a != nullptr && SPBasicString(a).Compare(b, kSPRespectCase) == 0;
    }
    friend bool operator!=(const CharT* a, const SPBasicString& b) { return !(a == b); }

    // The left text up to its first NUL, then the whole right text; mode kSPRespectCase.
    friend SPBasicString operator+(const SPBasicString& a, const SPBasicString& b) {
        SPBasicString joined(Base(a.UpToNul()));
        joined.Base::append(b);
        return joined;
    }
    friend SPBasicString operator+(const SPBasicString& a, const CharT* b) {
        return a + SPBasicString(b);
    }
    friend SPBasicString operator+(const CharT* a, const SPBasicString& b) {
        return SPBasicString(a) + b;
    }

    // Writes the text up to its first NUL (the wide class in UTF-8) and flushes.
    friend std::ostream& operator<<(std::ostream& out, const SPBasicString& text) {
        if constexpr (kWide) {
            out << WideToUTF8(text.UpToNul());
        } else {
            out << text.UpToNul();
        }
        return out << std::flush;
    }

private:
    // The ASCII text of a formatted number in this class's characters.
    static Base Number(const std::string& ascii) { return Base(ascii.begin(), ascii.end()); }
    // Narrow text in this class's characters: decoded for the wide class, as it is otherwise.
    // Valid for both classes: explicit instantiation compiles the constrained members of either.
    static Base FromNarrow(std::string_view narrow) {
        if constexpr (kWide) {
            return UTF8ToWide(narrow);
        } else {
            return Base(narrow);
        }
    }
    void ReplaceEvery(const SPBasicString& from, const SPBasicString& to);
    wchar_t* DecodeInto(wchar_t* buffer, size_t capacity) const;

    int32_t mode_ = kSPRespectCase;
};

extern template class SPBasicString<char>;
extern template class SPBasicString<wchar_t>;

using SPString = SPBasicString<char>;
using SPUString = SPBasicString<wchar_t>;

// The two objects compared with the given mode.
template <typename CharT>
int Compare(const SPBasicString<CharT>& a, const SPBasicString<CharT>& b, int32_t mode) {
    return a.Compare(b, mode);
}
