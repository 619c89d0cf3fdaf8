#include "cmd_rollback.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "kp_cmd_execute.h"
#include "logger.h"
#include "plugin_files.h"

namespace kp {
namespace {

constexpr std::string_view kListName = "UpdRollBack.lst";
constexpr std::string_view kTool = "UpdRollBack";

std::string failed_with(uint8_t code) {
    return "UpdRollBack through framework: Command Failed with exit Code:  " + std::to_string(code);
}

// The name on one log line: line feed and carriage return written as \n and \r.
std::string with_breaks_shown(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

}  // namespace

bool write_rollback_list(std::string folder, std::vector<std::string> payload_files) {
    if (payload_files.empty()) return true;
    std::string text;
    for (const std::string& file : payload_files) {
        // The tool reads a line a file: a line break in a name would hand it other names.
        if (file.find_first_of("\n\r") != std::string::npos) {
            log_debug("UpdRollBack.lst: the payload file name \"" + with_breaks_shown(file) +
                      "\" cannot stand on one line");
            return true;
        }
        text += "./" + file + "\n";
    }
    int error = 0;
    // Through a temporary name: the tool must never read half a list as the whole one.
    switch (replace_file(folder + "/" + std::string(kListName), text, &error)) {
        case WriteResult::Written:
            return false;
        case WriteResult::NotCreated:
            log_debug("Error creating file UpdRollBack.lst");
            return true;
        case WriteResult::WriteFailed:
            break;
    }
    log_debug("Error writing to UpdRollBack.lst file: " + std::generic_category().message(error));
    return true;
}

uint8_t run_upd_rollback(std::string folder) {
    CmdOutcome outcome =
        run_command_with_timeout(std::string(kTool), std::move(folder), kRollbackTimeoutSeconds);
    if (outcome.code != CMD_FINISHED) {
        log_debug("UpdRollBack through framework: Command Failed. Return Code:  " +
                  std::to_string(outcome.code));
        return kRollbackFailed;
    }
    const std::optional<int> exit_code = exit_code_of(outcome.status);
    // A tool that a signal ended did not finish its rollback.
    if (!exit_code) {
        log_debug(failed_with(kRollbackFailed) + " (" + status_text(outcome.status) + ")");
        return kRollbackFailed;
    }
    if (*exit_code == 0) {
        log_debug("UpdRollBack through framework: Sucessful with exit code: " +
                  std::to_string(kRollbackSucceeded));
        return kRollbackSucceeded;
    }
    log_debug(failed_with(kRollbackFailed));
    return kRollbackFailed;
}

}  // namespace kp
