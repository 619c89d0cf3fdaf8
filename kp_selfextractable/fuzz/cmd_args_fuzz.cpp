// Arguments are the input split at NUL bytes; the first is the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd_args.h"
#include "text.h"
#include "text_case.h"

namespace {

std::vector<std::string> split_at_nul(std::string_view input) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t nul = input.find('\0'); nul != std::string_view::npos;
         nul = input.find('\0', start)) {
        args.emplace_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    args.emplace_back(input.substr(start));
    return args;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> argv = split_at_nul(input);
    for (const std::string& arg : argv) {
        // Lower-casing keeps UTF-8 well-formed and is stable once done.
        const std::string lower = kp::unicode_lower(arg);
        require(!kp::is_valid_utf8(arg) || kp::is_valid_utf8(lower));
        require(kp::unicode_lower(lower) == lower);
    }
    std::ostream discard(nullptr);
    const kp::CmdArgs args = kp::parse_cmd_args(argv, discard);
    // A wanted log always has a path, and a time-out is only ever set by a valid number.
    require(args.ascii_log_set == !args.ascii_log_path.empty());
    require(args.unicode_log_set == !args.unicode_log_path.empty());
    require(args.inv_timeout_set || args.inv_timeout == 0);
    require(args.upd_timeout_set || args.upd_timeout == 0);
    require(args.selective_update_list.find_first_of("; ") == std::string::npos);
    const kp::OptionCheck check = kp::check_option_combination(args);
    require(!args.invalid || check.refused);
    return 0;
}
