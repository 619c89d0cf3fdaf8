/*
 * Runs the interactive command line: it checks the option combination, lets the informational
 * commands answer, and otherwise drives one InteractiveUpdate. InteractiveUpdate::run calls its
 * phases in a fixed order: release notes, pre-install check, configuration, inventory, validation,
 * version report, confirmation, staging, update and outcome. A phase that ends the run returns its
 * code in an optional, and nullopt means go on. The phases share result_, exec_, validation_ and
 * config_ through the object, so later phases read what earlier ones stored. After each step that
 * can block or run long, ended_by_signal turns a stopping run into 1.
 */
#include "framework_cli.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "action_context.h"
#include "action_tasks.h"
#include "cleanup.h"
#include "controller_bindings.h"
#include "dependency_check.h"
#include "dirs.h"
#include "driver_steps.h"
#include "exit_codes.h"
#include "framework_rollback.h"
#include "informational_commands.h"
#include "interpreter.h"
#include "kp_validation_module.h"
#include "logger.h"
#include "payload_staging.h"
#include "release_notes.h"
#include "selfextractable_controller.h"
#include "stop_latch.h"
#include "update_status.h"
#include "utility.h"

namespace kp {
namespace {

constexpr std::string_view kPrefix = "launch_start_screen_cli() - ";

void debug(std::string_view text) { log_debug(std::string(kPrefix) + std::string(text)); }

// Silent runs also write the message and the usage text to every log target. The console output
// follows in every case, and the result is always INVALID_CMD_OPTION.
uint8_t refuse_command_line(const CmdArgs& args, const OptionCheck& check) {
    if (args.silent) {
        log_to(check.message, LogTarget::All);
        log_to(usage_text(), LogTarget::All);
    }
    if (check.print_message) print_line(check.message);
    print_usage();
    debug("Invalid command line arguments supplied");
    debug("End");
    return INVALID_CMD_OPTION;
}

// One interactive update, phase by phase; each phase returns the run's result when it ends it.
class InteractiveUpdate {
public:
    // The controller is moved in and owned by the object for the whole run. `args` is kept by
    // reference and must outlive the object.
    InteractiveUpdate(const CmdArgs& args, SelfExtractableController controller)
        : args_(args), controller_(std::move(controller)), context_(ActionContext::create("en")) {}

    uint8_t run();

private:
    uint8_t uninstall();
    std::optional<uint8_t> inventory();
    void report_validation();
    uint8_t check_only_report();
    std::optional<uint8_t> version_report();
    std::optional<uint8_t> stage();
    std::optional<uint8_t> update();
    uint8_t outcome();
    // Hands cleanup_n_exit the code the run ends with. Several callers ignore its return value and
    // return that code themselves.
    uint8_t finish(uint8_t code) { return cleanup_n_exit(controller_, code); }
    // Runs the named payload action in the work folder with the shared context; `force` is passed
    // through to execute unchanged.
    uint8_t run_action(std::string_view name, bool force) {
        return execute(std::string(name), controller_.work_folder, context_, force);
    }

