/*
 * Builds and applies the per-run record. create gives both command kinds their own copy of the
 * same redirection tokens, and the setters overwrite one text field each. The select functions
 * turn the settings and the plug-in's configured commands into the runner's command line. Command
 * choice goes pass-through first, then, for updates only, the install-path command, then the
 * configured pair cut at a redirection token. select_timeout lets a command-line time-out only
 * raise the package's value, never lower it, and logs which of the two won.
 */
#include "action_context.h"

#include <utility>

#include "logger.h"

namespace kp {
namespace {

// A fresh vector on each call, so each settings record owns its list. The order matters because
// cut_redirection tries the tokens in this order.
std::vector<std::string> redirection_tokens() { return {">", ">>", "|"}; }

std::string pass_through_command(const PIEPlugin& plugin, const std::string& text) {
    // The start file and the user's text joined by one blank: start file "run.sh" and text "-x"
    // give "run.sh -x". No redirection cut is applied to this form.
    return plugin.startfile + " " + text;
}

// The lines of select_timeout, by kind.
struct TimeoutTexts {
    std::string_view raised;
    std::string_view kept;
};
constexpr TimeoutTexts kInventoryTimeoutTexts{
    "Cli configured inv timeout is greater than KOB inv timeout, thus override with cli inv "
    "timeout ",
    "Cli configured inv timeout is less than KOB inv timeout, thus ignore cli inv timeout and "
    "consider KOB inv timeout "};
constexpr TimeoutTexts kUpdateTimeoutTexts{
    "Cli configured update timeout is greater than KOB update timeout, thus override with cli "
    "update timeout ",
    "Cli configured update timeout is less than KOB update timeout, thus ignore cli update "
    "timeout and consider KOB update timeout "};

}  // namespace

ActionContext ActionContext::create(std::string language) {
    ActionContext context;
    context.inventory_settings.redirection_tokens = redirection_tokens();
    context.update_settings.redirection_tokens = redirection_tokens();
    context.language = std::move(language);
    return context;
}

void ActionContext::set_pass_through(std::string_view text, bool for_inventory) {
    (for_inventory ? inventory_settings.pass_through : update_settings.pass_through) = text;
}

void ActionContext::set_install_path_command(std::string_view command) {
    update_settings.install_path_command = command;
}

CutCommand cut_redirection(std::string_view command, const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
        size_t at = command.find(token);
        // Token order decides, not position. With tokens ">", "|", the command "a | b > c" is cut
        // at ">" to "a | b ", because ">" is tried first and found at index 6.
        if (at != std::string_view::npos) return {std::string(command.substr(0, at)), true};
    }
    return {std::string(command), false};
}

SelectedCommand select_inventory_command(const InventorySettings& settings,
                                         const PIEPlugin& plugin) {
    if (!settings.pass_through.empty()) {
        // The output file stays empty and cut stays false: a pass-through command names no file
        // for the plug-in to leave.
        SelectedCommand selected{pass_through_command(plugin, settings.pass_through), "", false};
        log_debug("Pass through is enabled. " + selected.command);
        return selected;
    }
    CutCommand cut = cut_redirection(plugin.cli_to_file.command, settings.redirection_tokens);
    SelectedCommand selected{std::move(cut.command), plugin.cli_to_file.output, cut.cut};
    log_debug("Pass through is not enabled. " + selected.command + " " + selected.output_file);
    return selected;
}

SelectedCommand select_update_command(const UpdateSettings& settings, const PIEPlugin& plugin,
                                      bool force) {
    SelectedCommand selected;
    if (!settings.pass_through.empty()) {
        selected.command = pass_through_command(plugin, settings.pass_through);
        log_debug("Pass through is enabled. " + selected.command);
    } else if (!settings.install_path_command.empty()) {
        selected.command = settings.install_path_command;
        log_debug("exec_command");
    } else {
        // force chooses the CliForceToFile pair over CliToFile; both are cut with the same token
        // list.
        const PIECommand& pair = force ? plugin.cliforce_to_file : plugin.cli_to_file;
        CutCommand cut = cut_redirection(pair.command, settings.redirection_tokens);
        selected = {std::move(cut.command), pair.output, cut.cut};
    }
    // An empty command stays empty: the argument alone would name a program "./-su".
    if (!settings.selective_update.empty() && !selected.command.empty())
        selected.command += " " + settings.selective_update;
    return selected;
}

uint64_t select_timeout(uint64_t package_timeout, bool given, uint64_t command_line_timeout,
                        TimeoutKind kind) {
    // Without a command-line value the package's time-out stands, whatever command_line_timeout
    // holds.
    if (!given) return package_timeout;
    const TimeoutTexts& texts = kind == TimeoutKind::Inventory ? kInventoryTimeoutTexts
                                                               : kUpdateTimeoutTexts;
    if (command_line_timeout > package_timeout) {
        log_debug(std::string(texts.raised) + std::to_string(command_line_timeout));
        return command_line_timeout;
    }
    log_debug(std::string(texts.kept) + std::to_string(package_timeout));
    return package_timeout;
}

}  // namespace kp
