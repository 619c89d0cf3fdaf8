// Files the plug-in runs write and read back in the work folder, and the texts both runs build
// from a runner outcome.
#pragma once

#include <string>
#include <string_view>

#include "document_reading.h"
#include "kp_cmd_execute.h"

namespace kp {

enum class WriteResult : uint8_t { Written = 0, NotCreated = 1, WriteFailed = 2 };

// Replaces the named file (0666 less the umask) through a fresh temporary name beside it, so that
// a failed write never leaves a partial file under the name: it then removes the regular file
// that was there. A symbolic link at the name is replaced, never followed. NotCreated: nothing
// could be created in that folder; `error` then holds the errno.
WriteResult replace_file(const std::string& name, std::string_view bytes, int* error = nullptr);

// replace_file logging "The Output file is: ", "The message string is: " and the text, and
// "Write to <name> file failed" when the write fails; silent when nothing could be created.
void write_output_file(std::string_view text, const std::string& name);

// replace_file logging only "Write to <name> file failed".
void write_plugin_output(std::string_view text, const std::string& name);

// The whole file as UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string read_utf8_text(const std::string& path);

// Why a document reader gave no record: the system's error text, or the failure's kind.
std::string read_failure_text(ReadFailure failure, int os_error);

// The text of a run's stdout, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string output_text(const CmdOutcome& outcome);

// "Return code: <code>", a tab, then `exit_label` and the status text.
std::string result_line(const CmdOutcome& outcome, std::string_view exit_label);

// A one-line document of the given root whose status says `result` and whose one message is
// `prefix` + `line` within double quotes (escaped).
std::string synthesised_document(std::string_view root, bool result, std::string_view prefix,
                                 std::string_view line);

}  // namespace kp