    const CmdArgs& args_;
    SelfExtractableController controller_;
    ActionContext context_;
    // Read in run before the uninstall branch, and used later for staging, the pre- and
    // post-install actions and the reboot decision.
    PIEConfig config_;
    ValidationOutcome validation_;
    // The code run returns on most paths. It is set by the pre-install check, by inventory and
    // version-report failures, and by the update status.
    uint8_t result_ = 0;
    // The raw code of the Execution action; outcome looks for 18 and 19 in it, while result_ comes
    // from the update XML.
    uint8_t exec_ = 0;
    bool update_succeeded_ = false;
};

// The prompts read the package's standard input (unbuffered: see main), and give up once the
// run is asked to stop.
bool terminal_reply_ready() {
    return reply_ready(STDIN_FILENO);
}

bool get_exec_confirmation() {
    log_debug("get_exec_confirmation() - Begin");
    print("Continue? Y/N\n");
    // A stopped prompt returns false quietly; the ended_by_signal check in run then decides the
    // code.
    const YesNo reply = read_yes_no(std::cin, std::cout, terminal_reply_ready);
    if (reply.stopped) return false;
    if (!reply.yes) {
        print(reply.text + " entered; user chose not to update\n");
        log_to("User choose not to udpate", LogTarget::All);
        log_debug("get_exec_confirmation() - User choose not to update");
        return false;
    }
    print(reply.text + " entered; update was forced by user\n");
    log_to("Update was forced by user", LogTarget::MainSupport);
    log_debug("get_exec_confirmation() - User choose to udpate");
    return true;
}

// `declined` is returned for a no and also when the run is stopping; only a yes replaces it with
// EXIT_REBOOT.
uint8_t get_reboot_confirmation(uint8_t declined) {
    log_debug("get_reboot_confirmation() - Begin");
    print("Would you like to reboot your system now?\n\n");
    print("Continue? Y/N\n");
    const YesNo reply = read_yes_no(std::cin, std::cout, terminal_reply_ready);
    uint8_t choice = declined;
    if (reply.stopped) {
        log_debug("get_reboot_confirmation() - The run is stopping: no reboot");
    } else if (reply.yes) {
        log_support("User choose to reboot", true);
        log_debug("get_reboot_confirmation() - User choose to reboot");
        choice = EXIT_REBOOT;
    } else {
        log_support("User choose not to reboot", true);
        log_debug("get_reboot_confirmation() - User choose not to reboot");
    }
    log_debug("get_reboot_confirmation() - End");
    return choice;
}

void print_version_entry(const VersionReport& report) {
    print("\nDevice: " + report.device + "\n\n");
    // The installed version is passed first and the package version second. The messages below
    // treat a result of 1 as the package being newer.
    const int8_t compared = version_compare(report.installed_version, report.new_version);
    if (compared == 1)
        print("The version of this Update Package is greater than the currently installed version. \n");
    else if (compared == 0)
        print("The version of this Update Package is similar as the currently installed version. \n");
    else
        print("The version of this Update Package is lesser than the currently installed version. \n");
    print("Software application name: " + report.application + "\n");
    print("Package version: " + report.new_version + "\n");
    print("Installed version: " + report.installed_version + "\n");
}

// The versions before the update, printed; the failure code when the inventory gave none.
std::optional<uint8_t> parse_invxml_and_print(const SelfExtractableController& controller) {
    log_debug("parse_invxml_and_print() - Begin");
    const InstalledVersions versions = get_invxml_status(controller.work_folder);
    if (versions.status != 0) {
        log_debug("parse_invxml_and_print() - Failed to read inventory File");
        return versions.status;
    }
    for (const VersionReport& report : versions.reports) print_version_entry(report);
    if (controller.package.reboot_required)
        print("\nRequires Power Cycle for activating the updated firmware\n\n");
    log_debug("parse_invxml_and_print() -End");
    return std::nullopt;
}

}  // namespace

// With a stop pipe, poll waits without a timeout on both descriptors. Without one (stop_fd is
// negative), only `fd` is polled, and the latch is checked again on each round.
bool reply_ready(int fd) {
    // Without the stop pipe the wait looks at the latch this often.
    constexpr int kLookMs = 100;
    for (;;) {
        if (stop_requested()) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        const bool with_stop = fds[1].fd >= 0;
        // For example, when stop_fd() returns -1, only fds[0] is polled with a 100 ms timeout, so
        // a stop request is seen at the top of the next round, at most about that much later.
        const int ready = ::poll(fds, with_stop ? 2 : 1, with_stop ? -1 : kLookMs);
        // The read that follows reports what the wait could not.
        if (ready < 0 && errno != EINTR) return true;
        // Any revents on the input counts as ready, including hang-up or error, so the read can
        // report end of input. A stop that arrives at the same time still wins. A wakeup from the
        // stop pipe alone falls through, and the latch check at the top of the loop returns false.
        if (ready > 0 && fds[0].revents != 0) return !stop_requested();
    }
}

YesNo read_yes_no(std::istream& in, std::ostream& out, const std::function<bool()>& line_ready) {
    for (std::string line;;) {
        // `line_ready` is asked before every read, including after an invalid answer, so a stop
        // can end a prompt that is looping on bad input.
        if (line_ready && !line_ready()) return {false, "", true};
        if (!std::getline(in, line)) return {false, "no"};
        // getline drops the line feed. Putting one back lets trim_newline remove it and then a
        // carriage return, so "yes\r\n" compares as "yes".
        line.push_back('\n');
        trim_newline(line);
        // Matching is exact: " yes" or "YES" counts as invalid input and the question is asked
        // again.
        if (line == "Y" || line == "Yes" || line == "y" || line == "yes") return {true, line};
        if (line == "N" || line == "No" || line == "n" || line == "no") return {false, line};
        out << "Invalid input.\n" << std::flush;
    }
}

uint8_t InteractiveUpdate::run() {
    page_release_notes(build_release_notes(controller_.package));
    if (ended_by_signal()) return 1;
    // A failing pre-install check becomes 1, but it is reported only after the uninstall branch
    // has had its turn.
    result_ = pre_install_check(controller_, false) ? 1 : 0;
    if (ended_by_signal()) return 1;
    // Read before the uninstall branch, because uninstall needs declares_uninstall(config_).
    config_ = read_configuration(controller_.work_folder, "Parsing PIEConfig.xml Failed");
    if (args_.uninstall) return uninstall();
    if (result_ != 0) {
        debug("Installation failed");
        print_line("Installation Failed");
        debug("End");
        return result_;
    }
    if (std::optional<uint8_t> ended = inventory()) return *ended;
    report_validation();
    if (ended_by_signal()) return 1;
    // A check-only run stops after validation, before any versions are printed or a prompt is
    // shown.
    if (args_.check_only) return check_only_report();
    if (std::optional<uint8_t> ended = version_report()) return *ended;
    const bool confirmed = get_exec_confirmation();
    if (ended_by_signal()) return 1;
    // A declined prompt returns result_, which is 0 here: the pre-install check passed, and
    // inventory and the version report set result_ only on paths that return.
    if (!confirmed) {
        debug("End");
        return result_;
    }
    if (std::optional<uint8_t> ended = stage()) return *ended;
    if (std::optional<uint8_t> ended = update()) return *ended;
    return outcome();
}

void InteractiveUpdate::report_validation() {
    print("Running validation...\n");
    log_to("Running validation...", LogTarget::All);
    // Any nonzero code, including 13, prints an incompatibility message. version_report later lets
    // 13 continue.
    validation_ = validate_package(context_);
    if (validation_.code != 0) {
        debug("Update Package is not valid for this system");
        if (!validation_.message.empty()) {
            print(validation_.message + "\n");
            log_to(validation_.message, LogTarget::MainSupport);
        } else {
            print("\nThis Update Package is not compatible with your system configuration.\n\n");
            log_to("This Update Package is not compatible with your system configuration.",
                   LogTarget::MainSupport);
        }
    } else {
        print("Update Package is valid for this system\n");
        log_support("Update Package is valid for this system", true);
    }
}

// Returns only 0 or 1, and any nonzero action code collapses to 1. The checks go in order: package
// type, then the pre-install result, then whether the configuration declares an uninstall.
uint8_t InteractiveUpdate::uninstall() {
    if (!uninstall_allowed(controller_.package)) {
        log_to("Uninstall is supported only for Driver and Application", LogTarget::All);
        return 1;
    }
    // Nothing of the payload may run when the work folder was not prepared.
    if (result_ != 0) {
        debug("Installation failed");
        print_line("Installation Failed");
        return 1;
    }
    debug("Uninstall option ");
    if (!declares_uninstall(config_)) {
        log_main("Uninstall not supported ");
        return 1;
    }
    const uint8_t code = run_action("UnInstall", true);
    if (ended_by_signal()) return 1;
    log_debug("Uninstall ends with exit code : " + std::to_string(code) + " ");
    return code == 0 ? 0 : 1;
}

std::optional<uint8_t> InteractiveUpdate::inventory() {
    // Command-line timeouts go into the context only when they were given; otherwise the context
    // keeps what ActionContext::create set.
    if (args_.inv_timeout_set) {
        context_.inventory_settings.timeout = args_.inv_timeout;
        context_.inventory_settings.timeout_given = true;
    }
    if (args_.upd_timeout_set) {
        context_.update_settings.timeout = args_.upd_timeout;
        context_.update_settings.timeout_given = true;
    }
    // The pass-through command is applied only in check-only runs, and before inventory so that
    // the Inventory action sees it.
    if (args_.check_only && args_.pass_through_set) context_.set_pass_through(args_.pass_through, true);
    print("Collecting inventory...\n");
    log_to("Collecting inventory...", LogTarget::All);
    const uint8_t inv = run_action("Inventory", false);
    if (ended_by_signal()) return 1;
    // PM_UPDATE_NOT_ALLOWED and LOCKDOWN_ENABLED both map to 5, and any other nonzero inventory
    // code maps to 1. All of them return before validation, without calling finish.
    if (inv != 0) {
        const std::string not_allowed = "Update is not allowed in the system. Contact your service provider.";
        if (inv == PM_UPDATE_NOT_ALLOWED) {
            debug(not_allowed);
            log_support("Update is terminated, PM module disabled updates from HOST", true);
            print("\n" + not_allowed + "\n");
            result_ = 5;
        } else if (inv == LOCKDOWN_ENABLED) {
            debug("Update is terminated, as the lockdown mode is enabled");
            log_support("Update is terminated, lockdown mode enabled", true);
            result_ = 5;
            print("\nUpdate is terminated, as the lockdown mode is enabled. Disable the lockdown "
                  "mode and try the update again.\n");
        } else {
            result_ = 1;
            debug("Inventory collection failed");
            log_support("Inventory collection failed", true);
            print("\nInventory collection failed\n");
        }
        debug("End");
        return result_;
    }
    // A check-only run with a pass-through command ends here with 0 after cleanup, skipping
    // validation and the verification block.
    if (args_.check_only && args_.pass_through_set) {
        const std::string line = "Passthrough command is passed with check option enabled :=" + args_.pass_through;
        debug(line);
        log_main(line);
        finish(0);
        debug("End");
        return 0;
    }
    return std::nullopt;
}

// A check-only run ends with the verification block. Only a valid package can be reported as
// the same or an older version (13): a dependency or qualification failure stays what it is.
uint8_t InteractiveUpdate::check_only_report() {
    uint8_t code = validation_.code;
    for (const VersionReport& report : get_invxml_status(controller_.work_folder).reports) {
        // The code becomes 13 only while it is still 0, so once any device compares below 1 it
        // stays 13. A nonzero validation code is left as it is.
        if (code == 0 && version_compare(report.installed_version, report.new_version) < 1) code = 13;
    }
    debug("End");
    // Verification counts as passed for codes 0 and 13 only.
    log_verification_result(code == 0 || code == 13);
    finish(code);
    return code;
}

std::optional<uint8_t> InteractiveUpdate::version_report() {
    const uint8_t v = validation_.code;
    // Any validation failure other than 13 ends the run with that code. Code 13 goes on to the
    // prompt, and outcome later turns it into 16, 14 or 13.
    if (v != 0 && v != 13) {
        debug("End");
        log_update_result(v);
        finish(v);
        return v;
    }
    // A failed inventory read sets result_ and returns it without calling finish, unlike the
    // validation failure above.
    if (std::optional<uint8_t> failure = parse_invxml_and_print(controller_)) {
        result_ = *failure;
        debug("Unsupported KOB");
        log_support("Unsupported KOB", true);
        print("\n" + std::string(kNotCompatible) + "\n");
        return result_;
    }
    return std::nullopt;
}

std::optional<uint8_t> InteractiveUpdate::stage() {
    // stage_payload returns true on failure. When set_update_command returns a value, that value
    // ends the run.
    const bool failed = stage_payload(controller_, config_.copy_required);
    if (ended_by_signal() || failed) return 1;
    return set_update_command(args_, controller_, context_);
}

std::optional<uint8_t> InteractiveUpdate::update() {
    // A failed PreInstall ends the run only when stop_on_failure is set; otherwise the update goes
    // ahead.
    if (has_pre_install(config_)) {
        log_debug("PreInstall - Start");
        print("Executing preinstall...\n");
        const uint8_t pre = run_action("PreInstall", true);
        if (ended_by_signal()) return 1;
        log_debug("PreInstall ends with exit code : " + std::to_string(pre));
        if (pre != 0 && args_.stop_on_failure) {
            print("Preinstall failed...\n");
            return map_exit_code(1);
        }
    }
    print("Executing update...\n");
    log_to("Executing update...", LogTarget::All);
    print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. "
          "THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!\n");
    exec_ = run_action("Execution", true);
    if (ended_by_signal()) return 1;
    log_debug("parse_updatexml_and_print() - Begin");
    // The update status is read and printed even when the Execution action returned nonzero, and
    // result_ comes from this status.
    UpdateStatus status = get_updatexml_status(controller_, true);
    log_update_status(controller_.package.reboot_required, status.code, status.entries);
    log_debug("parse_updatexml_and_print() - Update xml size is: " + std::to_string(status.entries.size()));
    for (const UpdateStatusEntry& entry : status.entries) {
        print("\nDevice: " + entry.device + "\n");
        print("\tApplication: " + entry.application + "\n");
        for (const std::string& line : entry.messages) print("\t" + line + "\n");
    }
    log_debug("parse_updatexml_and_print() - End");
    result_ = status.code;
    update_succeeded_ = status.update_succeeded;
    if (has_post_install(config_)) {
        log_debug("PostInstall - Start");
        print("Executing postinstall...\n");
        const uint8_t post = run_action("PostInstall", true);
        if (ended_by_signal()) return 1;
        log_debug("PostInstall ends with exit code : " + std::to_string(post));
        // A failed PostInstall ends the run only when stop_on_failure is set, with a code derived
        // from the update result.
        if (post != 0 && args_.stop_on_failure) {
            print("Postinstall failed...\n");
            return stopped_after_post_install(result_);
        }
    }
    return std::nullopt;
}

