#include "xml_events.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kp::xml {
namespace {

// No entity substitution and no DTD loading: with either, libxml2 reads local files or the
// network through external entities. The declared encoding is ignored because readers hand over
// UTF-16 documents already decoded to UTF-8 that still declare "UTF-16".
constexpr int kParserOptions = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;

// Without entity substitution libxml2 hands every '&' of an attribute value over as this
// character reference; it is the only reference left in a value.
constexpr std::string_view kEscapedAmpersand = "&#38;";

std::string_view view(const xmlChar* text) {
    if (text == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(text));
}

std::string_view view(const xmlChar* begin, const xmlChar* end) {
    if (begin == nullptr || end < begin) return {};
    return std::string_view(reinterpret_cast<const char*>(begin),
                            static_cast<size_t>(end - begin));
}

std::string unescape_ampersands(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = value.find(kEscapedAmpersand, pos);
        out.append(value.substr(pos, hit - pos));
        if (hit == std::string_view::npos) return out;
        out.push_back('&');
        pos = hit + kEscapedAmpersand.size();
    }
}

Event make_event(EventType type, std::string name = {}, std::string text = {}) {
    Event event;
    event.type = type;
    event.name = std::move(name);
    event.text = std::move(text);
    return event;
}

Event error_event(std::string_view message, int line, int column) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    Event event = make_event(EventType::Error, {}, std::string(message));
    event.line = line;
    event.column = column;
    return event;
}

// Gathers the events of one parse. Character data is held back until the next event so that
// the pieces libxml2 delivers (at every reference and buffer end) become one run; a dropped
// comment does not end a run. After the first error nothing more is taken.
class Collector {
public:
    explicit Collector(const xmlParserCtxt* parser) : parser_(parser) {}

    bool accepting() const { return !failed_; }

    void add(Event event) {
        flush_text();
        events_.push_back(std::move(event));
        if (events_.size() >= kMaxEvents) fail_at_input("too many XML events in one document");
    }

    void add_text(std::string_view piece) { pending_text_.append(piece); }

    void fail(std::string_view message, int line, int column) {
        failed_ = true;
        flush_text();
        events_.push_back(error_event(message, line, column));
    }

    // Called where an allocation failed inside a libxml2 callback; it must not allocate.
    void mark_exhausted() noexcept {
        failed_ = true;
        exhausted_ = true;
        if (parser_->input != nullptr) {
            exhausted_line_ = parser_->input->line;
            exhausted_column_ = parser_->input->col;
        }
    }

    std::vector<Event> finish(bool well_formed) {
        if (exhausted_) {
            flush_text();
            events_.push_back(error_event("out of memory", exhausted_line_, exhausted_column_));
        } else if (!failed_ && !well_formed) {
            // libxml2 reported the failure without an error callback: never pass it as success.
            if (!events_.empty() && events_.back().type == EventType::EndDocument)
                events_.pop_back();
            const xmlError& last = parser_->lastError;
            fail(last.message != nullptr ? last.message : "XML parse error", last.line,
                 last.int2);
        }
        return std::move(events_);
    }

private:
    // Each event costs far more memory than the markup that makes it ("<a/>" is four bytes):
    // a flood of tiny elements must end the reading, not exhaust the machine. Real documents
    // stay far below this.
    static constexpr size_t kMaxEvents = 1'000'000;

    void fail_at_input(std::string_view message) {
        const xmlParserInput* input = parser_->input;
        fail(message, input != nullptr ? input->line : 0, input != nullptr ? input->col : 0);
    }

    void flush_text() {
        if (pending_text_.empty()) return;
        bool blank = pending_text_.find_first_not_of(" \t\r\n") == std::string::npos;
        events_.push_back(make_event(blank ? EventType::Whitespace : EventType::Characters, {},
                                     std::move(pending_text_)));
        pending_text_.clear();
    }

    const xmlParserCtxt* parser_;
    std::vector<Event> events_;
    std::string pending_text_;
    bool failed_ = false;
    bool exhausted_ = false;
    int exhausted_line_ = 0;
    int exhausted_column_ = 0;
};

// Every callback runs inside libxml2's C frames: no exception may leave it.
template <typename Action>
void guarded(void* context, Action&& action) noexcept {
    auto& collector = *static_cast<Collector*>(context);
    if (!collector.accepting()) return;
    try {
        action(collector);
    } catch (...) {
        collector.mark_exhausted();
    }
}

void on_start_document(void* context) {
    guarded(context, [](Collector& c) { c.add(make_event(EventType::StartDocument)); });
}

void on_end_document(void* context) {
    guarded(context, [](Collector& c) { c.add(make_event(EventType::EndDocument)); });
}

void on_start_element(void* context, const xmlChar* local_name, const xmlChar* /*prefix*/,
                      const xmlChar* /*uri*/, int /*namespace_count*/,
                      const xmlChar** /*namespaces*/, int attribute_count,
                      int /*defaulted_count*/, const xmlChar** attributes) {
    guarded(context, [&](Collector& c) {
        Event event = make_event(EventType::StartElement, std::string(view(local_name)));
        // Five pointers per attribute: local name, prefix, URI, value, end of value.
        for (int i = 0; i < attribute_count; ++i) {
            const xmlChar** attribute = attributes + 5 * i;
            event.attributes.push_back({std::string(view(attribute[0])),
                                        unescape_ampersands(view(attribute[3], attribute[4]))});
        }
        c.add(std::move(event));
    });
}

