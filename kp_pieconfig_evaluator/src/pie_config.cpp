#include "pie_config.h"

#include <cerrno>
#include <utility>

#include "pie_config_reader.h"
#include "text_rules.h"
#include "xml_events.h"

namespace kp {

std::optional<std::string> PieConfigFile::read_all() const {
    if (!fd_.valid()) return std::nullopt;
    return read_regular_file(fd_.get(), kMaxPieConfigBytes).bytes;
}

PieConfigFile open_pie_config(std::string_view directory) {
    UniqueFd fd = open_for_reading(std::string(directory) + "/PIEConfig.xml");
    int error = fd.valid() ? 0 : errno;
    return PieConfigFile(std::move(fd), error);
}

std::optional<PIEConfig> parse_pie_config(std::string_view directory) {
    PieConfigFile file = open_pie_config(directory);
    if (!file.is_open()) return std::nullopt;
    auto document = file.read_all();
    if (!document) return std::nullopt;
    return parse_pie_config_text(*document);
}

namespace {

// The document is UTF-8: UTF-16 is refused by the parser; a UTF-8 byte-order mark passes it, and
// the second reading, as UTF-8 text without any U+FEFF, gets past a mark repeated or in a text.
std::optional<PIEConfig> read_document(std::string_view text) {
    xml::ParseOptions options;
    options.utf8_only = true;
    return pieconfig::read_pie_config_events(xml::parse_xml_events(text, options));
}

}  // namespace

// The second reading works on the bytes already read rather than reopening the file, so both
// readings see the same document.
std::optional<PIEConfig> parse_pie_config_text(std::string_view document) {
    if (auto config = read_document(document)) return config;
    auto text = pieconfig::utf8_without_feff(document);
    if (!text) return std::nullopt;
    return read_document(*text);
}

}  // namespace kp
