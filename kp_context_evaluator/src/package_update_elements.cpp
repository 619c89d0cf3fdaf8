/*
 * Turns package.xml text into a SoftwareComponent by feeding XML events to a ComponentReader,
 * which tracks the open element path and applies the path table's row for each start tag and CDATA
 * section. A row refusing its element aborts the whole read with nullopt. A parse error, the end
 * of the document or an end tag named SoftwareComponent stops the pass early and keeps what was
 * read. The loaders put UTF-16 decoding and brand rewriting in front of that single pass.
 */
#include "package_update_elements.h"

#include <utility>

#include "controller_bindings.h"
#include "document_reading.h"
#include "logger.h"
#include "package_path_table.h"
#include "utf16.h"

namespace kp {
namespace {

constexpr std::string_view kRootName = "SoftwareComponent";

// One pass over the events; `path` holds the open elements as "/A/B".
class ComponentReader {
public:
    enum class Step { Continue, Finish, Refuse };

    Step on_event(const xml::Event& event) {
        switch (event.type) {
            case xml::EventType::Error:
                log_debug(parse_error_line(event));
                return Step::Finish;
            case xml::EventType::StartElement:
                return on_start(event);
            case xml::EventType::CData:
                on_cdata(event.text);
                return Step::Continue;
            case xml::EventType::EndElement:
                return on_end(event.name);
            case xml::EventType::EndDocument:
                return Step::Finish;
            default:
                return Step::Continue;
        }
    }

    SoftwareComponent finish() {
        // Compared while the flag is still false, so the flag itself does not count.
        component_.is_populated = !(component_ == SoftwareComponent{});
        return std::move(component_);
    }

private:
    // The path is extended before the lookup so that the row found belongs to this element.
    // Elements without a row are passed over.
    Step on_start(const xml::Event& event) {
        enter_element(path_, event.name);
        const package::PathRow* row = package::find_path_row(path_);
        if (row == nullptr || row->start(component_, event.attributes)) return Step::Continue;
        return Step::Refuse;
    }

    // Only CDATA directly inside a Display element with a row counts. Several sections replace
    // each other in the same entry.
    void on_cdata(const std::string& text) {
        const package::PathRow* row = package::find_path_row(path_);
        if (row == nullptr || !row->display_list) return;
        std::vector<Display>* list = row->display_list(component_);
        if (list == nullptr || list->empty()) return;
        list->back().cdata = text;
        if (row->copy_to != nullptr) component_.*(row->copy_to) = text;
    }

    // Any end tag named SoftwareComponent stops the pass, even a nested one, so everything after
    // it is ignored.
    Step on_end(const std::string& name) {
        leave_element(path_, name);
        return name == kRootName ? Step::Finish : Step::Continue;
    }

    std::string path_;
    SoftwareComponent component_;
};

}  // namespace

std::optional<SoftwareComponent> parse_software_component(std::string_view text) {
    ComponentReader reader;
    for (const xml::Event& event : xml::parse_xml_events(text)) {
        ComponentReader::Step step = reader.on_event(event);
        if (step == ComponentReader::Step::Refuse) return std::nullopt;
        if (step == ComponentReader::Step::Finish) break;
    }
    return reader.finish();
}

std::optional<SoftwareComponent> parse_package_xml_text(std::string_view text) {
    // update_brand_details rewrites a std::string in place, so the view is copied first.
    std::string copy(text);
    log_debug(" update_brand_details start");
    update_brand_details(copy);
    log_debug(" update_brand_details end");
    return parse_software_component(copy);
}

PackageXmlResult read_package_xml_bytes(std::string_view bytes) {
    std::optional<std::string> text = decode_utf16(bytes);
    if (!text) return {std::nullopt, ReadFailure::Encoding, 0};
    update_brand_details(*text);
    std::optional<SoftwareComponent> component = parse_software_component(*text);
    if (!component) return {std::nullopt, ReadFailure::Refused, 0};
    return {std::move(component), ReadFailure::None, 0};
}

PackageXmlResult load_package_xml(const std::string& path) {
    DocumentFile file = read_document_file(path);
    if (!file.bytes) return file_failure<SoftwareComponent>(file);
    return read_package_xml_bytes(*file.bytes);
}

}  // namespace kp
