// Internal helpers of the logger's file steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kp {

enum class AppendResult { Written, OpenFailed, WriteFailed };

// One append-mode open, write of the whole text and close; never creates the file.
AppendResult append_text(const std::string& path, std::string_view text);
// Appends to a log that is small enough, else starts it anew; false when neither worked.
bool prepare_log_file(const std::string& path);
// The whole content of a regular file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

}  // namespace kp
