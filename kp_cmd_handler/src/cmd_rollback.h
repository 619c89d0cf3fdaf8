// The payload's own rollback tool, "UpdRollBack": the list of payload files it reads and its run
// in the work folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kp {

// The tool's result codes: it succeeded, or it failed or did not run to its end.
inline constexpr uint8_t kRollbackSucceeded = 0;
inline constexpr uint8_t kRollbackFailed = 12;
// A rollback may rewrite large firmware images: the tool gets hours, not seconds.
inline constexpr uint64_t kRollbackTimeoutSeconds = 60000;

// Replaces folder/UpdRollBack.lst with one "./" + entry line per payload file. True on failure:
// an empty list or a name holding a line feed or carriage return (no file is made), a file that
// cannot be created, or a write that failed (then no partial list is left under the name).
[[nodiscard]] bool write_rollback_list(std::string folder, std::vector<std::string> payload_files);

// Runs "UpdRollBack" in `folder` (as "./UpdRollBack") with the rollback time-out.
// kRollbackSucceeded only when it exited with status 0; any other end is kRollbackFailed.
uint8_t run_upd_rollback(std::string folder);

}  // namespace kp
