#include "framework_cli.h"

#include <string>

#include "exit_codes.h"
#include "informational_commands.h"
#include "logger.h"
#include "selfextractable_controller.h"
#include "utility.h"

namespace kp {
namespace {

uint8_t refuse_command_line(const CmdArgs& args, const OptionCheck& check) {
    if (args.silent) {
        log_to(check.message, LogTarget::All);
        log_to(usage_text(), LogTarget::All);
    }
    if (check.print_message) print_line(check.message);
    print_usage();
    log_debug("launch_start_screen_cli() - Invalid command line arguments supplied");
    log_debug("launch_start_screen_cli() - End");
    return INVALID_CMD_OPTION;
}

}  // namespace

uint8_t launch_start_screen_cli(const CmdArgs& args) {
    log_debug("launch_start_screen_cli() - Begin");
    SelfExtractableController controller = parse_package_xml();
    log_support(framework_version_text(), true);
    const OptionCheck check = check_option_combination(args);
    if (check.refused) return refuse_command_line(args, check);
    const uint8_t rc = handle_cmd_args(args);
    if (rc != VALD_CMD_OPTION) {
        log_debug("launch_start_screen_cli() - handle_cmd_args return code: " + std::to_string(rc));
        log_debug("launch_start_screen_cli() - End");
        return rc;
    }
    log_debug("launch_start_screen_cli() - VALD_CMD_OPTION returned from handle_cmd_args");
    return 1;
}

}  // namespace kp
