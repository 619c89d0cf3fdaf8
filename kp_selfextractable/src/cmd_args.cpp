/*
 * Turns the process arguments into one CmdArgs record and judges whether its options may be
 * combined. parse_cmd_args skips the program name. Each argument then goes either to
 * parse_extract, which may consume the next argument as a folder, or to parse_option, which tries
 * the exact flags of kFlags before the prefixed options of kValueOptions. A rejected argument is
 * reported and sets invalid, but parsing goes on. check_option_combination then reads the finished
 * record.
 */
#include "cmd_args.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "text_case.h"
#include "text.h"
#include "utility.h"

namespace kp {
namespace {

// A flag matches the whole argument; a flag without a field is accepted and changes nothing.
struct FlagOption {
    std::string_view text;
    // The member to set to true; nullptr for flags that are accepted but ignored, such as "-i" and
    // "-fi".
    bool CmdArgs::*field;
};

// Matched against the whole lower-cased argument, so "-Q" sets silent, while "-qx" matches no flag
// and goes on to the valued options.
constexpr FlagOption kFlags[] = {
    {"-h", &CmdArgs::help},
    {"--help", &CmdArgs::help},
    {"-v", &CmdArgs::version},
    {"--version", &CmdArgs::version},
    {"--frameworkversion", &CmdArgs::framework_version},
    {"-fv", &CmdArgs::framework_version},
    {"--installerversion", &CmdArgs::installer_version},
    {"-iv", &CmdArgs::installer_version},
    {"-q", &CmdArgs::silent},
    {"-f", &CmdArgs::force},
    {"-r", &CmdArgs::reboot},
    {"-c", &CmdArgs::check_only},
    {"-i", nullptr},
    {"-debuginv", nullptr},
    {"-qi", &CmdArgs::query_inventory},
    {"--queryinventory", &CmdArgs::query_inventory},
    {"-fi", nullptr},
    {"-factoryinstall", nullptr},
    {"-x", &CmdArgs::uninstall},
    {"--stoponfailure", &CmdArgs::stop_on_failure},
    {"--list", &CmdArgs::list},
    {"--urb", &CmdArgs::update_rollback},
};

// An empty value rejects the argument and leaves any earlier value of the field in place.
bool store_non_empty(std::string& field, std::string_view value) {
    if (value.empty()) return false;
    field = value;
    return true;
}

// The field and its set flag change only when parse_unsigned yields a number; otherwise the
// argument is rejected and both keep their earlier values.
bool store_timeout(std::uint64_t& field, bool& set, std::string_view value) {
    const auto seconds = parse_unsigned<std::uint64_t>(value);
    if (!seconds) return false;
    field = *seconds;
    set = true;
    return true;
}

// Gets the value as typed, and only ASCII capitals are lowered: "Dev1; DEV2" becomes "Dev1, DEV2",
// then "Dev1,,DEV2", then "dev1,,dev2", with an empty item between the two commas.
std::string normalise_device_list(std::string_view value) {
    std::string list(value);
    std::ranges::replace(list, ';', ',');
    std::ranges::replace(list, ' ', ',');
    for (char& c : list) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return list;
}

bool require_value(CmdArgs&, std::string_view value) { return !value.empty(); }

// The set flag follows the stored path, so an empty "-log=" neither marks the log nor replaces an
// earlier path; a later valid option overwrites an earlier one.
bool set_ascii_log(CmdArgs& args, std::string_view value) {
    if (!store_non_empty(args.ascii_log_path, value)) return false;
    args.ascii_log_set = true;
    return true;
}

bool set_unicode_log(CmdArgs& args, std::string_view value) {
    if (!store_non_empty(args.unicode_log_path, value)) return false;
    args.unicode_log_set = true;
    return true;
}

// An empty list is accepted here; the selective update itself refuses it later.
bool set_selective_update(CmdArgs& args, std::string_view value) {
    args.selective_update_set = true;
    args.selective_update_list = normalise_device_list(value);
    return true;
}

// Only the presence flag is kept, not the list, and it is set before the value is checked, so
// "-drivers=" marks it and still rejects the argument.
bool set_drivers(CmdArgs& args, std::string_view value) {
    args.drivers_set = true;
    return !value.empty();
}

// The presence flag comes first here too, so "--installpath=" with no path still marks
// install_path_set, though the rejection makes the run invalid anyway.
bool set_install_path(CmdArgs& args, std::string_view value) {
    args.install_path_set = true;
    return store_non_empty(args.install_path, value);
}

bool set_pass_through(CmdArgs& args, std::string_view value) {
    args.pass_through_set = true;
    return store_non_empty(args.pass_through, value);
}

bool set_inv_timeout(CmdArgs& args, std::string_view value) {
    return store_timeout(args.inv_timeout, args.inv_timeout_set, value);
}

bool set_upd_timeout(CmdArgs& args, std::string_view value) {
    return store_timeout(args.upd_timeout, args.upd_timeout_set, value);
}

// A valued option matches an argument that begins with its text; `apply` gets the rest of the
// argument as typed and returns false to reject the argument.
struct ValueOption {
    std::string_view prefix;
    bool (*apply)(CmdArgs& args, std::string_view value);
};

// Order matters: the first option whose text begins the argument wins.
constexpr ValueOption kValueOptions[] = {
    {"-xml=", require_value},
    {"-log=", set_ascii_log},
    {"-l=", set_ascii_log},
    {"-ulog=", set_unicode_log},
    {"-u=", set_unicode_log},
    {"-su=", set_selective_update},
    {"--selectiveupdate=", set_selective_update},
    {"-drivers=", set_drivers},
    {"--installpath=", set_install_path},
    {"-installpath=", set_install_path},
    {"--bmcpath=", require_value},
    {"--passthrough=", set_pass_through},
    {"--invtimeout=", set_inv_timeout},
    {"--updtimeout=", set_upd_timeout},
};

bool apply_flag(CmdArgs& args, std::string_view lower) {
    const auto* flag = std::ranges::find(kFlags, lower, &FlagOption::text);
    if (flag == std::end(kFlags)) return false;
    if (flag->field != nullptr) args.*(flag->field) = true;
    return true;
}

enum class Match { None, Accepted, Rejected };

// The prefix is matched on the lower-cased text but the value is cut from the typed text, so
// "-LOG=/Var/x.log" stores "/Var/x.log". Only the first matching prefix is tried, so a refused
// value never falls through to a later option.
Match apply_value_option(CmdArgs& args, std::string_view typed, std::string_view lower) {
    const auto* option = std::ranges::find_if(
        kValueOptions, [lower](const ValueOption& o) { return lower.starts_with(o.prefix); });
    if (option == std::end(kValueOptions)) return Match::None;
    // Option texts are ASCII without a "k", so no character of another length lower-cases into
    // them (only the Kelvin sign becomes ASCII "k"): the value starts at the same byte as typed.
    const auto value = typed.substr(std::min(option->prefix.size(), typed.size()));
    return option->apply(args, value) ? Match::Accepted : Match::Rejected;
}

// other_option_seen is set before matching, so even a rejected option makes a "--extract" on the
// same line refused. The error line echoes the lower-cased argument, not the typed one.
void parse_option(CmdArgs& args, std::string_view typed, std::ostream& out) {
    args.other_option_seen = true;
    const std::string lower = unicode_lower(typed);
    if (apply_flag(args, lower) || apply_value_option(args, typed, lower) == Match::Accepted)
        return;
    // A refused value is reported like an unknown option: the administrator must learn which
    // argument ended the run, not only see the usage text.
    args.invalid = true;
    write_line(out, "invalid option -- " + lower);
}

// "--extract" takes the next argument as its folder, whatever it is; returns how many
// arguments it consumed.
std::size_t parse_extract(CmdArgs& args, const std::vector<std::string>& all, std::size_t index,
                          std::ostream& out) {
    // With "--extract" at index 1: {"pkg","--extract","/tmp/x"} stores "/tmp/x" and returns 1, so
    // the loop skips the folder. {"pkg","--extract","-q"} stores an empty folder and still
    // consumes "-q", so silent stays unset. {"pkg","--extract"} returns 0.
    std::size_t consumed = 0;
    if (index + 1 == all.size()) {
        set_extract_path(args, "");
    } else {
        const std::string& next = all[index + 1];
        consumed = 1;
        const bool is_option = next.starts_with('-');
        set_extract_path(args, is_option ? "" : next);
        if (is_option) args.other_option_seen = true;
    }
    // An "=" anywhere in the option text, as in "--extract=/tmp", is refused, yet the next
    // argument has already been taken as the folder.
    if (all[index].find('=') != std::string::npos) {
        write_line(out, "Invalid option: " + all[index]);
        args.invalid = true;
    }
    return consumed;
}

bool any_informational(const CmdArgs& a) { return a.list || a.help || a.version; }

// Options that act only in silent runs and exclude the informational and extract commands.
bool exclusive_options_allowed(const CmdArgs& a) {
    // The first option present among -qi, -su and --installpath decides. "-q -qi -r" is refused
    // for the reboot, and "-su=a" without "-q" is refused. "--extract" is judged only when none of
    // the three is set, and then allows no other option.
    if (a.query_inventory) {
        return a.silent && !any_informational(a) && !a.selective_update_set && !a.force &&
               !a.reboot && !a.extract_set && !a.install_path_set;
    }
    if (a.selective_update_set) {
        return a.silent && !any_informational(a) && !a.extract_set && !a.install_path_set;
    }
    if (a.install_path_set) return a.silent && !any_informational(a) && !a.extract_set;
    if (a.extract_set) return !a.other_option_seen;
    return true;
}

// With -c, both -f and -r are refused; otherwise only -f needs -q, so "-r" alone passes.
bool update_options_allowed(const CmdArgs& a) {
    if (a.check_only) return !a.force && !a.reboot;
    return !a.force || a.silent;
}

constexpr std::string_view kUsage = R"USAGE(
Command-line options for the Update Package

Usage: <package name> [options...]

Options:

-h,--help     : Display command-line usage help
-c            : Determine if the update can be applied to the system (1)
-f            : Force a downgrade to an older version. (1)(2)
-q            : Execute the update package silently without user intervention
-n            : Execute the update package without security verification
-r            : Reboot if necessary after the update (2)
-x            : Uninstalls the software from the system.(8)
-v,--version  : Display version information
--list        : Display contents of package (3)
--installpath=<path>    : Install the update package in the specified path only if options (2) and (8)  are supported.
--extract <path> : Extract files to specified path (3)(4)
-qi, --queryinventory   : Inventory if selective update is supported. (2) (5)
-su=<device list> or --selectiveupdate=<device list>    :  give the list of devices to update.(2) (6) (7)
--bmcpath=<value>       : Chooses Inventory/Update path (value specified will be : ipmi - use KCS path or usbnic - use OS-BMC passthrough)
--invtimeout=<time in seconds>   : Resets the default value—lower inventory timeout—in the KOB.
--updtimeout=<time in seconds>   : Resets the default value—lower update timeout—in the KOB.
--stoponfailure : KOB exits if either of PreInstall or PostInstall fails.

(1) Can NOT use -f with the -c option
(2) Only takes effect if used with -q
(3) Can be used only before extracting the package
(4) Can NOT use --extract with any other option
(5) Can use only with -q option. Can NOT be used with -f, -c, -h, -n, -r, -v, --list, --extract, -su
(6) Can NOT be used with -c, -h, -n, -v, --list, --extract, -qi
(7) Device list should not contain any space.
(8) Only Application/Driver KOB supports.
)USAGE";

}  // namespace

