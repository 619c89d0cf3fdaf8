/*
 * Runs an update without prompts, from loading the package description to the process's exit code.
 * execute_in_silentmode builds a SilentUpdate that owns the controller and an action context. run
 * then walks the steps in a fixed order: prepare, then either uninstall or inventory, validation,
 * an optional query report, the check of requested devices, the version step, staging, the update
 * itself and outcome. A step returns an exit code when the run ends there and nullopt to go on.
 * Results are kept in fields that later steps read: validation_ for the version step, and result_,
 * exec_ and version_result_ for outcome. ended_by_signal is checked after the actions and long
 * calls, and ends the run with 1.
 */
#include "silentmode.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "action_context.h"
#include "action_tasks.h"
#include "cleanup.h"
#include "controller_bindings.h"
#include "driver_steps.h"
#include "exit_codes.h"
#include "fd_io.h"
#include "framework_rollback.h"
#include "interpreter.h"
#include "kp_validation_module.h"
#include "logger.h"
#include "payload_staging.h"
#include "selfextractable_controller.h"
#include "text_case.h"
#include "update_status.h"

namespace kp {
namespace {

constexpr std::string_view kPrefix = "execute_in_silentmode() - ";
// validation.xml is copied into the logs for "-qi"; a larger one is not.
constexpr size_t kMaxValidationXmlBytes = 16u << 20;

void debug(std::string_view text) { log_debug(std::string(kPrefix) + std::string(text)); }

// Splits at every occurrence of the separator and keeps empty parts, so "a,,b" gives "a", "", "b"
// and "" gives one empty part. An empty separator returns the text whole.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    if (separator.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    for (;;) {
        const size_t at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + separator.size());
    }
}

// The search resumes after the inserted text, so a replacement containing from is not replaced
// again; "a,b,c" with "," to ";" gives "a;b;c".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Holds the state the silent-mode steps share for one run. args_ is a reference, so the CmdArgs
// passed in must outlive the object.
class SilentUpdate {
public:
    SilentUpdate(const CmdArgs& args, SelfExtractableController controller)
        : args_(args), controller_(std::move(controller)), context_(ActionContext::create("en")) {}

    uint8_t run();

private:
    std::optional<uint8_t> prepare();
    uint8_t uninstall();
    std::optional<uint8_t> inventory();
    uint8_t query_inventory();
    std::optional<uint8_t> check_requested_devices();
    std::optional<uint8_t> version_step();
    std::optional<uint8_t> stage();
    std::optional<uint8_t> update();
    uint8_t outcome();
    // cleanup_n_exit runs the exit steps for the controller and gives back a code. Several steps
    // call it and then return their own code.
    uint8_t finish(uint8_t code) { return cleanup_n_exit(controller_, code); }
    // Every action runs in the work folder. Inventory always gets false for force; the other
    // actions get force_allowed_.
    uint8_t run_action(std::string_view name, bool force) {
        return execute_silent(std::string(name), controller_.work_folder, force, context_);
    }

    const CmdArgs& args_;
    SelfExtractableController controller_;
    ActionContext context_;
    PIEConfig config_;
    // The user's -f, cancelled when the configuration disables forced updates.
    bool force_allowed_ = false;
    ValidationOutcome validation_;
    // The validation code, which the version step turns into 13 for same or older versions; 13
    // later selects the soft-dependency exit codes.
    uint8_t version_result_ = 0;
    // Update status code: 0 and 2 count as success, and 2 also takes the reboot path in outcome.
    uint8_t result_ = 0;
    // Raw code of the Execution action; 18 and 19 request a virtual AC operation in outcome.
    uint8_t exec_ = 0;
    bool update_succeeded_ = false;
};

