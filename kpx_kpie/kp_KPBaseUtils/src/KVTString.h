// The management-controller side's text type: UTF-16 code units, converted from UTF-8 and wide
// text and back to UTF-8 for every operating-system call. Lengths and positions count units;
// any unit value may be stored, unpaired surrogates and NUL units included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

class KVTString : public std::u16string {
public:
    // Encodings of the narrow-text constructor.
    static constexpr int kSignExtend = 0;
    static constexpr int kUtf8 = 1;

    KVTString() = default;
    // kUtf8: the text up to its NUL decoded leniently (see KVTString.cpp); kSignExtend: one unit
    // per byte, sign-extended. A null text or any other encoding gives the empty string.
    KVTString(const char* text, int encoding = kUtf8);  // NOLINT: built from literals
    // One unit per wide character, truncated to its low 16 bits (no surrogate pairs made).
    KVTString(const wchar_t* text);  // NOLINT
    // Exactly these units, NUL units included.
    KVTString(const std::u16string& units);      // NOLINT
    KVTString(std::u16string&& units) noexcept;  // NOLINT
    // At most `count` units from `pos`; an empty source gives the empty string, a position
    // beyond a non-empty source's end throws std::out_of_range.
    KVTString(const KVTString& source, size_t pos, size_t count = npos);

    // A copy ends at the first NUL unit of the original; assignment and moves keep every unit.
    KVTString(const KVTString& other);
    KVTString(KVTString&& other) noexcept = default;
    KVTString& operator=(const KVTString& other);
    KVTString& operator=(KVTString&& other) noexcept = default;
    virtual ~KVTString() = default;

    using std::u16string::operator=;
    using std::u16string::operator+=;
    KVTString& operator+=(const char* utf8);

    // UTF-8; a lone surrogate becomes its three-byte form, a NUL unit a NUL byte.
    std::string ToUTF8String() const;
    // One wide character per unit, zero-extended.
    std::wstring ToWString() const;
    // Writes the UTF-8 form and its NUL only when both fit in *size bytes: then *size becomes
    // the UTF-8 length and the result 0. Otherwise nothing is written, *size (when given)
    // becomes the bytes needed, NUL included, and the result is 1.
    int CopyToUTF8Buffer(char* buffer, size_t* size) const;

    bool ContainsAnyOf(const KVTString& set, unsigned start) const;
    bool HasSpecialCharacters() const;
    bool IsValidFileName() const;
    // Works on the UTF-8 bytes: drops leading and trailing bytes found among the set's bytes.
    KVTString Trim(const KVTString& set) const;
    // Appends the non-empty pieces between separators; false (nothing appended) for an empty
    // separator set.
    bool Split(const KVTString& separators, std::vector<KVTString>& pieces) const;
    // Replaces until no occurrence is left; see KVTString.cpp for how it always ends.
    KVTString& ReplaceAll(const KVTString& from, const KVTString& to);

    // 0 when no number can be read.
    uint32_t ToInt(std::ios_base& (*manipulator)(std::ios_base&)) const;
    double ToDouble() const;

    // Appends the value's low 32 bits in decimal: signed for the format "%d", unsigned for
    // "%u"; returns 0. Any other format appends nothing and returns 1.
    int Format(int32_t value, const KVTString& format);
    int Format(uint32_t value, const KVTString& format);
    int Format(int64_t value, const KVTString& format);
    int Format(uint64_t value, const KVTString& format);

private:
    int FormatLow32(uint32_t bits, const KVTString& format);
};

bool operator==(const KVTString& text, const char* utf8);
bool operator==(const char* utf8, const KVTString& text);
bool operator==(const KVTString& text, const wchar_t* wide);
bool operator==(const wchar_t* wide, const KVTString& text);

KVTString operator+(const KVTString& text, const char* utf8);
KVTString operator+(const char* utf8, const KVTString& text);
KVTString operator+(const KVTString& text, const wchar_t* wide);
KVTString operator+(const wchar_t* wide, const KVTString& text);
