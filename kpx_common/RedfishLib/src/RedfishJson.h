// Small helpers over cJSON that the Redfish client classes share: an owning document, its
// formatted print, nested member lookup and the lower-case form of state texts.
#pragma once

#include <cjson/cJSON.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace redfish_json {

struct Deleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Document = std::unique_ptr<cJSON, Deleter>;

inline Document Parse(const std::string& text) {
    return Document(cJSON_Parse(text.c_str()));
}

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
