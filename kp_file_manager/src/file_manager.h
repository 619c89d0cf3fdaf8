// The process-wide record of the running executable. The package's archive is appended to the
// executable itself, so every reader of the archive goes through the one open file held here,
// with the record locked for the whole read: two readers never share the file position.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fd_io.h"
#include "guarded.h"

namespace kp {

struct FileManager {
    std::string exe_path;  // empty until recorded, and when the system cannot tell it
    UniqueFd exe_file;     // read-only; not valid until recorded, and when the open failed
};

using FileManagerLock = LockedRef<FileManager>;

// The one FileManager of the process, created on first use.
inline constexpr GlobalCell<FileManager> FILE_MANAGER{};

// Runs fn(FileManager&) with the record locked and returns what it returns.
template <typename F>
decltype(auto) with_file_manager(F&& fn) {
    FileManagerLock record = FILE_MANAGER.lock();
    return std::forward<F>(fn)(*record);
}

// Called once by main: the executable's path from the platform and the file opened read-only
// and close-on-exec. An unknown path leaves both empty; a failed open leaves the file absent.
void record_executable();

// Called once by main with its own arguments; argv may be null when argc is 0.
void set_program_arguments(int argc, const char* const* argv);
// The recorded arguments after the program name, in order.
std::vector<std::string> program_arguments();

}  // namespace kp
