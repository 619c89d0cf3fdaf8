// Text helpers of the Redfish client and its front end to the shared debug log.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct cJSON;

using RedfishHeaderMap = std::map<std::string, std::string>;

// The member's printed value with one pair of surrounding quotes removed; empty when the member
// is missing, null or cannot be printed. Names match without regard to case.
std::string GetJsonItemAsString(const cJSON* object, const std::string& name);
// Removes one pair of surrounding double quotes; a lone quote stays.
std::string StripQuotes(const std::string& text);
// Removes line feeds, carriage returns and blanks (tabs stay).
std::string RemoveWhitespace(const std::string& text);
// The unsigned decimal at the start (white space skipped) as "%04x"; 0 when there is none.
std::string FormatHex4(const std::string& text);
// Replaces `headers` with the "key: value" lines of a raw response head, both sides without
// blanks, line feeds or carriage returns, the value also without the tabs HTTP allows around it
// (a tab inside it stays); the first of repeated keys wins.
void ParseHeaderLines(const std::string& headerText, RedfishHeaderMap& headers);

// Writes a printf-style message (cut at 4095 bytes) to the shared debug log. Text that came from
// the BMC goes in through "%s" only.
void DebugLogPrintf(const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define KPX_DEBUG_LOG(...) DebugLogPrintf(__FILE__, __LINE__, __VA_ARGS__)

// True once the run is asked to stop (stop_latch.h); then logs "<what> given up: the run is
// stopping". Every wait and retry of the client asks before it goes on.
bool RedfishStopping(const char* what);

// A path the BMC handed out (an "@odata.id", a Location, a job address) that may be appended to
// "https://host:port": absolute, one leading "/", and no "@", backslash, white space or control
// byte, so it cannot move the request to another host or smuggle a header.
bool IsSafeBmcPath(std::string_view path);

// The path of a URI the BMC handed out (a Location, a redirect) when a request may follow it: a
// path that IsSafeBmcPath accepts, or an absolute https URI whose scheme and authority are
// `origin` ("https://host:port", the authority the connection's own requests name; ":443" may
// be left out) followed by such a path. Empty for anything else.
std::string PathOnSameBmc(std::string_view uri, std::string_view origin);

// The value of a header in a parsed head, its name matched in any case; empty when absent.
std::string HeaderValue(const RedfishHeaderMap& headers, std::string_view name);

// A bearer token that can go into a header line: non-empty, every byte printable ASCII
// without blanks (0x21-0x7E).
bool IsUsableToken(std::string_view token);

// The response head with the values of "Set-Cookie" and "X-Auth-Token" lines (any case)
// replaced, so that a logged head carries no session secret.
std::string RedactHeaderText(std::string_view headerText);
