/*
 * Text helpers of the Redfish client: reading JSON members as text, parsing and looking up a
 * response head, the front end to the shared debug log with its stop check, and the path and token
 * checks that decide whether anything the BMC names may be requested or sent. PathOnSameBmc builds
 * on IsSafeBmcPath. RedactHeaderText keys a line's name the way ParseHeaderLines does, with tabs
 * also dropped, so both read a header name alike.
 */
#include "RedfishUtils.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

#include "DebugLog.h"
#include "stop_latch.h"

namespace {

// vsnprintf writes at most this many bytes including the terminator, so a longer message is cut to
// 4095 characters.
constexpr size_t kDebugMessageLimit = 4096;
constexpr std::string_view kRedacted = "<redacted>";

// Sizes are compared first, so std::equal never reads past b; the bytes go through unsigned char
// so tolower never sees a negative value.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A header name as ParseHeaderLines would key it (and tabs gone too), so that no spelling with
// stray white space slips a secret past the redaction.
std::string header_key(std::string_view name) {
    std::string key;
    for (char c : name) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') key.push_back(c);
    }
    return key;
}

// A field value without the blanks and tabs HTTP allows around it (and the line's carriage
// return), so that a value written "Location:<tab>/x<tab>" reads as "/x".
std::string without_optional_space(const std::string& value) {
    // Example: " \t/x\t\r" has its first kept byte at 2 and its last at 3, so substr(2, 2) gives
    // "/x"; a value of only blanks gives empty.
    constexpr const char kOptionalSpace[] = " \t\r";
    const size_t first = value.find_first_not_of(kOptionalSpace);
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(kOptionalSpace) - first + 1);
}

}  // namespace

// The object lookup matches the name in any case, and the member is printed whole. A string prints
// with its quotes and any escapes, so an embedded quote comes back as \", while a number comes
// back as its printed digits.
std::string GetJsonItemAsString(const cJSON* object, const std::string& name) {
    const cJSON* item = cJSON_GetObjectItem(object, name.c_str());
    if (item == nullptr) return std::string();
    char* printed = cJSON_Print(item);
    if (printed == nullptr) return std::string();
    // Copied before cJSON_free releases the printed buffer.
    std::string text(printed);
    cJSON_free(printed);
    // A JSON null prints as "null" and is treated like a missing member.
    if (text == "null") return std::string();
    return StripQuotes(text);
}

std::string StripQuotes(const std::string& text) {
    // size() > 1 keeps a lone quote from counting as both ends: "\"" stays as it is, and "\"\""
    // becomes empty.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

std::string RemoveWhitespace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Tabs are kept on purpose, so a tab inside a header value survives parsing and makes
        // IsSafeBmcPath refuse the value.
        if (c != '\n' && c != '\r' && c != ' ') out.push_back(c);
    }
    return out;
}

std::string FormatHex4(const std::string& text) {
    std::istringstream in(text);
    // Starts at 0 so that text without leading digits yields "0000".
    unsigned int value = 0;
    in >> value;  // no digits leave 0; an overflow leaves the largest value, as a stream does
    std::array<char, 16> buf{};
    // %04x is a minimum width: "255" gives "00ff", and "70000" gives "11170" at five digits; 16
    // bytes hold any unsigned int's hex digits.
    std::snprintf(buf.data(), buf.size(), "%04x", value);
    return buf.data();
}

void ParseHeaderLines(const std::string& headerText, RedfishHeaderMap& headers) {
    // The head is collected in a local map and moved in at the end, so the caller's map is
    // replaced whole, never merged.
    RedfishHeaderMap found;
    size_t start = 0;
    while (start < headerText.size()) {
        size_t end = headerText.find('\n', start);
        if (end == std::string::npos) end = headerText.size();
        std::string line = headerText.substr(start, end - start);
        start = end + 1;
        size_t colon = line.find(':');
        // The status line and the blank line ending the head hold no colon and are skipped.
        if (line.empty() || colon == std::string::npos) continue;
        found.emplace(RemoveWhitespace(line.substr(0, colon)),
                      RemoveWhitespace(without_optional_space(line.substr(colon + 1))));
    }
    headers = std::move(found);
}