uint8_t SilentUpdate::run() {
    if (std::optional<uint8_t> ended = prepare()) return *ended;
    // Uninstall replaces every later step; it returns without inventory or validation.
    if (args_.uninstall) return uninstall();
    if (std::optional<uint8_t> ended = inventory()) return *ended;
    debug("Inventory Success, Running validation");
    log_to("Running validation...", LogTarget::MainSupportMarked);
    print("Running validation...\n");
    validation_ = validate_package(context_);
    // The signal is checked before any validation result is used.
    if (ended_by_signal()) return 1;
    if (args_.query_inventory) return query_inventory();
    if (std::optional<uint8_t> ended = check_requested_devices()) return *ended;
    // A validation message is shown as it is; without one, a nonzero code prints the
    // not-compatible text. The run goes on either way, and the version step decides.
    if (!validation_.message.empty()) {
        log_to(validation_.message, LogTarget::All);
        print(validation_.message + "\n");
    } else if (validation_.code != 0) {
        print("\n" + std::string(kNotCompatible) + "\n");
    } else {
        print("\nUpdate Package is valid for this system\n");
    }
    if (std::optional<uint8_t> ended = version_step()) return *ended;
    if (std::optional<uint8_t> ended = stage()) return *ended;
    if (std::optional<uint8_t> ended = update()) return *ended;
    return outcome();
}

std::optional<uint8_t> SilentUpdate::prepare() {
    const bool failed = pre_install_check(controller_, false);
    // The signal check comes before the failure check, so a stop during preparation ends with 1
    // without the failure log.
    if (ended_by_signal()) return 1;
    if (failed) {
        debug("Preinstall check failed.");
        debug("End");
        return 1;
    }
    // PIEConfig.xml is read from the work folder, so this must follow pre_install_check, which
    // sets that folder.
    config_ = read_configuration(controller_.work_folder, "Parsing PIEConfig.xml Failed with error ");
    if (args_.selective_update_set) {
        if (!declares_selective_update(config_)) {
            log_to("Invalid Option(s) /su=", LogTarget::MainSupport);
            print("Invalid Option(s) /su=\n");
            return 1;
        }
        const PIEFeature& feature = config_.selective_update;
        // The plug-in argument is the feature's value followed by the list, with commas turned
        // into its separator: value "-s ", separator ";" and list "A,B" give "-s A;B".
        context_.update_settings.selective_update =
            feature.value + replace_all(args_.selective_update_list, ",", feature.value_separator);
        // The devices asked for, whatever separator the plug-in's argument uses.
        context_.fqdd_list = split(args_.selective_update_list, ",");
    }
    force_allowed_ = args_.force && !declares_disable_force_update(config_);
    if (args_.inv_timeout_set) {
        context_.inventory_settings.timeout = args_.inv_timeout;
        context_.inventory_settings.timeout_given = true;
    }
    if (args_.upd_timeout_set) {
        context_.update_settings.timeout = args_.upd_timeout;
        context_.update_settings.timeout_given = true;
    }
    // The pass-through text is set only when the check option is also given.
    if (args_.pass_through_set && args_.check_only) context_.set_pass_through(args_.pass_through, true);
    if (args_.drivers_set) {
        debug("Driver extraction path is set");
        log_support("Executing in silent mode", true);
    }
    return std::nullopt;
}

uint8_t SilentUpdate::uninstall() {
    // The package type must allow uninstall and the configuration must declare it; either refusal
    // returns 1 without running any action.
    if (!uninstall_allowed(controller_.package)) {
        debug("Uninstall is supported only for Driver and Application");
        return 1;
    }
    debug("Uninstall option ");
    if (!declares_uninstall(config_)) {
        debug("Uninstall not supported ");
        log_main("Uninstall not supported ");
        return 1;
    }
    const uint8_t code = run_action("UnInstall", force_allowed_);
    if (ended_by_signal()) return 1;
    log_debug("Uninstall ends with exit code : " + std::to_string(code) + " ");
    // Any nonzero action code is reported as 1.
    return code == 0 ? 0 : 1;
}

