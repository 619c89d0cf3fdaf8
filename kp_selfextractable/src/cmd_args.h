// The package's command line: the parsed record, the rules on combining options, and the usage
// text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

// Built once from the process arguments and read-only afterwards.
struct CmdArgs {
    std::string install_path;
    std::string pass_through;
    std::string ascii_log_path;
    std::string unicode_log_path;
    std::string extract_path;
    std::string selective_update_list;  // lower-case, comma-separated
    std::uint64_t inv_timeout = 0;      // seconds
    std::uint64_t upd_timeout = 0;      // seconds
    bool args_present = false;
    bool invalid = false;
    bool help = false;
    bool silent = false;
    bool force = false;
    bool check_only = false;
    bool reboot = false;
    bool update_rollback = false;
    bool query_inventory = false;
    bool pass_through_set = false;
    bool install_path_set = false;
    bool ascii_log_set = false;
    bool unicode_log_set = false;
    bool extract_set = false;
    bool selective_update_set = false;
    bool drivers_set = false;
    bool list = false;
    bool version = false;
    bool framework_version = false;
    bool installer_version = false;
    bool other_option_seen = false;  // any option but "--extract" and its folder
    bool inv_timeout_set = false;
    bool upd_timeout_set = false;
    bool stop_on_failure = false;
    bool uninstall = false;
};

// Parses the process arguments, program name first. Never fails: each rejected argument is
// reported on `out` and sets `invalid`.
CmdArgs parse_cmd_args(const std::vector<std::string>& args, std::ostream& out);
CmdArgs parse_cmd_args(const std::vector<std::string>& args);  // reports on standard output

// Stores the folder of the extract command and marks the command present.
void set_extract_path(CmdArgs& args, std::string_view path);

// What the interactive driver does with a command line before anything else.
struct OptionCheck {
    bool refused = false;        // the run ends with INVALID_CMD_OPTION after the usage text
    bool print_message = false;  // print_line(message) first: only for a refused combination
    std::string_view message;    // "Invalid option:" or "Invalid option combination"
};

// A rejected argument takes precedence over a refused combination of valid options.
OptionCheck check_option_combination(const CmdArgs& args);

// The usage text (it begins and ends with a line feed).
std::string_view usage_text();
// Writes the usage text and one more line feed to standard output.
void print_usage();

}  // namespace kp
