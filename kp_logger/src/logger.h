// The package's text logs: the main log, the support log, this process's debug log beside it,
// and an optional ASCII or Unicode log named on the command line; plus the run-wide values
// other parts hand over and read back at exit.
//
// Files are prepared once, when the logger starts; after that every entry is one append-mode
// open, write and close of a file that must already exist. A log write never fails its caller
// and never creates a file. Log files are never opened through a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fd_io.h"
#include "update_result_entry.h"

namespace kp {

enum class ExtraLogKind : uint8_t { None = 0, Unicode = 1, Ascii = 2 };

// Which logs log_to writes, in this order.
enum class LogTarget : uint8_t {
    Debug = 0,              // debug log
    Support = 1,            // support log
    SupportMarked = 2,      // support log with the marker
    Main = 3,               // main log (and the enabled ASCII or Unicode log)
    All = 4,                // main, support with the marker, debug
    MainSupport = 5,        // main, support
    MainSupportMarked = 6,  // main, support with the marker
    MainDebug = 7,          // main, debug
};

enum class HeaderResult : uint8_t { Written = 0, OpenFailed = 3, WriteFailed = 4 };

// A main or support log longer than this is started anew instead of appended to.
inline constexpr long long kLogAppendLimit = 500000;

// Of the inventory and update document texts the actions read, only whether there was any is
// used (at exit); a plug-in can print such a "document" of hundreds of megabytes, so no more than
// this much of them is kept.
inline constexpr std::size_t kRecordedDocumentBytes = 64u * 1024u;

// The message of an entry too long to hold in memory (a plug-in's output): called once, it hands
// the message to its argument piece by piece. It must not log.
using MessagePieces = std::function<void(const PieceConsumer&)>;

struct LoggerConfig {
    std::string log_root;         // main log folder with its trailing '/'; "support/" below it
    std::string executable_path;  // empty when the system cannot tell it
    std::string working_dir;      // text form; empty when it could not be read
    long long pid = 0;
    std::vector<std::string> arguments;  // after the program name
    std::function<std::string()> clock;  // local time text; current_timestamp when empty
    bool extra_log_enabled = false;
    ExtraLogKind extra_log_kind = ExtraLogKind::None;
    std::string extra_log_path;  // empty: the default name in the working folder
};

class Logger {
public:
    explicit Logger(LoggerConfig config);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The start, in this order, before the logger is shared with other threads.
    void build_log_paths();
    void open_log_files();

    void log_main(std::string_view message) const;
    void log_support(std::string_view message, bool marked) const;
    void log_debug(std::string_view message) const;
    void log_support_pieces(const MessagePieces& message, bool marked) const;
    void log_debug_pieces(const MessagePieces& message) const;
    void log_to(std::string_view message, LogTarget target) const;
    void log_update_result(uint8_t code) const;
    void log_update_result_entries() const;
    void log_file_content(const std::string& path) const;
    HeaderResult write_log_header(const std::string& package_name, const std::string& path) const;

    // Fixed once the logger has started.
    const std::string& package_file_name() const { return package_file_name_; }
    const std::string& package_name() const { return package_name_; }
    const std::string& current_dir() const { return current_dir_; }
    const std::string& support_log_dir() const { return support_log_dir_; }
    const std::string& support_log_path() const { return support_log_path_; }
    const std::string& debug_log_path() const { return debug_log_path_; }
    const std::string& main_log_path() const { return main_log_path_; }
    const std::string& unicode_log_path() const { return unicode_log_path_; }
    const std::string& ascii_log_path() const { return ascii_log_path_; }

    // Run-wide values, changed while the logger is shared.
    std::string update_xml_text() const;
    std::string inventory_xml_text() const;
    std::string package_xml_text() const;
    std::string temp_dir() const;
    std::vector<UpdateResultEntry> update_result_entries() const;
    bool discard_temp_logs() const;
    void append_update_xml_text(std::string_view text);     // kept up to kRecordedDocumentBytes
    void append_inventory_xml_text(std::string_view text);  // kept up to kRecordedDocumentBytes
    void append_package_xml_text(std::string_view text);
    void set_temp_dir(std::string dir);
    void set_update_result_entries(std::vector<UpdateResultEntry> entries);
    void keep_temp_logs();

private:
    bool start_log(const std::string& path) const;
    bool start_debug_log() const;
    bool start_extra_log(std::string& path, bool header_decides);
    std::string timestamp() const;
    void append_field(std::string Logger::*field, std::string_view text,
                      std::size_t limit = std::string::npos);
    std::string copy_field(const std::string Logger::*field) const;

    LoggerConfig config_;
    std::string package_file_name_;
    std::string package_name_;
    std::string current_dir_;
    std::string support_log_dir_;
    std::string support_log_path_;
    std::string debug_log_path_;
    std::string main_log_path_;
    std::string ascii_log_path_;
    std::string unicode_log_path_;
    bool ascii_log_enabled_ = false;
    bool unicode_log_enabled_ = false;

    // Held while an entry is written: an entry written in pieces is never split by another.
    mutable std::mutex entry_mutex_;

    mutable std::mutex mutex_;  // guards the fields below
    std::string update_xml_text_;
    std::string inventory_xml_text_;
    std::string package_xml_text_;
    std::string temp_dir_;
    std::vector<UpdateResultEntry> update_result_entries_;
    bool discard_temp_logs_ = true;
};

// Handle of the process's one Logger; get() is null until init_logger has run.
class LoggerCell {
public:
    Logger* get() const;
};

inline constexpr LoggerCell LOGGER{};

// Creates and starts the process's logger from the process itself (log folder, the executable
// record, the recorded arguments, pid, working folder, local time). Only the first call does
// anything; a concurrent caller waits for it.
void init_logger(bool enabled, ExtraLogKind kind, std::string_view extra_log_path);

// The process's logger, when there is one: writers write nothing, setters drop their argument
// and getters return empty text without it.
void log_main(std::string_view message);
void log_support(std::string_view message, bool marked);
void log_debug(std::string_view message);
void log_support_pieces(const MessagePieces& message, bool marked);
void log_debug_pieces(const MessagePieces& message);
void log_to(std::string_view message, LogTarget target);
void log_update_result(uint8_t code);
void log_update_result_entries();
void log_file_content(const std::string& path);
std::string get_package_name();
std::string get_package_file_name();
std::string get_support_log_dir();
std::string get_current_path();
std::string get_current_dir();
std::string get_temp_dir();
void set_temp_dir(std::string dir);
void append_package_xml_text(std::string_view text);
void append_update_xml_text(std::string_view text);
void append_inventory_xml_text(std::string_view text);
void set_update_result_entries(std::vector<UpdateResultEntry> entries);
void keep_temp_logs();

// Local time as "%Y-%m-%d %H:%M:%S".
std::string current_timestamp();

// File steps of the start. None of them follows a symbolic link at the path.
bool can_append_log(const std::string& path);       // exists, readable, at most the limit
bool open_log_for_append(const std::string& path);  // the existing file opens for appending
bool recreate_log_file(const std::string& path);    // created (0666 less umask) or truncated
// Opens the existing file for appending, writes the whole text, closes; failures are dropped.
void append_log_entry(const std::string& path, std::string_view text);

}  // namespace kp