std::optional<uint8_t> SilentUpdate::inventory() {
    debug("Collecting inventory");
    log_to("Collecting inventory...", LogTarget::All);
    print("Collecting inventory...\n");
    const uint8_t inv = run_action("Inventory", false);
    if (ended_by_signal()) return 1;
    // PM_UPDATE_NOT_ALLOWED returns 5 without the exit steps. The lockdown case runs them with its
    // mapped code and still returns 5.
    if (inv == PM_UPDATE_NOT_ALLOWED) {
        debug("Update is terminated, as the PM module disabled updates from HOST");
        log_support("Update is terminated, PM module disabled updates from HOST", false);
        print("\nUpdate is terminated, PM module disabled updates from HOST\n");
        debug("End");
        return 5;
    }
    if (inv == LOCKDOWN_ENABLED) {
        debug("Update is terminated, as the lockdown mode is enabled");
        log_support("Update is terminated, as the lockdown mode is enabled. Disable the lockdown "
                    "mode and try the update again.",
                    false);
        print("\nUpdate is terminated, lockdown mode enabled\n");
        finish(map_exit_code(LOCKDOWN_ENABLED));
        return 5;
    }
    // Any other nonzero inventory code runs the exit steps with the mapped code and returns 1.
    if (inv != 0) {
        print("\nInventory collection failed\n");
        debug("Inventory collection failed");
        log_support("Inventory collection failed", true);
        finish(map_exit_code(inv));
        return 1;
    }
    // Check-only with a pass-through command ends after inventory with 0.
    if (args_.check_only && args_.pass_through_set) {
        log_to("Passthrough command is passed with check option enabled :=" + args_.pass_through,
               LogTarget::MainDebug);
        finish(0);
        return 0;
    }
    return std::nullopt;
}

std::optional<std::string> read_validation_xml() {
    // O_NOFOLLOW makes the open fail when validation.xml is a symbolic link. The relative name
    // resolves in the current folder, which preparation made the work folder.
    UniqueFd file = open_for_reading("validation.xml", O_NOFOLLOW);
    if (!file.valid()) {
        log_debug("Failed to read validation.xml " + std::generic_category().message(errno));
        return std::nullopt;
    }
    // At most kMaxValidationXmlBytes (16 MiB) is accepted; a read failure carries its errno in
    // content.error.
    WholeFile content = read_regular_file(file.get(), kMaxValidationXmlBytes);
    if (!content.bytes) {
        log_debug("Failed to read validation.xml " + std::generic_category().message(content.error));
        return std::nullopt;
    }
    return content.bytes;
}

uint8_t SilentUpdate::query_inventory() {
    const std::string heading = "Supported Device Details for Selective Update ......";
    uint8_t result = 0;
    // Code 5 here means not compatible: the report says so and the run ends with 5.
    if (validation_.code == 5) {
        log_support(heading, true);
        log_support("This Update Package is not compatible with your system configuration.", true);
        print(heading + "\n");
        print("his Update Package is not compatible with your system configuration.\n");
        result = 5;
    } else {
        if (std::optional<std::string> text = read_validation_xml())
            log_to(*text, LogTarget::MainSupport);
        std::vector<std::string> lines;
        // Each validated device gives one line "fqdd,version", e.g. "NIC.1,1.2.3".
        for (const DevicePair& pair : context_.validated_devices)
            lines.push_back(pair.inventory_device.fqdd + "," + pair.inventory_device.application.version);
        if (lines.empty()) log_debug("Devices not available in inv xml");
        log_main(heading);
        print(heading + "\n");
        for (const std::string& line : lines) {
            log_main(line);
            print(line + "\n");
        }
    }
    debug("End");
    // The query always ends the run here, after its exit steps.
    finish(result);
    return result;
}

std::optional<uint8_t> SilentUpdate::check_requested_devices() {
    // Without /su=, or with an empty list, there is nothing to check.
    if (!args_.selective_update_set || context_.fqdd_list.empty()) return std::nullopt;
    // With no validated devices every request fails; otherwise the loop stops at the first
    // requested name that is not found.
    bool all_found = !context_.validated_devices.empty();
    if (!all_found) log_debug("Devices not available in inv xml");
    for (const std::string& requested : context_.fqdd_list) {
        if (!all_found) break;
        bool found = false;
        for (const DevicePair& pair : context_.validated_devices)
            found = found || unicode_lower(pair.inventory_device.fqdd) == requested;
        log_debug((found ? "Found fqdd_device " : "Couldn't find fqdd_device ") + requested);
        all_found = found;
    }
    if (all_found) return std::nullopt;
    const std::string text = "Invalid FQDD has been passed in command line parameter. Exiting.";
    log_to(text, LogTarget::MainSupportMarked);
    print(text + "\n");
    debug("End");
    // The update result is logged as 1 and the exit steps run before the run ends with 1.
    log_update_result(1);
    finish(1);
    return 1;
}

