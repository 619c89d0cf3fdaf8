// Small platform utilities and tokenizers of the SP utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "SPString.h"

// Splits a command line at spaces. Text from "/passthrough=" followed directly by a double
// quote to the end is set aside as the last token. A token that reaches a double quote before
// the next space runs on to the first space after the closing quote (quotes kept); an unclosed
// quote takes the rest with a closing quote appended. Empty text gives no token.
void SplitCommandLine(const SPString& text, std::vector<SPString>& tokens);

// The non-empty pieces between any of the delimiter characters, after clearing `parts`. A null
// or empty text gives none; null delimiters split nothing.
void Split(const char* text, const char* delimiters, std::vector<SPString>& parts);
void Split(const wchar_t* text, const wchar_t* delimiters, std::vector<SPUString>& parts);

// The entries of a list of NUL-terminated texts ended by an empty one (two NULs), after
// clearing `items`. The view bounds the list: an unterminated list ends with the view.
void SplitList(std::string_view list, std::vector<SPString>& items);
void SplitList(std::wstring_view list, std::vector<SPUString>& items);

bool IsRootUser();
// Flushes the file systems and restarts the machine; returns (-1) only when that failed.
int RestartSystem();
SPString GetDefaultLanguage();
// Hexadecimal, "0x" allowed; 0xFFFFFFFF for an empty or unreadable text, also the most a
// larger value gives.
uint32_t ParseHex(const SPUString& text);
// Columns of the terminal on standard input; 80 when there is none.
int GetTerminalWidth();
// "%d" and "%0.1f" into a buffer of `size` bytes, cut to fit; nothing for a null buffer.
void IntToText(int value, char* buffer, size_t size);
void FloatToText(float value, char* buffer, size_t size);
// Decimal (strtol, base 10) as an unsigned 32-bit value; 0xFFFFFFFF for a null text.
uint32_t WideToInt(const wchar_t* text);
// UTF-16 units that start with the mark U+FEFF, as UTF-8 after the mark into `buffer` with a
// NUL: a surrogate pair gives four bytes, a lone surrogate three. Returns the bytes written
// without the NUL; 0 (nothing written) without the mark, for a null argument or when the
// buffer is too short.
size_t UTF16ToUTF8(const char16_t* text, size_t units, char* buffer, size_t size);
// vsnprintf into a buffer of `size` bytes; returns 0.
int FormatToBuffer(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
