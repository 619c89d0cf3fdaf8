/*
 * Runs the package from start to exit status. The stop latch is installed first, so an ending
 * signal only asks the run to stop; later steps poll this with ended_by_signal. It then records
 * the executable, creates the log folders, parses options, starts the logs and takes the
 * single-instance lock. The drivers run only when admission gave 0 and no stop was seen, and any
 * stop turns the code into 1. The exit steps follow in every case: mapping the code, releasing a
 * held lock, deleting the temporary folder and finishing the logs.
 */
#include "main_flow.h"

#include <string>
#include <vector>

#include "cmd_args.h"
#include "dirs.h"
#include "driver_steps.h"
#include "exit_codes.h"
#include "exit_steps.h"
#include "file_manager.h"
#include "framework_cli.h"
#include "logger.h"
#include "platform.h"
#include "single_instance.h"
#include "space_check.h"
#include "stop_latch.h"
#include "utility.h"

namespace kp {
namespace {

constexpr const char* kLogFolder = "/var/log/vesk/updatepackage/log/";
constexpr const char* kSupportFolder = "/var/log/vesk/updatepackage/log/support/";

void create_log_folders() {
    // The support folder lies inside the log folder, so it is attempted only after the log folder
    // was made. Failures are printed but never stop the run.
    if (!create_dir_secure(system_path(kLogFolder), DirMode::Log)) {
        print_line("Failed to create Support Directory");
        return;
    }
    if (!create_dir_secure(system_path(kSupportFolder), DirMode::Log))
        print_line("Failed to create Debug Support Directory");
}

void start_logs(const CmdArgs& args) {
    // Both extra logs may be set together, giving two init_logger calls. The plain call runs only
    // when neither is set.
    if (args.unicode_log_set) init_logger(true, ExtraLogKind::Unicode, args.unicode_log_path);
    if (args.ascii_log_set) init_logger(true, ExtraLogKind::Ascii, args.ascii_log_path);
    if (!args.unicode_log_set && !args.ascii_log_set) init_logger(false, ExtraLogKind::None, "");
    log_debug("Log initalized");
}

uint8_t run_drivers(const CmdArgs& args) {
    // The space check comes before the CLI. Its two read failures go to the main and support logs,
    // a shortage goes only to debug, and each returns 1.
    const SpaceCheck space = check_space_compatibility();
    if (space != SpaceCheck::Enough) {
        const std::string_view text = space_check_failure_text(space);
        print_line(text);
        if (space == SpaceCheck::PackageUnreadable || space == SpaceCheck::ExecutableUnknown) {
            log_to(text, LogTarget::MainSupport);
            log_debug(space == SpaceCheck::PackageUnreadable
                          ? "main() - Package archive unreadable"
                          : "main() - Running executable unknown");
        } else {
            log_debug("main() - Insufficent space");
        }
        return 1;
    }
    if (ended_by_signal()) return 1;
    if (!args.args_present)
        log_debug("main() - Os type in not windows and no args present. Launching CLI mode");
    return launch_start_screen_cli(args);
}

uint8_t report_exit_code(uint8_t code) {
    // The raw code goes to support before mapping, then the mapped status's text goes to the main
    // and support logs.
    log_support("Error code before being mapped: " + std::to_string(code), true);
    const uint8_t exit = map_exit_code(code);
    const std::string text(ExitCode{exit}.text());
    log_to(text, LogTarget::MainSupportMarked);
    log_debug("main() - Exit Code = " + text);
    return exit;
}

// Logs package.xml's recorded text to support. `kind` only names which document was recorded, and
// the update document takes precedence over the inventory one.
void log_recorded_documents() {
    Logger* logger = LOGGER.get();
    if (logger == nullptr) return;
    std::string kind = "  ";
    if (!logger->update_xml_text().empty())
        kind = "Execution";
    else if (!logger->inventory_xml_text().empty())
        kind = "Inventory";
    log_support(logger->package_xml_text(), true);
    log_debug("val xml string is " + kind);
}

// A signal that came again while the run was ending did not cut its clean-up short: said so.
void log_repeated_stop() {
    // The first request is the stop itself, so only a second or later request is reported.
    if (stop_requests() <= 1) return;
    log_to("Update package received " + signal_name(stop_signal()) +
               " or another ending signal again while it was ending; its clean-up went on.",
           LogTarget::MainSupport);
}

}  // namespace

uint8_t package_main(int argc, const char* const* argv) {
    // From here to the exit, a signal that would end the package only asks the run to stop.
    install_stop_latch();
    record_executable();
    set_program_arguments(argc, argv);
    create_log_folders();
    std::vector<std::string> arguments;
    // A null argv gives no arguments, and a null entry becomes an empty string, so later arguments
    // keep their positions.
    for (int i = 0; argv != nullptr && i < argc; ++i)
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    const CmdArgs args = parse_cmd_args(arguments);
    start_logs(args);

    const Admission admission = admit_run(kLockSocketName);
    uint8_t code = admission.code;
    // A nonzero admission code skips the drivers and becomes the result. lock_held separately
    // decides the release below.
    if (code == 0 && !ended_by_signal()) code = run_drivers(args);
    // Whatever step saw the stop, the run ends as interrupted.
    if (ended_by_signal()) code = 1;

    const uint8_t exit = report_exit_code(code);
    log_recorded_documents();
    if (admission.lock_held) release_lock_file();
    // delete_temp_dir receives the unmapped code, and the recorded temporary folder is cleared
    // after it.
    delete_temp_dir(code);
    set_temp_dir("");
    // After the clean-up, so that a signal that came during it is told too.
    log_repeated_stop();
    // The footer and merge come last so they include every line the clean-up steps wrote.
    write_log_footer(exit);
    merge_debug_log();
    return exit;
}

}  // namespace kp
