/*
 * Tokenizers over narrow and wide text, and thin wrappers around platform and C library calls. The
 * splitting templates work on string views and consume a prefix per piece, so the view's end
 * always bounds the scan. SplitCommandLine first cuts off any passthrough tail, then calls
 * next_token at each non-space position. The numeric helpers go through WideToUTF8 and the C
 * conversion functions and map failure to fixed values such as 0xFFFFFFFF.
 */
#include "SPUtilities.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace {

constexpr std::string_view kPassthrough = "/passthrough=\"";

template <typename CharT>
void split_at(std::basic_string_view<CharT> text, std::basic_string_view<CharT> delimiters,
              std::vector<SPBasicString<CharT>>& parts) {
    while (!text.empty()) {
        // npos is clamped to the size, so the last piece runs to the end. Adjacent delimiters give
        // empty pieces, which are dropped: "a,,b" with "," gives "a" and "b". An empty delimiter
        // set finds nothing and keeps the whole text as one piece.
        const size_t end = std::min(text.find_first_of(delimiters), text.size());
        if (end > 0) parts.emplace_back(std::basic_string<CharT>(text.substr(0, end)));
        // end + 1 steps over the delimiter, and the clamp stops the step from passing the view's
        // end.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

template <typename CharT>
void split_list(std::basic_string_view<CharT> list, std::vector<SPBasicString<CharT>>& items) {
    items.clear();
    // An entry that starts with NUL is the empty terminator, so "ab\0c\0\0" gives "ab" and "c".
    while (!list.empty() && list.front() != CharT(0)) {
        const size_t end = std::min(list.find(CharT(0)), list.size());
        items.emplace_back(std::basic_string<CharT>(list.substr(0, end)));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
}

// The next token of a command line from `pos` (not a space); `pos` moves past it.
std::string next_token(std::string_view line, size_t& pos) {
    const size_t quote = line.find('"', pos);
    const size_t space = std::min(line.find(' ', pos), line.size());
    size_t end = space;
    std::string tail;
    // A quote before the next space makes the token run to the first space after the closing
    // quote: in /a="x y" z the token is /a="x y", and the next token starts at z.
    if (quote < space) {
        const size_t close = line.find('"', quote + 1);
        if (close == std::string_view::npos) {
            // Without a closing quote, the rest of the line is taken and a quote is appended.
            end = line.size();
            tail = "\"";
        } else {
            end = std::min(line.find(' ', close + 1), line.size());
        }
    }
    std::string token(line.substr(pos, end - pos));
    pos = end;
    return token + tail;
}

}  // namespace

void SplitCommandLine(const SPString& text, std::vector<SPString>& tokens) {
    tokens.clear();
    std::string_view line(text);
    std::string_view passthrough;
    // The passthrough text starts at its first occurrence anywhere in the line, spaces and all,
    // and is never split.
    if (const size_t at = line.find(kPassthrough); at != std::string_view::npos) {
        passthrough = line.substr(at);
        line = line.substr(0, at);
    }
    for (size_t pos = 0;;) {
        // When no non-space character is left, npos is clamped to the size, which ends the loop.
        pos = std::min(line.find_first_not_of(' ', pos), line.size());
        if (pos == line.size()) break;
        tokens.emplace_back(next_token(line, pos));
    }
    if (!passthrough.empty()) tokens.emplace_back(std::string(passthrough));
}

void Split(const char* text, const char* delimiters, std::vector<SPString>& parts) {
    parts.clear();
    if (text == nullptr) return;
    split_at<char>(text, delimiters == nullptr ? "" : delimiters, parts);
}

void Split(const wchar_t* text, const wchar_t* delimiters, std::vector<SPUString>& parts) {
    parts.clear();
    if (text == nullptr) return;
    split_at<wchar_t>(text, delimiters == nullptr ? L"" : delimiters, parts);
}

void SplitList(std::string_view list, std::vector<SPString>& items) {
    split_list(list, items);
}

void SplitList(std::wstring_view list, std::vector<SPUString>& items) {
    split_list(list, items);
}

bool IsRootUser() {
    // True only when kp::effective_uid reports 0.
    return kp::effective_uid() == 0;
}

int RestartSystem() {
    return kp::restart_system();
}

SPString GetDefaultLanguage() {
    return SPString("en");
}

uint32_t ParseHex(const SPUString& text) {
    const std::string narrow = WideToUTF8(text.UpToNul());
    char* end = nullptr;
    // strtoull in base 16 skips leading spaces, accepts a 0x prefix and stops at the first non-hex
    // character, so "1Az" gives 26; with no digits, end stays at the start.
    const unsigned long long value = std::strtoull(narrow.c_str(), &end, 16);
    if (end == narrow.c_str()) return 0xFFFFFFFFu;
    // Values wider than 32 bits clamp: "123456789" gives 0xFFFFFFFF.
    return static_cast<uint32_t>(std::min<unsigned long long>(value, 0xFFFFFFFFu));
}

int GetTerminalWidth() {
    struct winsize size {};
    // Fails when standard input is not a terminal.
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) return 80;
    return size.ws_col;
}

void IntToText(int value, char* buffer, size_t size) {
    if (buffer != nullptr) std::snprintf(buffer, size, "%d", value);
}

void FloatToText(float value, char* buffer, size_t size) {
    // 3.14f gives "3.1". snprintf cuts the text to size - 1 bytes and ends it with a NUL when size
    // is nonzero.
    if (buffer != nullptr) std::snprintf(buffer, size, "%0.1f", static_cast<double>(value));
}

uint32_t WideToInt(const wchar_t* text) {
    if (text == nullptr) return 0xFFFFFFFFu;
    // strtol gives 0 when there are no digits, and a negative result wraps, so "-1" gives
    // 0xFFFFFFFF.
    return static_cast<uint32_t>(std::strtol(WideToUTF8(text).c_str(), nullptr, 10));
}

size_t UTF16ToUTF8(const char16_t* text, size_t units, char* buffer, size_t size) {
    // The mark is compared as a host-order unit, so a byte-swapped FFFE does not count.
    if (text == nullptr || buffer == nullptr || units == 0 || text[0] != u'\xFEFF') return 0;
    const std::string bytes =
        WideToUTF8(DecodeUTF16Units(std::u16string_view(text + 1, units - 1)));
    // The NUL needs a byte too: units FEFF 00E9 become C3 A9, which need size 3 and return 2.
    if (bytes.size() + 1 > size) return 0;
    std::copy(bytes.begin(), bytes.end(), buffer);
    buffer[bytes.size()] = '\0';
    return bytes.size();
}

int FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A null buffer is passed with size 0, so vsnprintf writes nothing; the needed length is
    // discarded either way.
    std::vsnprintf(buffer, buffer == nullptr ? 0 : size, format, args);
    va_end(args);
    return 0;
}
