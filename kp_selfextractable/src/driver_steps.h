// Steps the interactive and the silent driver share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "action_context.h"
#include "cmd_args.h"
#include "pie_config.h"
#include "selfextractable_controller.h"
#include "software_component.h"

namespace kp {

// "This Update Package is not compatible with your system Configuration".
inline constexpr std::string_view kNotCompatible =
    "This Update Package is not compatible with your system Configuration";

// Writes the text to standard output and flushes it: plug-ins write to the same stream.
void print(std::string_view text);

// PIEConfig.xml of the work folder; the empty configuration, with `failure_line` in the debug
// log, when it cannot be read.
PIEConfig read_configuration(const std::string& work_folder, std::string_view failure_line);

// True, after telling the administrator, once a signal that ends the package (SIGINT in a
// silent run, SIGTERM, SIGHUP, SIGQUIT, any other whose default action ends a process) came:
// the run ends with 1 without any later step (a command that ran then was waited for with what
// was left of its group). Says so once a stop, at the first safe point that sees it.
bool ended_by_signal();

// The name the administrator is told: "SIGTERM", "SIGRTMIN+3", else the number.
std::string signal_name(int sig);

// What the drivers read from the configuration: each feature is declared when its name is
// exactly the feature's text.
bool declares_uninstall(const PIEConfig& config);
bool declares_disable_force_update(const PIEConfig& config);
bool declares_selective_update(const PIEConfig& config);
bool has_pre_install(const PIEConfig& config);
bool has_post_install(const PIEConfig& config);
// Uninstalling is offered by driver and application packages only.
bool uninstall_allowed(const SoftwareComponent& package);

// The package's activation rules after a successful update (only when it carries them): the
// flags, the rule's message in the support log, and the BMC reset when bit 0 asks for it.
// `prefix` begins the driver's debug lines. A stopping run evaluates nothing (0) and sends no
// BMC reset.
uint32_t apply_activation_rules(const SoftwareComponent& package, std::string_view prefix);

// The "Verification Result" block of a check-only run.
void log_verification_result(bool valid);

// After staging: the pass-through text and the install-path command of the update, from the
// command line. A template that does not form an install path ends the run: its code, after
// cleanup_n_exit.
std::optional<uint8_t> set_update_command(const CmdArgs& args,
                                          const SelfExtractableController& controller,
                                          ActionContext& context);

// The result of a run whose post-install failed with --stoponfailure: 20 after an update that
// succeeded (0 or 2), 1 after one that failed, whatever the post-install's own status would
// read as ("Reboot required", "Update is successful...").
uint8_t stopped_after_post_install(uint8_t update_result);

// Whether the package is newer than what is installed (version_compare of the pair is 1).
bool package_is_newer(const std::string& installed, const std::string& packaged);

}  // namespace kp