// The empty check comes before the program name is skipped, so even an empty program name is
// reported and marks the run invalid. args_present is set by any later argument, rejected ones
// included.
CmdArgs parse_cmd_args(const std::vector<std::string>& args, std::ostream& out) {
    CmdArgs parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty()) {
            // Reported like every other refused argument: a run must never end unexplained.
            parsed.invalid = true;
            write_line(out, "invalid option -- ");
            continue;
        }
        if (i == 0) continue;
        parsed.args_present = true;
        if (arg.starts_with("--extract")) {
            // Compared on the typed text, so "--EXTRACT" goes to parse_option and is rejected
            // there; the returned count moves i past a consumed folder.
            i += parse_extract(parsed, args, i, out);
        } else {
            parse_option(parsed, arg, out);
        }
    }
    return parsed;
}

CmdArgs parse_cmd_args(const std::vector<std::string>& args) { return parse_cmd_args(args, std::cout); }

void set_extract_path(CmdArgs& args, std::string_view path) {
    args.extract_path = path;
    args.extract_set = true;
}

// A rejected argument was already reported during parsing, so no message is printed for it; a
// default-constructed result lets the run go on.
OptionCheck check_option_combination(const CmdArgs& args) {
    if (args.invalid) return {.refused = true, .print_message = false, .message = "Invalid option:"};
    if (exclusive_options_allowed(args) && update_options_allowed(args)) return {};
    return {.refused = true, .print_message = true, .message = "Invalid option combination"};
}

std::string_view usage_text() { return kUsage; }

void print_usage() { print_line(kUsage); }

}  // namespace kp
