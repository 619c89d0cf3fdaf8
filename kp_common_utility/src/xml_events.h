// The one XML event layer every document reader of the update side walks.
//
// Built on libxml2's SAX2 interface parsing from memory. Readers see a flat list of events:
// character data that libxml2 hands over in pieces (it splits at every entity reference) comes
// as one event, one CDATA section is always one event, and a parser error is the last event of
// the list, so a reader keeps what it read before the error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kp::xml {

enum class EventType {
    StartDocument,
    StartElement,   // name = local name, attributes in document order
    EndElement,     // name = local name (also sent for <X/>)
    Characters,     // text = the whole run of character data between two markup events
    Whitespace,     // text = a run of character data made only of blanks, tabs, CR and LF
    CData,          // text = the content of one CDATA section
    ProcessingInstruction,  // name = target, text = data
    EndDocument,
    Error,          // text = libxml2's message without its trailing line feed; line, column
};

struct Attribute {
    std::string name;   // local name
    std::string value;  // with entity and character references resolved
};

struct Event {
    EventType type = EventType::StartDocument;
    std::string name;
    std::vector<Attribute> attributes;
    std::string text;
    int line = 0;
    int column = 0;
};

struct ParseOptions {
    // Refuse the document when it starts with any byte-order mark or looks like UTF-16
    // (a NUL in its first two bytes); the result is then one Error event.
    bool utf8_only = false;
};

// Parses the whole text. Comments are dropped; no external entity, DTD or network access is
// ever loaded. Never throws for bad input.
std::vector<Event> parse_xml_events(std::string_view text, ParseOptions options = {});

}  // namespace kp::xml