std::optional<uint8_t> SilentUpdate::version_step() {
    const uint8_t v = validation_.code;
    const InstalledVersions versions = get_invxml_status(controller_.work_folder);
    // A nonzero inventory status ends the run with that status. The not-compatible text is printed
    // unless validation already showed a message with a code other than 5.
    if (versions.status != 0) {
        if (validation_.message.empty() || v == 5) print("\n" + std::string(kNotCompatible) + "\n");
        if (!args_.check_only) {
            log_main(kNotCompatible);
            log_update_result(versions.status);
        } else {
            log_verification_result(false);
        }
        log_support(kNotCompatible, true);
        debug("End");
        return versions.status;
    }
    // A package that failed validation stays refused: only a valid one (or one short of a soft
    // dependency) can become "same or older version".
    version_result_ = v;
    size_t remaining = 0;
    // The loop stops at the first newer report, or at any report when force is allowed, and
    // remaining counts that report and those after it. Each same-or-older report before the stop
    // turns a code of 0 into 13. With three reports where only the second is newer, remaining is 2
    // and version_result_ goes from 0 to 13.
    for (size_t i = 0; i < versions.reports.size(); ++i) {
        const VersionReport& report = versions.reports[i];
        if (package_is_newer(report.installed_version, report.new_version)) {
            log_debug("Update Package has greater version");
            remaining = versions.reports.size() - i;
            break;
        }
        log_debug("Update Package has older or same version");
        if (force_allowed_) {
            remaining = versions.reports.size() - i;
            break;
        }
        if (v == 0 || v == 13) version_result_ = 13;
    }
    // 13 still counts as valid: the update goes on, and outcome uses 13 to pick the
    // soft-dependency codes.
    const bool valid = version_result_ == 0 || version_result_ == 13;
    // Check-only ends here with the version result, after logging whether the package would be
    // valid.
    if (args_.check_only) {
        debug("End");
        log_verification_result(valid);
        finish(version_result_);
        return version_result_;
    }
    if (!valid) {
        debug("End");
        log_update_result(version_result_);
        finish(version_result_);
        return version_result_;
    }
    // remaining is nonzero only when a newer report, or any report with force allowed, was met.
    if (remaining != 0) {
        if (force_allowed_) log_main("Update was forced by user");
        return std::nullopt;
    }
    // With force allowed this is reached only when there were no reports; the run then goes on.
    if (force_allowed_) return std::nullopt;
    // Otherwise the update is not applied and the run ends with 13. The text names the
    // configuration's refusal of force when the configuration declares one.
    const std::string text =
        declares_disable_force_update(config_)
            ? "The Version of the Update Package is the Same as the currently installed version "
              "and Force Option is Not Allowed for this package, so KOB cannot apply this update."
            : "Update can be forced by using the -f command-line option in silent mode.";
    log_main(text);
    print(text + "\n");
    log_to("=========================> Update Result <=========================",
           LogTarget::MainSupport);
    log_to("Update was not applied", LogTarget::MainSupport);
    log_to(std::string(73, '='), LogTarget::MainSupport);
    log_debug(std::string(kPrefix) + "End " + std::to_string(13));
    finish(13);
    return 13;
}

std::optional<uint8_t> SilentUpdate::stage() {
    // Files are brought up only when copy_required is set; otherwise only the payload list is
    // recorded.
    const bool failed = stage_payload(controller_, config_.copy_required);
    if (ended_by_signal()) return 1;
    if (failed) {
        debug("End");
        return 1;
    }
    // set_update_command can end the run with its own code.
    if (std::optional<uint8_t> ended = set_update_command(args_, controller_, context_))
        return ended;
    debug("Validation Success.");
    return std::nullopt;
}

