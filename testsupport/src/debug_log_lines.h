// Reads a shared debug log back for tests: the message part of every line, in order.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace kp::test {

inline std::vector<std::string> debug_log_messages(const std::string& path) {
    // The prefix alone goes through the expression: matching a long message with it would take
    // the library's recursion as deep as the line is long.
    static const std::regex prefix(R"(\[[^\]]*\] : *[^:]*: *-?\d+: )");
    std::vector<std::string> messages;
    std::istringstream in(file_exists(path) ? read_file(path) : std::string());
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        const bool written =
            std::regex_search(line, m, prefix, std::regex_constants::match_continuous) &&
            line.find('\r', static_cast<size_t>(m.length(0))) == std::string::npos;
        messages.push_back(written ? line.substr(static_cast<size_t>(m.length(0))) : "?" + line);
    }
    return messages;
}

}  // namespace kp::test
