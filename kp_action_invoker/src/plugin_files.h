// Files the plug-in runs write and read back in the work folder, and the texts both runs build
// from a runner outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "document_reading.h"
#include "fd_io.h"
#include "kp_cmd_execute.h"

namespace kp {

// A run's text, which may hold a plug-in's whole output (hundreds of megabytes): a head, then a
// body read anew from where it lies (the run's capture, the checked copy of a file) each time the
// text is used, so that no copy of a long output is ever held in memory. Copies share the body.
class RunText {
public:
    // Hands the body to its argument piece by piece, as long as that wants more; false when it
    // could not be read.
    using Body = std::function<bool(const PieceConsumer&)>;

    RunText() = default;
    explicit RunText(std::string head, Body body = nullptr)
        : head_(std::move(head)), body_(std::move(body)) {}

    // The same text after `head`.
    RunText after(std::string_view head) const { return RunText(std::string(head) + head_, body_); }

    // The head, then the body, piece by piece; false when the body could not be read.
    bool for_each_piece(const PieceConsumer& consume) const;
    // Whether it holds at least `count` bytes; reads no further than that.
    bool at_least(uint64_t count) const;
    bool empty() const { return !at_least(1); }
    // Its first `limit` bytes; all of it, when short.
    std::string prefix(size_t limit) const;
    std::string str() const { return prefix(std::string::npos); }

private:
    std::string head_;
    Body body_;
};

enum class WriteResult : uint8_t { Written = 0, NotCreated = 1, WriteFailed = 2 };

// Replaces the named file (0666 less the umask) through a fresh temporary name beside it, so that
// a failed write never leaves a partial file under the name: it then removes the regular file
// that was there. A symbolic link at the name is replaced, never followed. NotCreated: nothing
// could be created in that folder; `error` then holds the errno.
WriteResult replace_file(const std::string& name, std::string_view bytes, int* error = nullptr);
// The same with the content handed over in pieces; a content that cannot be read is a failed
// write.
WriteResult replace_file(const std::string& name, const RunText::Body& content,
                         int* error = nullptr);

// replace_file logging "The Output file is: ", "The message string is: " and the text, and
// "Write to <name> file failed" when the write fails; silent when nothing could be created.
void write_output_file(const RunText& text, const std::string& name);

// replace_file logging only "Write to <name> file failed".
void write_plugin_output(const RunText& text, const std::string& name);

// The text as one entry of the debug log, or of the support log (with its marker or not).
void log_debug_text(const RunText& text);
void log_support_text(const RunText& text, bool marked);

// The whole file as UTF-8 text, read once: every use gives the bytes that were checked, whatever
// happens to the file afterwards (a long text is kept in an unnamed file in the same folder). Or,
// when it cannot be opened or read, is no regular file, is longer than kMaxDocumentBytes (EFBIG)
// or is not UTF-8 (EILSEQ), an empty text and the reason.
struct Utf8File {
    RunText text;
    int error = 0;
};
Utf8File read_utf8_file(const std::string& path);

// Why a document reader gave no record: the system's error text, or the failure's kind.
std::string read_failure_text(ReadFailure failure, int os_error);

// The text of a run's stdout, each ill-formed UTF-8 sequence replaced by U+FFFD.
RunText output_text(const CmdOutcome& outcome);

// "Return code: <code>", a tab, then `exit_label` and the status text.
std::string result_line(const CmdOutcome& outcome, std::string_view exit_label);

// A one-line document of the given root whose status says `result` and whose one message is
// `prefix` + `line` within double quotes (escaped).
std::string synthesised_document(std::string_view root, bool result, std::string_view prefix,
                                 std::string_view line);

}  // namespace kp