void DebugLogPrintf(const char* sourceFile, int line, const char* format, ...) {
    DebugLog& log = DebugLog::Instance();
    std::array<char, kDebugMessageLimit> message{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    // A null source file is logged as an empty name rather than passed on.
    log.Write(sourceFile != nullptr ? sourceFile : "", line, message.data());
}

bool RedfishStopping(const char* what) {
    if (!kp::stop_requested()) return false;
    // The line is logged under this file's name, not the caller's.
    DebugLogPrintf(__FILE__, __LINE__, "%s given up: the run is stopping", what);
    return true;
}

bool IsSafeBmcPath(std::string_view path) {
    // The first check refuses an empty or relative path; the second refuses "//host/...", which a
    // URL would read as a new authority.
    if (path.size() < 1 || path[0] != '/') return false;
    if (path.size() > 1 && path[1] == '/') return false;
    // The comparison as unsigned char makes every control byte, blank, tab, CR and LF fall under
    // <= 0x20; bytes from 0x80 up pass.
    return std::none_of(path.begin(), path.end(), [](unsigned char c) {
        return c == '@' || c == '\\' || c <= 0x20 || c == 0x7F;
    });
}

std::string PathOnSameBmc(std::string_view uri, std::string_view origin) {
    // A path-only URI is judged alone, so "//h/x" is refused here and never compared against the
    // origin.
    if (!uri.empty() && uri.front() == '/') {
        return IsSafeBmcPath(uri) ? std::string(uri) : std::string();
    }
    // With an empty origin the only candidate is "", whose "path" is the whole URI; that does not
    // start with '/', so no absolute URI is accepted.
    std::vector<std::string_view> origins = {origin};
    constexpr std::string_view kDefaultPort = ":443";
    if (origin.ends_with(kDefaultPort)) origins.push_back(origin.substr(0, origin.size() - 4));
    for (std::string_view own : origins) {
        // Requiring the URI to be longer than the origin leaves a non-empty remainder, so
        // path.front() below is always valid.
        if (uri.size() <= own.size() || !equals_ignoring_case(uri.substr(0, own.size()), own)) {
            continue;
        }
        std::string_view path = uri.substr(own.size());
        if (path.front() == '/' && IsSafeBmcPath(path)) return std::string(path);
    }
    return std::string();
}

std::string HeaderValue(const RedfishHeaderMap& headers, std::string_view name) {
    // Linear scan in key order; the first case-insensitive match wins when only the case of two
    // keys differs.
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::string();
}

bool IsUsableToken(std::string_view token) {
    // CR, LF and blanks fall outside 0x21-0x7E, so a token carrying "\r\nX-Injected: y" cannot add
    // a header line.
    return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return c >= 0x21 && c <= 0x7E;
    });
}

std::string RedactHeaderText(std::string_view headerText) {
    std::string out;
    out.reserve(headerText.size());
    while (!headerText.empty()) {
        size_t end = headerText.find('\n');
        // Each line keeps its own line feed, so unchanged lines are copied byte for byte.
        std::string_view line =
            headerText.substr(0, end == std::string_view::npos ? headerText.size() : end + 1);
        headerText.remove_prefix(line.size());
        size_t colon = line.find(':');
        // A line without a colon gets an empty name and is copied as it is; colon + 1 is used only
        // for secret lines, which have a colon.
        std::string name = colon == std::string_view::npos ? "" : header_key(line.substr(0, colon));
        if (equals_ignoring_case(name, "Set-Cookie") || equals_ignoring_case(name, "X-Auth-Token")) {
            // Example: "X-Auth-Token: abc\r\n" becomes "X-Auth-Token: <redacted>\r\n";
            // "x-auth-token :abc" is also matched, because header_key drops the blank.
            out.append(line.substr(0, colon + 1));
            out.append(" ").append(kRedacted);
            if (line.ends_with("\r\n")) out.append("\r\n");
            else if (line.ends_with('\n')) out.append("\n");
        } else {
            out.append(line);
        }
    }
    return out;
}
