/*
 * Steps both drivers call: flushed printing alongside plug-in output, the one-time report of a
 * stop by signal, and reading PIEConfig.xml and its feature declarations. Also the activation
 * rules after an update, the update's command options and the mapping of results. ended_by_signal
 * keeps the only state, a static marker compared with stop_generation so each stop is announced
 * once.
 */
#include "driver_steps.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <iostream>

#include "cleanup.h"
#include "controller_bindings.h"
#include "dependency_check.h"
#include "install_path.h"
#include "job_control.h"
#include "logger.h"
#include "stop_latch.h"

namespace kp {

void print(std::string_view text) { std::cout << text << std::flush; }

// sigabbrev_np gives the name without "SIG", or null when it has none; real-time signals are then
// named from SIGRTMIN, and anything else is the plain number.
std::string signal_name(int sig) {
    if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
    // The C library names no real-time signal.
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    return std::to_string(sig);
}

bool ended_by_signal() {
    const int sig = interrupting_signal();
    if (sig == 0) return false;
    // Said once, at the first safe point that sees the stop.
    static std::atomic<unsigned> said{~0u};
    // said starts at ~0u. For a stop of generation 1, the first call finds it differs, stores 1
    // and reports; later calls find it equal and return true quietly. A later stop with generation
    // 2 is reported again.
    if (said.exchange(stop_generation()) == stop_generation()) return true;
    const std::string name = signal_name(sig);
    const std::string text =
        stopped_while_command_ran()
            ? "Update package interrupted by " + name +
                  " while a plug-in command ran: the command has ended and no further step is run."
            : "Update package interrupted by " + name + ": no further step is run.";
    log_to(text, LogTarget::MainSupportMarked);
    print("\n" + text + "\n");
    return true;
}

// A missing or unreadable file is not an error: the caller gets a default-constructed PIEConfig,
// and only the debug log records the failure.
PIEConfig read_configuration(const std::string& work_folder, std::string_view failure_line) {
    std::optional<PIEConfig> config = parse_pie_config(work_folder);
    if (!config) {
        log_debug(failure_line);
        return PIEConfig{};
    }
    log_debug("Parsing PIEConfig.xml Success");
    return *config;
}

// A case-sensitive exact comparison; any other name means the feature is not declared.
bool declares_uninstall(const PIEConfig& config) {
    return config.uninstall_supported.name == "UnInstallSupported";
}
bool declares_disable_force_update(const PIEConfig& config) {
    return config.disable_force_update.name == "DisableForceUpdate";
}
bool declares_selective_update(const PIEConfig& config) {
    return config.selective_update.name == "SelectiveUpdate";
}
bool has_pre_install(const PIEConfig& config) { return !config.pre_install.cli_to_stdout.empty(); }
bool has_post_install(const PIEConfig& config) {
    return !config.post_install.cli_to_stdout.empty();
}
bool uninstall_allowed(const SoftwareComponent& package) {
    return package.package_type == "DRVR" || package.package_type == "APAC";
}

uint32_t apply_activation_rules(const SoftwareComponent& package, std::string_view prefix) {
    // A stopping run asks nothing more of the rules or the BMC.
    if (!package.has_activation_rules || stop_requested()) return 0;
    const std::string p(prefix);
    log_debug(p + "Check for Activation Rules");
    const uint32_t flags = get_activation_rule_details();
    std::string message;
    get_activation_rule_msg(message);
    log_debug(p + "reboot_type = " + std::to_string(flags));
    // The message reaches the support log only when some flag is set and the message is non-empty.
    if (flags != 0 && !message.empty()) {
        log_debug("ActivationRule message:" + message);
        log_support(message, true);
    }
    // Checked again because the rule query ran after the first check: a stop arriving meanwhile
    // skips the BMC reset, yet the flags are still returned.
    if ((flags & ACTIVATION_BMC_RESET) != 0 && stop_requested()) {
        log_debug(p + "BMC Reset flag is set; the run is stopping: no BMC Reset");
    } else if ((flags & ACTIVATION_BMC_RESET) != 0) {
        log_debug(p + "BMC Reset flag is set");
        send_bmc_reset_cmd();
        log_debug(p + "BMC Reset is completed.");
    }
    return flags;
}

void log_verification_result(bool valid) {
    log_to("=========================> Verification Result <=========================",
           LogTarget::MainSupport);
    log_to(valid ? "Update Package is valid for this system"
                 : "Update Package is not valid for this system",
           LogTarget::MainSupport);
    log_to(std::string(73, '='), LogTarget::MainSupport);
}

std::optional<uint8_t> set_update_command(const CmdArgs& args,
                                          const SelfExtractableController& controller,
                                          ActionContext& context) {
    // The pass-through text is stored before the install path is examined, so it is in the context
    // even when the install path ends the run.
    if (args.pass_through_set) {
        context.set_pass_through(args.pass_through, false);
        log_to("Passthrough command is passed with := " + args.pass_through, LogTarget::MainSupport);
    }
    // std::nullopt means the caller goes on with the update; a value is the code the run ends
    // with, cleanup already done.
    if (!args.install_path_set) return std::nullopt;
    const InstallPathResult path =
        form_application_install_path(controller.package.component_type, args.install_path);
    if (path.code != 0) {
        log_debug("form_application_install_path failed ret : [" + std::to_string(path.code) + "]");
        // Both drivers write the silent driver's end line here.
        log_debug("execute_in_silentmode() - End");
        cleanup_n_exit(controller, path.code);
        return path.code;
    }
    log_debug("update installpath argument");
    context.set_install_path_command(path.install_path);
    return std::nullopt;
}

// For example, 2 gives 20 and 3 gives 1.
uint8_t stopped_after_post_install(uint8_t update_result) {
    return update_result == 0 || update_result == 2 ? 20 : 1;
}

bool package_is_newer(const std::string& installed, const std::string& packaged) {
    return version_compare(installed, packaged) == 1;
}

}  // namespace kp
