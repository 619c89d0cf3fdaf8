// The process's one Logger and the free functions every part of the update side calls.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "dirs.h"
#include "file_manager.h"
#include "logger.h"
#include "logger_testing.h"
#include "platform.h"

namespace kp {
namespace {

// Set once, after the logger has started; never destroyed.
constinit std::atomic<Logger*> g_logger{nullptr};

LoggerConfig process_config(bool enabled, ExtraLogKind kind, std::string_view extra_log_path) {
    LoggerConfig config;
    config.log_root = system_path("/var/log/vesk/updatepackage/log/");
    config.executable_path = with_file_manager([](FileManager& record) { return record.exe_path; });
    config.working_dir = current_dir_string();
    config.pid = ::getpid();
    config.arguments = program_arguments();
    config.clock = current_timestamp;
    config.extra_log_enabled = enabled;
    config.extra_log_kind = kind;
    config.extra_log_path = std::string(extra_log_path);
    return config;
}

template <typename F>
void with_logger(F&& fn) {
    if (Logger* logger = LOGGER.get()) std::forward<F>(fn)(*logger);
}

template <typename F>
std::string text_of_logger(F&& fn) {
    Logger* logger = LOGGER.get();
    return logger != nullptr ? std::string(std::forward<F>(fn)(*logger)) : std::string();
}

}  // namespace

// The acquire load pairs with the release store in init_logger, so a caller that sees the pointer
// also sees a logger whose paths are built and whose files are open.
Logger* LoggerCell::get() const {
    return g_logger.load(std::memory_order_acquire);
}

// Swaps the process logger for any pointer, null included, and returns the one it replaced, so a
// test can install its own logger and put the previous one back afterwards.
Logger* testing::exchange_process_logger(Logger* logger) {
    return g_logger.exchange(logger, std::memory_order_acq_rel);
}

// Only the first call counts; later calls, with any arguments, leave the first logger in place and
// open no extra log. The logger is never deleted, so the pointer stays valid until the process
// exits.
void init_logger(bool enabled, ExtraLogKind kind, std::string_view extra_log_path) {
    static std::once_flag once;
    std::call_once(once, [&] {
        auto* logger = new Logger(process_config(enabled, kind, extra_log_path));
        logger->build_log_paths();
        logger->open_log_files();
        // Published only after the files are opened, so no caller ever reaches a half-prepared
        // logger.
        g_logger.store(logger, std::memory_order_release);
    });
}

// Every free write below goes through with_logger, so before init_logger they are silently
// dropped.
void log_main(std::string_view message) {
    with_logger([&](Logger& l) { l.log_main(message); });
}
void log_support(std::string_view message, bool marked) {
    with_logger([&](Logger& l) { l.log_support(message, marked); });
}
void log_debug(std::string_view message) {
    with_logger([&](Logger& l) { l.log_debug(message); });
}
void log_support_pieces(const MessagePieces& message, bool marked) {
    with_logger([&](Logger& l) { l.log_support_pieces(message, marked); });
}
void log_debug_pieces(const MessagePieces& message) {
    with_logger([&](Logger& l) { l.log_debug_pieces(message); });
}
void log_to(std::string_view message, LogTarget target) {
    with_logger([&](Logger& l) { l.log_to(message, target); });
}
// The Logger turns the code into the "Update Result" block; this wrapper only forwards it.
void log_update_result(uint8_t code) {
    with_logger([&](Logger& l) { l.log_update_result(code); });
}
void log_update_result_entries() {
    with_logger([](Logger& l) { l.log_update_result_entries(); });
}
void log_file_content(const std::string& path) {
    with_logger([&](Logger& l) { l.log_file_content(path); });
}

// Before init_logger every getter below returns an empty string.
std::string get_package_name() {
    return text_of_logger([](Logger& l) { return l.package_name(); });
}
std::string get_package_file_name() {
    return text_of_logger([](Logger& l) { return l.package_file_name(); });
}
std::string get_support_log_dir() {
    return text_of_logger([](Logger& l) { return l.support_log_dir(); });
}
std::string get_current_path() {
    return text_of_logger([](Logger& l) { return l.current_dir(); });
}
// Gives exactly what get_current_path gives.
std::string get_current_dir() {
    return get_current_path();
}
std::string get_temp_dir() {
    return text_of_logger([](Logger& l) { return l.temp_dir(); });
}

// Dropped before init_logger, so a temp dir set earlier is not remembered.
void set_temp_dir(std::string dir) {
    with_logger([&](Logger& l) { l.set_temp_dir(std::move(dir)); });
}
void append_package_xml_text(std::string_view text) {
    with_logger([&](Logger& l) { l.append_package_xml_text(text); });
}
void append_update_xml_text(std::string_view text) {
    with_logger([&](Logger& l) { l.append_update_xml_text(text); });
}
void append_inventory_xml_text(std::string_view text) {
    with_logger([&](Logger& l) { l.append_inventory_xml_text(text); });
}
// The Logger is handed the whole list at once; the tests show that a later call replaces the
// earlier rows rather than adding to them.
void set_update_result_entries(std::vector<UpdateResultEntry> entries) {
    with_logger([&](Logger& l) { l.set_update_result_entries(std::move(entries)); });
}
// After this, the logger's discard_temp_logs() reports false.
void keep_temp_logs() {
    with_logger([](Logger& l) { l.keep_temp_logs(); });
}

}  // namespace kp
