/*
 * Starts a Logger whose log root lies in a private temporary folder and installs it as the process
 * logger, putting the previous one back on destruction. The readers return whole log files, or the
 * debug entries that follow the header.
 */
#include "test_logger.h"

#include <filesystem>

#include "files.h"
#include "logger_testing.h"

namespace kp::test {

ScopedTestLogger::ScopedTestLogger(std::string executable_path) {
    // log/support exists before the logger builds its paths and opens its files, which must happen
    // in that order.
    std::filesystem::create_directories(root_.path() / "log" / "support");
    LoggerConfig config;
    config.log_root = (root_.path() / "log").string() + "/";
    config.executable_path = std::move(executable_path);
    config.working_dir = root_.str();
    config.pid = 42;
    // A fixed clock and pid make the logged text identical on every run.
    config.clock = [] { return std::string("2026-01-02 03:04:05"); };
    logger_ = std::make_unique<Logger>(std::move(config));
    logger_->build_log_paths();
    logger_->open_log_files();
    // Measured right after opening, so debug_entries can skip the header.
    debug_header_size_ = debug_log().size();
    previous_ = kp::testing::exchange_process_logger(logger_.get());
}

ScopedTestLogger::~ScopedTestLogger() { kp::testing::exchange_process_logger(previous_); }

std::string ScopedTestLogger::debug_log() const { return read_file(logger_->debug_log_path()); }
std::string ScopedTestLogger::main_log() const { return read_file(logger_->main_log_path()); }
std::string ScopedTestLogger::support_log() const {
    return read_file(logger_->support_log_path());
}

std::vector<std::string> ScopedTestLogger::debug_entries() const {
    std::string text = debug_log().substr(debug_header_size_);
    std::vector<std::string> entries;
    // Each entry ends in an empty line; text after the last "\n\n" is dropped, so "a\n\nb\n\nc"
    // gives {"a", "b"}.
    for (size_t at; (at = text.find("\n\n")) != std::string::npos;) {
        entries.push_back(text.substr(0, at));
        text.erase(0, at + 2);
    }
    return entries;
}

}  // namespace kp::test
