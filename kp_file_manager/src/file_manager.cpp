/*
 * Fills the process-wide executable record, and keeps a separate mutex-guarded list of the program
 * arguments. record_executable holds the FILE_MANAGER lock while it replaces both fields, so a
 * reader never sees a new path with the old file.
 */
#include "file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "platform.h"

namespace kp {
namespace {

struct ArgumentRecord {
    std::mutex mutex;
    std::vector<std::string> arguments;
};

// A function-local static, so it is built on the first call and its initialisation is thread-safe.
ArgumentRecord& argument_record() {
    static ArgumentRecord record;
    return record;
}

}  // namespace

void record_executable() {
    FileManagerLock record = FILE_MANAGER.lock();
    std::optional<std::string> path = executable_path();
    record->exe_path = path.value_or(std::string());
    // Closing the old file first means a later call with an unknown path leaves no descriptor
    // open.
    record->exe_file.reset();
    if (path && !path->empty()) record->exe_file.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
}

void set_program_arguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; argv != nullptr && i < argc; ++i)
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    ArgumentRecord& record = argument_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.arguments = std::move(arguments);
}

std::vector<std::string> program_arguments() {
    ArgumentRecord& record = argument_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.arguments;
}

}  // namespace kp
