/*
 * Parses PIEConfig.xml from the work folder, runs the chosen command there, and turns its outcome
 * into an UpdateOutcome. exec_command runs the update command and stores the runner's code in
 * update_settings.last_code, which get_execution_ret_code later reports. For pass-through and
 * install-path runs, take_text writes the result to Output.xml itself. read_update_result needs
 * the outcome exec_command returned, because it reads back whichever file output_file names.
 * invoke_handle_installation_phases runs one phase command with that plug-in's own timeout and
 * records no code.
 */
#include "update_run.h"

#include <optional>
#include <utility>

#include "kp_cmd_execute.h"
#include "logger.h"
#include "plugin_files.h"
#include "update.h"

namespace kp {
namespace {

// Relative, so it lands in the current directory, which during an action is the work folder.
constexpr std::string_view kOutputXml = "Output.xml";

// After a finished pass-through or install-path run the package writes the result itself: the
// plug-in's output, or a document whose status follows the exit status (the line then holds no
// output: it is short).
RunText written_result(const CmdOutcome& outcome, const RunText& output, const RunText& line) {
    // A non-empty stdout is used as it stands. Otherwise the exit code decides the status: an
    // empty optional, as from a signal, is unequal to 0 and reads as failure.
    if (!output.empty()) return output;
    const bool succeeded = exit_code_of(outcome.status) == 0;
    // Materialising line here is cheap because, with no output, line is only the "Return code"
    // line.
    return RunText(synthesised_document("SVMExecution", succeeded, "Update Execution: ", line.str()));
}

void take_text(const CmdOutcome& outcome, const UpdateSettings& settings, const PIEPlugin& plugin,
               const RunText& output, const RunText& line, UpdateOutcome& result) {
    // The timed-out and not-started cases are only logged; message keeps the empty text
    // exec_command preset, and output_file keeps the selected name.
    if (outcome.code == CMD_TIMED_OUT) {
        log_debug("Execution Timedout");
        log_support("Invenotry Execution Timedout", false);
    } else if (outcome.code == CMD_NOT_STARTED) {
        log_debug("ExecCmd returned Error");
    }
    if (outcome.code != CMD_FINISHED) return;
    log_debug("Update Success");
    // Neither pass-through nor install path was set, so the plug-in writes its own result file and
    // the message is just the result line plus output.
    if (settings.pass_through.empty() && settings.install_path_command.empty()) {
        result.message = line;
    } else {
        // Written to Output.xml before output_file is switched to it, so that read_update_result
        // reads back this very text. A second copy goes to the plug-in's cli_to_file.output name.
        result.message = written_result(outcome, output, line);
        write_output_file(result.message, std::string(kOutputXml));
        result.output_file = kOutputXml;
        write_output_file(result.message, plugin.cli_to_file.output);
    }
    if (result.message.empty()) log_debug("Exec XML length is Zero");
}

// Phase names match exactly and case-sensitively. For any other name it returns nullptr and leaves
// label untouched.
const PIEPlugin* phase_plugin(const PIEConfig& config, std::string_view phase,
                              std::string& label) {
    if (phase == "UnInstall") {
        label = "Uninstall Command : ";
        return &config.uninstall;
    }
    if (phase == "PreInstall") {
        label = "Preinstall Command : ";
        return &config.pre_install;
    }
    if (phase == "PostInstall") {
        label = "Postinstall Command : ";
        return &config.post_install;
    }
    return nullptr;
}

// A run with no exit code (killed at its time-out, ended by a signal, never started) counts as 1.
uint8_t exit_code_or_one(const CmdOutcome& outcome) {
    return static_cast<uint8_t>(exit_code_of(outcome.status).value_or(1));
}

}  // namespace

UpdateOutcome exec_command(ActionContext& context, const std::string& work_folder, bool force) {
    std::optional<PIEConfig> config = parse_pie_config(work_folder);
    // On a parse failure the default outcome comes back (empty message and file, exit code 1,
    // ran_to_end false), and last_code is not written.
    if (!config) {
        log_debug("Parsing PIEConfig.xml Failed");
        return {};
    }
    log_debug("Parsing PIEConfig.xml Success");
    UpdateSettings& settings = context.update_settings;
    SelectedCommand selected = select_update_command(settings, config->execution, force);
    const uint64_t timeout = select_timeout(config->execution.timeout, settings.timeout_given,
                                            settings.timeout, TimeoutKind::Update);
    log_debug("exec_command : " + selected.command);
    // Preset so that an empty selected command returns exit code 1 while still naming the selected
    // output file.
    UpdateOutcome result{RunText(), selected.output_file, 1};
    if (selected.command.empty()) return result;

    CmdOutcome outcome = run_command_with_timeout(selected.command, work_folder, timeout);
    // Recorded for every run, whatever its outcome, before anything else can return.
    settings.last_code = static_cast<int32_t>(outcome.code);
    log_debug("IE Exit Code: " + status_text(outcome.status));
    result.exit_code = exit_code_or_one(outcome);
    // Both are needed: a run can finish yet carry no exit code when a signal ended it.
    result.ran_to_end = outcome.code == CMD_FINISHED && exit_code_of(outcome.status).has_value();
    const RunText output = output_text(outcome);
    const std::string result_text = result_line(outcome, ",IE Exit code: ");
    RunText line(result_text);
    if (!output.empty()) {
        if (selected.cut) write_plugin_output(output, selected.output_file);
        // Puts the result line, then "\tResultant String: ", in front of the stdout. The output
        // body is shared, not copied, so a long output is never held twice.
        line = output.after(result_text + "\tResultant String: ");
    }
    take_text(outcome, settings, config->execution, output, line, result);
    return result;
}

void read_update_result(const std::string& work_folder, const UpdateOutcome& outcome) {
    // This parse serves only the log line below; the text that is kept is read separately as
    // checked UTF-8.
    ReadResult<SVMExecution> read = load_update_result(outcome.output_file);
    if (read.record) {
        log_debug("Parsed " + outcome.output_file + " file");
    } else {
        log_debug("Failed to open " + outcome.output_file + " file error : " +
                  read_failure_text(read.failure, read.os_error));
    }
    // With no output file there is nothing to read, and the logs get an empty text. Any failure
    // reason from read_utf8_file is dropped and leaves an empty text as well.
    const RunText text = outcome.output_file.empty()
                             ? RunText()
                             : read_utf8_file(work_folder + "/" + outcome.output_file).text;
    log_debug_text(text.after("upd xml data is "));
    log_support_text(text, true);
    // Only the first kRecordedDocumentBytes are kept, while both logs above stream the whole text.
    append_update_xml_text(text.prefix(kRecordedDocumentBytes));
    log_debug_text(outcome.message);
}

uint8_t invoke_handle_installation_phases(std::string_view phase,
                                          const std::string& work_folder) {
    log_debug("invoke_handle_installation_phases - start");
    std::optional<PIEConfig> config = parse_pie_config(work_folder);
    if (!config) {
        log_debug("Parsing PIEConfig.xml Failed with exit code ()");
        return 1;
    }
    log_debug("Parsing PIEConfig.xml Success");
    std::string label;
    const PIEPlugin* plugin = phase_plugin(*config, phase, label);
    // For example, "PreInstall" with an empty cli_to_stdout returns 1 without running anything,
    // and so does an unknown phase.
    if (plugin == nullptr) return 1;
    // An empty uninstall command still goes to the runner, which reports it as not started.
    if (plugin->cli_to_stdout.empty() && phase != "UnInstall") return 1;
    log_debug(label + plugin->cli_to_stdout);
    // The phase's own timeout is passed straight through, without select_timeout, and its code is
    // not stored in last_code.
    CmdOutcome outcome = run_command_with_timeout(plugin->cli_to_stdout, work_folder,
                                                  plugin->timeout);
    const uint8_t result = exit_code_or_one(outcome);
    log_debug("invoke_handle_installation_phases  - end");
    return result;
}

int32_t get_inventory_ret_code(const ActionContext& context) {
    log_debug("The return code in the get_inventory_ret_code is:" +
              std::to_string(context.inventory_settings.last_code));
    // The code is whatever the inventory run last stored; it is not touched here.
    return context.inventory_settings.last_code;
}

int32_t get_execution_ret_code(const ActionContext& context) {
    log_debug("The return code in the get_execution_ret_code is:" +
              std::to_string(context.update_settings.last_code));
    // This is the runner's code from the last exec_command that reached a run; it stays at its
    // previous value otherwise.
    return context.update_settings.last_code;
}

}  // namespace kp
