/*
 * Shared helpers for the document readers: whole-file reads that record whether the open
 * succeeded, element-path bookkeeping and the text of parser errors.
 */
#include "document_reading.h"

#include <algorithm>
#include <cerrno>

#include "fd_io.h"
#include "logger.h"

namespace kp {

DocumentFile read_document_file(const std::string& path) {
    UniqueFd fd = open_for_reading(path);
    // errno is read right after the failed open, and opened false makes file_failure report Open.
    if (!fd.valid()) return {std::nullopt, errno, false};
    WholeFile file = read_regular_file(fd.get(), kMaxDocumentBytes);
    return {std::move(file.bytes), file.error, true};
}

void enter_element(std::string& path, std::string_view name) {
    path += '/';
    path += name;
}

void leave_element(std::string& path, std::string_view name) {
    // Clamped, so a closing name longer than the path empties it instead of underflowing.
    path.resize(path.size() - std::min(path.size(), name.size() + 1));
}

std::string parse_error_line(const xml::Event& error) {
    return "Error: line " + std::to_string(error.line) + ", column " +
           std::to_string(error.column) + ": " + error.text;
}

void log_unknown_attribute(std::string_view name) {
    log_debug("default() " + std::string(name));
}

}  // namespace kp
