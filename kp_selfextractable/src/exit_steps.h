// What a run does on its way out, after the exit code is known: the work folder's logs kept in
// the debug log when the run failed in certain ways, the folder's removal, the log footer and
// the merge of this process's debug log into the support log.
#pragma once

#include <cstdint>

namespace kp {

// Copies the work folder's ".log" and ".txt" files into the debug log when `internal_code` is
// 1, 5 or 12 or the temporary logs are to be kept, then removes the folder (release build).
void delete_temp_dir(uint8_t internal_code);

// The footer lines of the main, support and debug logs, with the mapped exit code.
void write_log_footer(uint8_t exit_code);

// Appends the debug log to the support log byte for byte and deletes it. A debug log that
// cannot be read is deleted without being copied.
void merge_debug_log();

}  // namespace kp