uint8_t InteractiveUpdate::outcome() {
    if (ended_by_signal()) return 1;
    // Only 0 and 2 count as success, and 2 later leads into the reboot branch.
    if (result_ != 0 && result_ != 2) {
        debug("Update execution failed");
        log_support("Update execution failed", true);
        print("\nThe update failed to complete\n");
        return 1;
    }
    debug("Installion process completed. Update return code: " + std::to_string(result_));
    // The framework rollback is attempted only when the update status reported success.
    if (update_succeeded_) framework_update_rollback(controller_);
    if (ended_by_signal()) return 1;
    const uint32_t flags = apply_activation_rules(controller_.package, kPrefix);
    if (ended_by_signal()) return 1;
    // A validation code of 13 shifts the success codes: 16 instead of 15, 14 instead of 2 as the
    // declined reboot, and 13 instead of result_.
    const bool soft = validation_.code == 13;
    // The outcomes are checked in order: container power cycle, then Execution codes 18 or 19,
    // then reboot, then plain success. For example, result_ 2 with validation code 13 and no
    // power-cycle flag leads to the reboot prompt with 14 as the answer for no, and a yes gives
    // EXIT_REBOOT.
    if (controller_.package.container_power_cycle_required ||
        (flags & ACTIVATION_CONTAINER_POWER_CYCLE) != 0) {
        const uint8_t code = soft ? 16 : 15;
        print("\nTo enable the update the container power cycle operation is required to be applied.\n");
        debug("Execution success, Container power cycle required");
        log_support("Package.xml Container power cycle required", true);
        finish(code);
        return code;
    }
    if (exec_ == 18 || exec_ == 19) {
        log_support(exec_ == 18 ? "Operation required : Virtual AC Requested"
                                : "Operation required : Virtual AC Required",
                    true);
        // Here the code that finish returns is the result, unlike the other branches, which return
        // the code they passed in.
        return finish(exec_);
    }
    if (result_ == 2 || (flags & ACTIVATION_REBOOT) != 0 || config_.reboot_required) {
        if (config_.reboot_required)
            log_support("PieConfig reboot specified: Yes", true);
        else if ((flags & ACTIVATION_REBOOT) != 0)
            log_support("Activation rule reboot required specified: Yes", true);
        debug("Execution success, Reboot required");
        return finish(get_reboot_confirmation(soft ? 14 : 2));
    }
    print("\nThe update completed successfully\n");
    if (soft) {
        debug("Execution success, SoftDependency not matched");
        finish(13);
        return 13;
    }
    finish(result_);
    return result_;
}

// The package description is parsed first, so the controller exists before the option checks.
// handle_cmd_args answers the informational commands, and any code other than VALD_CMD_OPTION is
// returned as the run's result.
uint8_t launch_start_screen_cli(const CmdArgs& args) {
    debug("Begin");
    SelfExtractableController controller = parse_package_xml();
    // The package description may have waited for the BMC.
    if (ended_by_signal()) return 1;
    log_support(framework_version_text(), true);
    const OptionCheck check = check_option_combination(args);
    if (check.refused) return refuse_command_line(args, check);
    const uint8_t rc = handle_cmd_args(args);
    if (rc != VALD_CMD_OPTION) {
        debug("handle_cmd_args return code: " + std::to_string(rc));
        debug("End");
        return rc;
    }
    debug("VALD_CMD_OPTION returned from handle_cmd_args");
    if (ended_by_signal()) return 1;
    // The controller is moved into the update and is not used here afterwards.
    InteractiveUpdate update(args, std::move(controller));
    return update.run();
}

}  // namespace kp
