// Any bytes: no crash, no exception, and the event list keeps the shape readers rely on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml_events.h"

namespace {

using kp::xml::Event;
using kp::xml::EventType;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_text(EventType type) {
    return type == EventType::Characters || type == EventType::Whitespace;
}

void check_text(const Event& event) {
    bool blank = event.text.find_first_not_of(" \t\r\n") == std::string::npos;
    require(!event.text.empty());
    require(blank == (event.type == EventType::Whitespace));
}

// Error and EndDocument only last, StartDocument only first, one event per text run, and
// every end tag closes the innermost open element.
void check_shape(const std::vector<Event>& events) {
    std::vector<std::string> open;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        bool last = i + 1 == events.size();
        if (event.type == EventType::Error || event.type == EventType::EndDocument) require(last);
        if (event.type == EventType::StartDocument) require(i == 0);
        if (is_text(event.type)) check_text(event);
        if (is_text(event.type) && !last) require(!is_text(events[i + 1].type));
        if (event.type == EventType::StartElement) open.push_back(event.name);
        if (event.type == EventType::EndElement) {
            require(!open.empty() && open.back() == event.name);
            open.pop_back();
        }
        if (event.type == EventType::Error) require(!event.text.empty() && event.text.back() != '\n');
    }
    require(!events.empty());
    if (events.back().type == EventType::EndDocument) require(open.empty());
}

bool same_events(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || a[i].name != b[i].name || a[i].text != b[i].text ||
            a[i].attributes.size() != b[i].attributes.size())
            return false;
        for (size_t k = 0; k < a[i].attributes.size(); ++k) {
            if (a[i].attributes[k].name != b[i].attributes[k].name ||
                a[i].attributes[k].value != b[i].attributes[k].value)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_shape(kp::xml::parse_xml_events(text));
    kp::xml::ParseOptions options;
    options.utf8_only = true;
    std::vector<Event> strict = kp::xml::parse_xml_events(text, options);
    check_shape(strict);
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")
        require(strict.size() == 1 && strict[0].type == EventType::Error);
    // A UTF-8 mark before markup changes nothing the readers see (a NUL right after the "<"
    // makes both an error, though only the unmarked text is refused before parsing).
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    const std::string_view rest = text.substr(std::min<size_t>(3, text.size()));
    if (text.starts_with(kMark) && rest.starts_with('<') &&
        rest.substr(0, 2).find('\0') == std::string_view::npos)
        require(same_events(strict, kp::xml::parse_xml_events(rest, options)));
    return 0;
}
