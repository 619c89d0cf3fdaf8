// Small helpers over cJSON that the Redfish client classes share: an owning document read
// within bounds, its formatted print, nested member lookup and the lower-case form of state
// texts.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace redfish_json {

struct Deleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Document = std::unique_ptr<cJSON, Deleter>;

// Bounds of a document read into a tree. Each value costs the tree about a hundred bytes
// whatever its text, so an answer of small values (`[0,0,...]`) would take fifty times its own
// size; the count keeps the tree within a few tens of MiB. The largest collections a BMC sends
// hold some ten thousand values, and no Redfish resource nests deeper than about a dozen
// levels.
inline constexpr size_t kValueLimit = 1u << 18;
inline constexpr size_t kDepthLimit = 64;

// An upper bound of the values a text makes and its deepest nesting, counted up to its first
// NUL (where the reader stops) outside strings: every value but the outermost follows a '[',
// '{' or ','.
struct Shape {
    size_t values = 1;
    size_t depth = 0;
};
Shape ShapeOf(std::string_view text);

// The document, or null when the text is no JSON or exceeds the bounds (then with one line in
// the debug log saying so).
Document Parse(const std::string& text);

// The library's formatted print; empty for none.
inline std::string Printed(const cJSON* json) {
    if (json == nullptr) return std::string();
    char* text = cJSON_Print(json);
    if (text == nullptr) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

// The member reached through the names, each looked up without regard to case; null when a
// level is missing.
inline const cJSON* Member(const cJSON* object, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (object == nullptr) return nullptr;
        object = cJSON_GetObjectItem(object, name);
    }
    return object;
}

// ASCII lower case: the state texts of tasks and jobs are compared in this form.
inline std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace redfish_json