std::optional<uint8_t> SilentUpdate::update() {
    if (has_pre_install(config_)) {
        debug("PreInstall - Start");
        const uint8_t pre = run_action("PreInstall", force_allowed_);
        if (ended_by_signal()) return 1;
        // A failing PreInstall ends the run only with stop_on_failure; otherwise its code is
        // logged and the update runs anyway.
        if (pre != 0 && args_.stop_on_failure) {
            log_debug("PreInstall end with exit code : " + std::to_string(pre));
            return map_exit_code(1);
        }
        debug("PreInstall ends with exit code : " + std::to_string(pre));
    }
    debug("Executing update");
    log_to("Executing update...", LogTarget::MainSupportMarked);
    print("Executing update...\n");
    print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. "
          "THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!\n");
    exec_ = run_action("Execution", force_allowed_);
    if (ended_by_signal()) return 1;
    debug("exec_status : " + std::to_string(exec_));
    // The update status is read after Execution, whatever exec_ was; result_ and update_succeeded_
    // feed outcome.
    UpdateStatus status = get_updatexml_status(controller_, force_allowed_);
    log_update_status(controller_.package.reboot_required, status.code, status.entries);
    result_ = status.code;
    update_succeeded_ = status.update_succeeded;
    if (has_post_install(config_)) {
        debug("PostInstall - Start");
        const uint8_t post = run_action("PostInstall", force_allowed_);
        if (ended_by_signal()) return 1;
        // With stop_on_failure, a failing PostInstall ends the run with the code
        // stopped_after_post_install derives from the update result.
        if (post != 0 && args_.stop_on_failure) {
            log_debug("PostInstall end with exit code : " + std::to_string(post));
            return stopped_after_post_install(result_);
        }
        debug("PostInstall ends with exit code : " + std::to_string(post));
    }
    return std::nullopt;
}

uint8_t SilentUpdate::outcome() {
    if (ended_by_signal()) return 1;
    // Only 0 and 2 count as success; any other update status gives 1.
    if (result_ != 0 && result_ != 2) {
        debug("Update execution failed");
        log_to("Update execution failed", LogTarget::MainSupport);
        print("\nUpdate execution failed\n");
        return 1;
    }
    print("Execution completed successfully.\n");
    if (update_succeeded_) framework_update_rollback(controller_);
    if (ended_by_signal()) return 1;
    const uint32_t flags = apply_activation_rules(controller_.package, kPrefix);
    if (ended_by_signal()) return 1;
    const bool soft = version_result_ == 13;
    // The checks follow an order of precedence. First comes the container power cycle (16 with a
    // soft dependency, else 15), then virtual AC from exec_, then reboot, then plain success.
    if (controller_.package.container_power_cycle_required ||
        (flags & ACTIVATION_CONTAINER_POWER_CYCLE) != 0) {
        const uint8_t code = soft ? 16 : 15;
        debug("Execution success, Container power cycle required");
        log_support("Execution success, Container power cycle required", true);
        finish(code);
        return code;
    }
    if (exec_ == 18 || exec_ == 19) {
        log_support(exec_ == 18 ? "Operation required : Virtual AC Requested"
                                : "Operation required : Virtual AC Required",
                    true);
        return finish(exec_);
    }
    if ((flags & ACTIVATION_REBOOT) != 0 || result_ == 2) {
        debug("Reboot Required");
        log_support(config_.reboot_required ? "PieConfig reboot specified: Yes"
                                            : "PieConfig reboot specified: No",
                    true);
        // The result says what happened: a reboot that did not start is a failure.
        if (args_.reboot) return finish(EXIT_REBOOT);
        // Without -r, the reboot case ends with 14 on a soft dependency and otherwise with
        // result_: 2 when the status asked for the reboot, 0 when only the activation rules did.
        const uint8_t code = soft ? 14 : result_;
        finish(code);
        return code;
    }
    // A configuration that requires a reboot returns 14 or 2 here without the exit steps.
    if (config_.reboot_required) return soft ? 14 : 2;
    if (soft) {
        debug("Execution success, SoftDependency not matched");
        log_support("Execution success, SoftDependency not matched", true);
        // result_ becomes 13 so that the log line and the exit code show the soft dependency.
        result_ = 13;
    }
    debug("Installion process completed. Update return code: " + std::to_string(result_));
    log_support("Update process completed", true);
    finish(result_);
    return result_;
}

}  // namespace

uint8_t execute_in_silentmode(const CmdArgs& args) {
    debug("Begin");
    // The package description is loaded before the object exists, so loading finishes before any
    // signal check.
    SilentUpdate update(args, parse_package_xml());
    // The package description may have waited for the BMC.
    if (ended_by_signal()) return 1;
    return update.run();
}

}  // namespace kp
