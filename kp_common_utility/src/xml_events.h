// The one XML event layer every document reader of the update side walks.
//
// Built on libxml2's SAX2 interface parsing from memory. Readers see a flat list of events:
// character data that libxml2 hands over in pieces (it splits at every entity reference) comes
// as one event, one CDATA section is always one event, and a parser error is the last event of
// the list, so a reader keeps what it read before the error.
//
// Shape of the list: StartDocument, when present, is the first event; EndDocument is the last
// and never follows an Error. An empty text gives the Error alone (libxml2 refuses it before the
// document starts); a text of blanks only gives StartDocument, Error. Character data read before
// an error is sent, as it stands, just before the Error event. A dropped comment does not split
// a run of character data.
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
    // Refuse the document when it starts with a UTF-16 or UTF-32 byte-order mark, looks like
    // UTF-16 or UTF-32 (a NUL in its first two bytes) or starts with "<?xm" in EBCDIC: libxml2
    // would switch to that encoding by itself. The result is then one Error event at line 1,
    // column 1. A UTF-8 byte-order mark is accepted and skipped: it is part of no text.
    bool utf8_only = false;
};

// Parses the whole text. Comments are dropped; no external entity, DTD or network access is
// ever loaded. Only the predefined entities and character references are expanded: a reference
// to any entity declared in a DTD is an error. Errors are libxml2's errors and fatal errors
// (namespace errors included); its warnings are ignored. Safe to call from several threads at
// once. Never throws for bad input.
std::vector<Event> parse_xml_events(std::string_view text, ParseOptions options = {});

}  // namespace kp::xml
