// Reads a shared debug log back for tests: the message part of every line, in order.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace kp::test {

inline std::vector<std::string> debug_log_messages(const std::string& path) {
    static const std::regex line_form(R"(^\[[^\]]*\] : *[^:]*: *-?\d+: (.*)$)");
    std::vector<std::string> messages;
    std::istringstream in(file_exists(path) ? read_file(path) : std::string());
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        messages.push_back(std::regex_match(line, m, line_form) ? m[1].str() : "?" + line);
    }
    return messages;
}

}  // namespace kp::test
