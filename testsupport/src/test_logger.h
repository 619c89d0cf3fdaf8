#pragma once

#include <memory>
#include <string>

#include "logger.h"
#include "temp_dir.h"

namespace kp::test {

// A started Logger under a temporary log root, made the process's logger for the lifetime of
// the object, so code that calls log_debug and friends can be tested for what it logs.
class ScopedTestLogger {
public:
    explicit ScopedTestLogger(std::string executable_path = "/opt/pkg/Pkg_A00.BIN");
    ~ScopedTestLogger();
    ScopedTestLogger(const ScopedTestLogger&) = delete;
    ScopedTestLogger& operator=(const ScopedTestLogger&) = delete;

    Logger& logger() { return *logger_; }
    // What the run wrote so far, headers included.
    std::string debug_log() const;
    std::string main_log() const;
    std::string support_log() const;
    // The debug log's entries after its header, each without its two trailing line feeds.
    std::vector<std::string> debug_entries() const;

private:
    TempDir root_;
    std::unique_ptr<Logger> logger_;
    Logger* previous_ = nullptr;
    size_t debug_header_size_ = 0;
};

}  // namespace kp::test
