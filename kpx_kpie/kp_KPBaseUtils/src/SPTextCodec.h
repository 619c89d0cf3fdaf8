// Conversions of the SP utilities between narrow text (UTF-8 bytes) and wide text (one
// character per wchar_t), and the UTF-16 decoding of the files they read. No locale is
// involved: every byte and every character keeps its meaning whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

// Narrow to wide: each well-formed UTF-8 sequence becomes its character; any other byte becomes
// the character of its own value, so no text is lost and nothing past the end is read.
std::wstring UTF8ToWide(std::string_view bytes);

// Wide to narrow: the UTF-8 form of every character. A surrogate value is written in its
// three-byte form and a value outside Unicode (negative or above U+10FFFF) as U+FFFD. This is
// the one narrowing for SPXMLObject's text before it goes to libxml2 (the activation rules).
std::string WideToUTF8(std::wstring_view text);

enum class SPByteOrder { Little, Big };

// UTF-16 code units in the given order: a surrogate pair becomes one character, a lone
// surrogate stays as its own value, an odd last byte becomes U+FFFD.
std::wstring DecodeUTF16(std::string_view bytes, SPByteOrder order);
// The same for units already in host order.
std::wstring DecodeUTF16Units(std::u16string_view units);

// The byte order announced by a byte-order mark at the start of `bytes`: FF FE little-endian,
// FE FF big-endian; false when there is none.
bool UTF16ByteOrderMark(std::string_view bytes, SPByteOrder* order);
