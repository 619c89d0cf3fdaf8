/*
 * Turns a scenario text into a SimBmcScenario and renders recorded requests as hex lines.
 * parse_sim_bmc_scenario reads the text line by line and skips blank lines and '#' lines. It
 * splits each remaining line at its first '=' and hands key and value to apply. apply either
 * stores a string field, parses an IPv6 address, or reads a decimal or 0x-prefixed number and
 * checks it against the range of its field. The first line that fails ends the parse and comes
 * back as the error. format_requests stands apart: it gives one line of upper-case hex bytes per
 * request.
 */
#include "sim_bmc_scenario.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <system_error>

namespace kp::test {
namespace {

// Decimal, or hex after "0x"/"0X". Empty text, a sign, trailing characters or overflow give
// nullopt: "0x1G" stops at G, and a bare "0x" is empty once the prefix is removed.
std::optional<unsigned long> number(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// False for an unknown key or an out-of-range number, which makes the caller report the line.
// String keys are handled before the number parse, so their values may be any text.
bool apply(SimBmcScenario& s, const std::string& key, const std::string& value) {
    if (key == "request_log") {
        s.request_log = value;
        return true;
    }
    if (key == "product_name") {
        s.state.product_name = value;
        return true;
    }
    if (key == "default_product_name") {
        s.state.default_product_name = value;
        return true;
    }
    if (key == "usb_token") {
        s.state.usb.token = value;
        return true;
    }
    if (key == "usb_link") {
        s.usb_link = value;
        // The name is stored before it is checked, but a rejected name fails the whole parse, so
        // no scenario carrying it is returned.
        return !value.empty() && value.size() < 16;  // an interface name's limit
    }
    // inet_pton writes the 16 address bytes straight into the state; text that is not an IPv6
    // address gives 0 and fails the line.
    if (key == "usb_ipv6") return ::inet_pton(AF_INET6, value.c_str(), s.state.usb.address.data()) == 1;
    const std::optional<unsigned long> n = number(value);
    if (!n) return false;
    // Each bound matches the width of its field, so the narrowing casts never truncate. An
    // in-range number given to a key outside this chain, or "locked=2", reaches the final else and
    // fails.
    if (key == "pm_status" && *n <= 0xFF) s.state.pm_status = static_cast<uint8_t>(*n);
    else if (key == "locked" && *n <= 1) s.state.locked = *n == 1;
    else if (key == "generation" && *n <= 0xFF) s.state.generation = static_cast<uint8_t>(*n);
    else if (key == "system_id" && *n <= 0xFFFF) s.state.system_id = static_cast<uint16_t>(*n);
    else if (key == "https_port" && *n <= 0xFFFF) s.state.usb.https_port = static_cast<uint16_t>(*n);
    else if (key == "extraction_pause_ms" && *n <= 60000)
        s.extraction_pause_ms = static_cast<unsigned>(*n);
    else return false;
    return true;
}

}  // namespace

// Only the first '=' splits, so a value may itself contain '='. Lines are not trimmed, so
// "pm_status = 3" yields the unknown key "pm_status ". On success the error is empty.
ScenarioParse parse_sim_bmc_scenario(const std::string& text) {
    SimBmcScenario scenario;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || !apply(scenario, line.substr(0, eq), line.substr(eq + 1)))
            return {std::nullopt, line};
    }
    return {scenario, {}};
}

// For example, the requests {06 01} and {0A 10 00} give "06 01\n0A 10 00\n".
std::string format_requests(const std::vector<SimBmc::Bytes>& requests) {
    std::string out;
    for (const SimBmc::Bytes& request : requests) {
        std::string line;
        for (uint8_t byte : request) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", byte);
            line += (line.empty() ? "" : " ") + std::string(hex);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace kp::test