void on_end_element(void* context, const xmlChar* local_name, const xmlChar* /*prefix*/,
                    const xmlChar* /*uri*/) {
    guarded(context, [&](Collector& c) {
        c.add(make_event(EventType::EndElement, std::string(view(local_name))));
    });
}

void on_characters(void* context, const xmlChar* text, int length) {
    guarded(context, [&](Collector& c) { c.add_text(view(text, text + length)); });
}

void on_cdata(void* context, const xmlChar* text, int length) {
    guarded(context, [&](Collector& c) {
        c.add(make_event(EventType::CData, {}, std::string(view(text, text + length))));
    });
}

void on_processing_instruction(void* context, const xmlChar* target, const xmlChar* data) {
    guarded(context, [&](Collector& c) {
        c.add(make_event(EventType::ProcessingInstruction, std::string(view(target)),
                         std::string(view(data))));
    });
}

// A template so that it fits libxml2's callback type whether the error is passed const or not.
// The context argument is not ours for every error: libxml2 hands its validity messages (a
// duplicated token in an attribute list declaration) the parser itself. The parser the error
// names always holds the collector as its user data.
template <typename ErrorPointer>
void on_error(void* /*context*/, ErrorPointer error) {
    // Warnings (a relative namespace URI, an unknown version) leave the document readable.
    if (error == nullptr || error->level < XML_ERR_ERROR || error->ctxt == nullptr) return;
    void* collector = static_cast<xmlParserCtxt*>(error->ctxt)->userData;
    guarded(collector, [&](Collector& c) {
        c.fail(error->message != nullptr ? std::string_view(error->message) : "XML parse error",
               error->line, error->int2);
    });
}

// Entity, DTD and resolver callbacks stay empty: libxml2 then has nowhere to store or look up
// a declared entity, so no entity but the predefined ones and character references is expanded.
xmlSAXHandler event_handler() {
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startDocument = on_start_document;
    handler.endDocument = on_end_document;
    handler.startElementNs = on_start_element;
    handler.endElementNs = on_end_element;
    handler.characters = on_characters;
    handler.ignorableWhitespace = on_characters;
    handler.cdataBlock = on_cdata;
    handler.processingInstruction = on_processing_instruction;
    handler.serror = on_error;
    return handler;
}

struct ParserDeleter {
    void operator()(xmlParserCtxt* parser) const {
        if (parser->myDoc != nullptr) xmlFreeDoc(parser->myDoc);
        parser->myDoc = nullptr;
        xmlFreeParserCtxt(parser);
    }
};

// libxml2 would switch to another encoding by itself on these starts: a UTF-16 or UTF-32
// byte-order mark, a NUL in the first two bytes (UTF-16, UTF-32) or "<?xm" in EBCDIC. A UTF-8
// mark (EF BB BF) is valid UTF-8 that libxml2 skips without switching, so it passes; a UTF-32
// little-endian mark begins with the UTF-16 one.
std::optional<Event> refuse_non_utf8(std::string_view text) {
    constexpr std::string_view kMarks[] = {"\xFE\xFF", "\xFF\xFE"};
    for (std::string_view mark : kMarks) {
        if (text.substr(0, mark.size()) == mark)
            return error_event("Document starts with a UTF-16 or UTF-32 byte-order mark; only "
                               "UTF-8 is accepted", 1, 1);
    }
    if (text.substr(0, 2).find('\0') != std::string_view::npos ||
        text.substr(0, 4) == "\x4C\x6F\xA7\x94")
        return error_event("Document is not UTF-8 text", 1, 1);
    return std::nullopt;
}

void initialise_libxml2() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::vector<Event> run_parser(std::string_view text) {
    std::unique_ptr<xmlParserCtxt, ParserDeleter> parser(
        xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
    if (!parser) return {error_event("Cannot create the XML parser", 1, 1)};
    xmlCtxtUseOptions(parser.get(), kParserOptions);
    // Process-wide libxml2 defaults set by other code must not turn these back on.
    parser->replaceEntities = 0;
    parser->loadsubset = 0;
    parser->validate = 0;
    Collector collector(parser.get());
    *parser->sax = event_handler();
    parser->userData = &collector;
    xmlParseDocument(parser.get());
    return collector.finish(parser->wellFormed != 0);
}

}  // namespace

std::vector<Event> parse_xml_events(std::string_view text, ParseOptions options) {
    if (options.utf8_only) {
        if (std::optional<Event> refusal = refuse_non_utf8(text)) return {std::move(*refusal)};
    }
    // libxml2 refuses an empty buffer before it starts the document; say so the same way.
    if (text.empty()) return {error_event("Document is empty", 1, 1)};
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return {error_event("Document is too large", 1, 1)};
    initialise_libxml2();
    return run_parser(text);
}

}  // namespace kp::xml
