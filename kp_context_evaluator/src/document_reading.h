// Pieces every document reader of this folder shares: whole-file reads, the "Error: " text of a
// parser error, and attribute rules that fill one record and report the attributes it has no
// field for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hex_id.h"
#include "text.h"
#include "xml_events.h"

namespace kp {

// Why a document reader of this module gave no record.
enum class ReadFailure : uint8_t {
    None = 0,
    Open = 1,      // os_error tells why
    Read = 2,      // os_error tells why (EFBIG: too large, EINVAL: not a regular file)
    Encoding = 3,  // not UTF-8, or not decodable as UTF-16 (fewer than two bytes, unpaired surrogate)
    Refused = 4,   // a value that must convert did not
};

// The record, or why there is none. A syntax error is not a failure: the record then holds
// what was read before it.
template <class Record>
struct ReadResult {
    std::optional<Record> record;
    ReadFailure failure = ReadFailure::None;
    int os_error = 0;
};

// Largest document file read; real ones are well below a megabyte.
inline constexpr std::size_t kMaxDocumentBytes = 64u * 1024u * 1024u;

// The whole content of a regular file, or the errno that stopped the open or the read (EFBIG
// above kMaxDocumentBytes, EINVAL for something other than a regular file).
struct DocumentFile {
    std::optional<std::string> bytes;
    int error = 0;
    bool opened = false;
};
DocumentFile read_document_file(const std::string& path);

// The failure of a file read_document_file could not read.
template <class Record>
ReadResult<Record> file_failure(const DocumentFile& file) {
    return {std::nullopt, file.opened ? ReadFailure::Read : ReadFailure::Open, file.error};
}

// The element path "/A/B" of the open elements: a start tag appends "/" and its local name, the
// end tag removes them again.
void enter_element(std::string& path, std::string_view name);
void leave_element(std::string& path, std::string_view name);

// "Error: " followed by the parser error's position and message.
std::string parse_error_line(const xml::Event& error);

// Writes "default() " and the attribute's name to the debug log.
void log_unknown_attribute(std::string_view name);

// One attribute a record takes: its name and how its value goes into the record (false when
// the value does not convert, which refuses the document).
template <class Record>
struct AttributeRule {
    std::string_view name;
    bool (*assign)(Record&, std::string_view);
};

// Applies the rules to the element's attributes; an attribute without a rule is logged and
// skipped. False, at the first value that does not convert.
template <class Record>
bool read_attributes(Record& record, const std::vector<xml::Attribute>& attributes,
                     std::span<const AttributeRule<std::type_identity_t<Record>>> rules) {
    for (const xml::Attribute& attribute : attributes) {
        const AttributeRule<Record>* rule = nullptr;
        for (const auto& candidate : rules) {
            if (candidate.name == attribute.name) rule = &candidate;
        }
        if (rule == nullptr) {
            log_unknown_attribute(attribute.name);
        } else if (!rule->assign(record, attribute.value)) {
            return false;
        }
    }
    return true;
}

// Value conversions, each for one field named by its member pointer.
namespace rule {

template <class>
struct MemberOf;
template <class Record, class Field>
struct MemberOf<Field Record::*> {
    using RecordType = Record;
    using FieldType = Field;
};
template <auto F>
using RecordOf = typename MemberOf<decltype(F)>::RecordType;

// The value as the parser delivers it.
template <auto F>
bool text(RecordOf<F>& record, std::string_view value) {
    record.*F = std::string(value);
    return true;
}

// normalize_hex_id; never refuses.
template <auto F>
bool hex_id(RecordOf<F>& record, std::string_view value) {
    record.*F = normalize_hex_id(value);
    return true;
}

// Exactly "true" or "false".
template <auto F>
bool strict_flag(RecordOf<F>& record, std::string_view value) {
    if (value != "true" && value != "false") return false;
    record.*F = value == "true";
    return true;
}

// "true" is true, anything else false.
template <auto F>
bool lenient_flag(RecordOf<F>& record, std::string_view value) {
    record.*F = value == "true";
    return true;
}

// parse_unsigned of the field's own width.
template <auto F>
bool number(RecordOf<F>& record, std::string_view value) {
    auto parsed = parse_unsigned<typename MemberOf<decltype(F)>::FieldType>(value);
    if (!parsed) return false;
    record.*F = *parsed;
    return true;
}

}  // namespace rule
}  // namespace kp
