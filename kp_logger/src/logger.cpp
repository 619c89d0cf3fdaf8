/*
 * Implements the process logger. build_log_paths derives every log path from the config, and
 * open_log_files then prepares those files in turn; both run before the logger is shared. After
 * that, each entry is built in memory, or streamed in pieces, and appended under entry_mutex_ so
 * that entries from different threads never interleave inside one file. The run-wide values that
 * other parts hand over and read back are a separate group guarded by mutex_, and their getters
 * return copies.
 */
#include "logger.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "dirs.h"
#include "fd_io.h"
#include "log_files.h"
#include "text.h"

namespace kp {
namespace {

// Placed straight before the message with no separator, so a marked support entry reads "<<
// PACKAGE LOG >>" followed immediately by the message text.
constexpr std::string_view kSupportMarker = "<< PACKAGE LOG >>";

std::string rule(size_t length) {
    return std::string(length, '=');
}

// Two line feeds, 68 '=', two line feeds: the banner line of the debug log.
std::string banner_rule() {
    return "\n\n" + rule(68) + "\n\n";
}

// Reserves the exact final size, then joins prefix, message and two line feeds; for example
// entry("", "x") gives "x\n\n".
std::string entry(std::string_view prefix, std::string_view message) {
    std::string text;
    text.reserve(prefix.size() + message.size() + 2);
    text.append(prefix).append(message).append("\n\n");
    return text;
}

// with_rows says whether the device rows from update_result_entries are logged after the text.
struct ResultMessage {
    std::string_view text;
    bool with_rows;
};

// Codes not listed, for example 7, give nullopt; log_update_result then writes only its heading
// and closing rule.
std::optional<ResultMessage> update_result_message(uint8_t code) {
    switch (code) {
        case 0:
            return ResultMessage{"Update complete", true};
        case 1:
        case 3:
        case 4:
        case 5:
            return ResultMessage{"Update was not applied", false};
        case 2:
        case 14:
            return ResultMessage{"Update ready to be applied at reboot", true};
        case 6:
            return ResultMessage{"Rebooting...", true};
        case 15:
        case 16:
            return ResultMessage{"Update ready to be applied at container power cycle.", true};
        case 18:
        case 19:
            return ResultMessage{
                "The operation is successful. However, the Virtual AC Power Cycle Reset Request "
                "staging has failed. Initiate AC cycle for updates to take effect",
                true};
        default:
            return std::nullopt;
    }
}

}  // namespace

// At most one extra log is enabled. A kind of None leaves both disabled even when
// extra_log_enabled is set. The default names are relative to the working folder until
// start_extra_log makes them absolute.
Logger::Logger(LoggerConfig config) : config_(std::move(config)) {
    if (!config_.extra_log_enabled) return;
    if (config_.extra_log_kind == ExtraLogKind::Ascii) {
        ascii_log_enabled_ = true;
        ascii_log_path_ = config_.extra_log_path.empty() ? "ascii_log.txt" : config_.extra_log_path;
    } else if (config_.extra_log_kind == ExtraLogKind::Unicode) {
        unicode_log_enabled_ = true;
        unicode_log_path_ = config_.extra_log_path.empty() ? "unicode.txt" : config_.extra_log_path;
    }
}

// Example: executable "/opt/PKG.BIN", pid 42 and log_root "/var/log/" give package "PKG", support
// "/var/log/support/PKG.log", debug "/var/log/support/PKG42_debug_log.txt" and main
// "/var/log/PKG.txt". Without ".BIN", find returns npos and the whole name is kept.
void Logger::build_log_paths() {
    current_dir_ = config_.working_dir;
    std::string name = path_to_string(std::filesystem::path(config_.executable_path).filename());
    if (name.empty()) return;  // unknown executable: no log of this run
    package_file_name_ = name;
    package_name_ = name.substr(0, name.find(".BIN"));
    support_log_dir_ = config_.log_root + "support/";
    support_log_path_ = support_log_dir_ + package_name_ + ".log";
    debug_log_path_ =
        support_log_dir_ + package_name_ + std::to_string(config_.pid) + "_debug_log.txt";
    main_log_path_ = config_.log_root + package_name_ + ".txt";
}

// Stops at the first log that cannot be prepared: the later ones stay as they are.
void Logger::open_log_files() {
    // With no executable name every path stays empty, nothing is prepared, and later appends to ""
    // just fail to open and are dropped.
    if (package_file_name_.empty()) return;
    if (!start_log(support_log_path_) || !start_log(main_log_path_) || !start_debug_log()) return;
    // The Unicode log's header failure ends the start (header_decides is true); the ASCII log's
    // header result is ignored.
    if (unicode_log_enabled_ && !start_extra_log(unicode_log_path_, true)) return;
    if (ascii_log_enabled_) start_extra_log(ascii_log_path_, false);
}

// Only WriteFailed fails the start; OpenFailed from the header still counts as prepared.
bool Logger::start_log(const std::string& path) const {
    return prepare_log_file(path) &&
           write_log_header(package_name_, path) != HeaderResult::WriteFailed;
}

bool Logger::start_debug_log() const {
    if (!prepare_log_file(debug_log_path_)) return false;
    std::string header = banner_rule() + debug_log_path_ +
                         " Starts here \nDate:      " + timestamp() + "\n\n" + rule(68) + "\n\n";
    return append_text(debug_log_path_, header) != AppendResult::WriteFailed;
}

// The stored path is made absolute so that writes still reach the file after the run has
// changed its working folder.
bool Logger::start_extra_log(std::string& path, bool header_decides) {
    // std::filesystem::canonical needs the file to exist, which the preceding prepare step has
    // just ensured.
    if (!prepare_log_file(path)) return false;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::canonical(path, ec);
    if (ec) return false;
    path = absolute.string();
    HeaderResult header = write_log_header(package_name_, path);
    // With header_decides false, the result is true whenever the file was prepared and its path
    // resolved.
    return !header_decides || header != HeaderResult::WriteFailed;
}

HeaderResult Logger::write_log_header(const std::string& package_name,
                                      const std::string& path) const {
    // Arguments pass through utf8_lossy, and each is followed by one space, so the command line
    // ends with a trailing space.
    std::string text = "<< PACKAGE LOG (" + package_name + ") >>\n" + rule(15) +
                       "> Update Package application started <" + rule(15) + "\n\n";
    text += "Commands:  " + utf8_lossy(config_.executable_path) + " ";
    for (const std::string& argument : config_.arguments) text += utf8_lossy(argument) + " ";
    text += "\n\nDate:      " + timestamp() + "\n\n" + rule(68) + "\n\n";
    // The three AppendResult values map one-to-one; WriteFailed leaves the switch and is returned
    // below.
    switch (append_text(path, text)) {
        case AppendResult::Written:
            return HeaderResult::Written;
        case AppendResult::OpenFailed:
            return HeaderResult::OpenFailed;
        case AppendResult::WriteFailed:
            break;
    }
    return HeaderResult::WriteFailed;
}

std::string Logger::timestamp() const {
    return config_.clock ? config_.clock() : current_timestamp();
}

// The entry text is built before locking, so the lock covers only the file appends: main first,
// then the ASCII and Unicode logs.
void Logger::log_main(std::string_view message) const {
    std::string text = entry("", message);
    std::lock_guard<std::mutex> lock(entry_mutex_);
    append_log_entry(main_log_path_, text);
    if (ascii_log_enabled_) append_log_entry(ascii_log_path_, text);
    if (unicode_log_enabled_) append_log_entry(unicode_log_path_, text);
}

void Logger::log_support(std::string_view message, bool marked) const {
    std::string text = entry(marked ? kSupportMarker : "", message);
    std::lock_guard<std::mutex> lock(entry_mutex_);
    append_log_entry(support_log_path_, text);
}

void Logger::log_debug(std::string_view message) const {
    std::string text = entry("", message);
    std::lock_guard<std::mutex> lock(entry_mutex_);
    append_log_entry(debug_log_path_, text);
}

void Logger::log_support_pieces(const MessagePieces& message, bool marked) const {
    std::lock_guard<std::mutex> lock(entry_mutex_);
    (void)append_entry_pieces(support_log_path_, marked ? kSupportMarker : "", message);
}

void Logger::log_debug_pieces(const MessagePieces& message) const {
    std::lock_guard<std::mutex> lock(entry_mutex_);
    (void)append_entry_pieces(debug_log_path_, "", message);
}

// Example: MainSupportMarked sets main and marked but not support, so this calls log_main and then
// log_support(message, true). Support is written at most once, with the marker when either flag
// asks for it.
void Logger::log_to(std::string_view message, LogTarget target) const {
    bool main = target == LogTarget::Main || target == LogTarget::All ||
                target == LogTarget::MainSupport || target == LogTarget::MainSupportMarked ||
                target == LogTarget::MainDebug;
    bool support = target == LogTarget::Support || target == LogTarget::MainSupport;
    bool marked = target == LogTarget::SupportMarked || target == LogTarget::All ||
                  target == LogTarget::MainSupportMarked;
    bool debug =
        target == LogTarget::Debug || target == LogTarget::All || target == LogTarget::MainDebug;
    if (main) log_main(message);
    if (support || marked) log_support(message, marked);
    if (debug) log_debug(message);
}

void Logger::log_update_result(uint8_t code) const {
    // The heading goes to the support log with the marker; the result text, rows and closing rule
    // go unmarked.
    log_to(rule(30) + "> Update Result <" + rule(26) + "\n\n", LogTarget::MainSupportMarked);
    if (std::optional<ResultMessage> result = update_result_message(code)) {
        log_to(result->text, LogTarget::MainSupport);
        if (result->with_rows) log_update_result_entries();
    }
    log_to("\n\n" + rule(73), LogTarget::MainSupport);
}

void Logger::log_update_result_entries() const {
    for (const UpdateResultEntry& row : update_result_entries()) {
        log_to("Device: " + row.device, LogTarget::MainSupport);
        log_to("Application: " + row.application, LogTarget::MainSupport);
        if (!row.previous_version.empty())
            log_to("Previous version: " + row.previous_version, LogTarget::MainSupport);
        log_to("New version: " + row.new_version, LogTarget::MainSupport);
    }
}

// A plug-in's log can be gigabytes: it is checked, then copied, in bounded pieces through one
// descriptor, and nothing of it (not even the banner) is written unless it is all UTF-8 text.
void Logger::log_file_content(const std::string& path) const {
    // The file is read twice through one descriptor: first to check and measure it, then, after
    // rewinding to offset 0, to copy at most that length. The three banner lines each take
    // entry_mutex_ on their own, so another thread's entry can land between them and the copied
    // content.
    UniqueFd file = open_for_reading(path);
    if (!file.valid()) return;
    std::optional<uint64_t> length = utf8_text_length(file.get());
    if (!length || ::lseek(file.get(), 0, SEEK_SET) != 0) return;
    log_debug(banner_rule());
    log_debug(path + " Starts here");
    log_debug(banner_rule());
    std::lock_guard<std::mutex> lock(entry_mutex_);
    (void)append_file_entry(debug_log_path_, file.get(), *length);
}

// Returns a copy taken under mutex_, so callers never hold a reference into a field that another
// thread may change.
std::string Logger::copy_field(const std::string Logger::*field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return this->*field;
}

// Keeps at most limit bytes in total. Example: limit 65536 with 65000 kept appends only the first
// 536 bytes of a 1000-byte text, and once full nothing more is appended. The default npos leaves
// the package XML unbounded.
void Logger::append_field(std::string Logger::*field, std::string_view text, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& kept = this->*field;
    kept.append(text.substr(0, limit - std::min(limit, kept.size())));
}

std::string Logger::update_xml_text() const {
    return copy_field(&Logger::update_xml_text_);
}
std::string Logger::inventory_xml_text() const {
    return copy_field(&Logger::inventory_xml_text_);
}
std::string Logger::package_xml_text() const {
    return copy_field(&Logger::package_xml_text_);
}
std::string Logger::temp_dir() const {
    return copy_field(&Logger::temp_dir_);
}

void Logger::append_update_xml_text(std::string_view text) {
    append_field(&Logger::update_xml_text_, text, kRecordedDocumentBytes);
}
void Logger::append_inventory_xml_text(std::string_view text) {
    append_field(&Logger::inventory_xml_text_, text, kRecordedDocumentBytes);
}
void Logger::append_package_xml_text(std::string_view text) {
    append_field(&Logger::package_xml_text_, text);
}

void Logger::set_temp_dir(std::string dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    temp_dir_ = std::move(dir);
}

std::vector<UpdateResultEntry> Logger::update_result_entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return update_result_entries_;
}

void Logger::set_update_result_entries(std::vector<UpdateResultEntry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_result_entries_ = std::move(entries);
}

// Starts true; keep_temp_logs only ever clears it, and nothing sets it back.
bool Logger::discard_temp_logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return discard_temp_logs_;
}

void Logger::keep_temp_logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    discard_temp_logs_ = false;
}

}  // namespace kp
