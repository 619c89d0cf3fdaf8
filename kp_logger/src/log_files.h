// Internal helpers of the logger's file steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fd_io.h"

namespace kp {

enum class AppendResult { Written, OpenFailed, WriteFailed };

// One append-mode open, write of the whole text and close; never creates the file.
AppendResult append_text(const std::string& path, std::string_view text);
// Appends to a log that is small enough, else starts it anew; false when neither worked.
bool prepare_log_file(const std::string& path);
// The length of the regular file open on `fd`, read from its current offset in bounded pieces,
// when all of it is UTF-8 text; nullopt when it is not, or cannot be read.
std::optional<uint64_t> utf8_text_length(int fd);
// One log entry: `prefix`, the message's pieces and the entry's two line feeds, appended in
// writes of bounded size by one append-mode open; never creates the file.
AppendResult append_entry_pieces(const std::string& path, std::string_view prefix,
                                 const std::function<void(const PieceConsumer&)>& message);
// One log entry made of at most `length` bytes of `fd` from its current offset and the entry's
// two line feeds, appended in bounded pieces by one append-mode open; never creates the file.
// The copy stops early at a read error or at bytes that are no longer UTF-8 text (the file
// changed since it was checked).
AppendResult append_file_entry(const std::string& path, int fd, uint64_t length);

}  // namespace kp
