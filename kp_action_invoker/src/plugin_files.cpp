/*
 * Writes files through a temporary that is renamed into place, and streams text as pieces. RunText
 * is a head string plus an optional body callback; each piece goes to a consumer, which returns
 * false to stop. Files are read back with size and UTF-8 checks into a captured copy, so later use
 * sees exactly the bytes that were checked. The remaining helpers turn a command's outcome into
 * decoded output text, a result line or a small synthesised XML status document.
 */
#include "plugin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "captured_stream.h"
#include "fd_io.h"
#include "logger.h"
#include "text.h"

namespace kp {
namespace {

// How many temporary names are tried while creation fails only because the name already exists.
constexpr unsigned kTempAttempts = 16;

// A short hidden name in the target's folder: the target's own name may already be as long as
// a name can be.
std::string temp_name(const std::string& target, unsigned attempt) {
    // The atomic counter keeps names distinct between threads of one process, and the process ID
    // keeps them distinct between processes.
    static std::atomic<unsigned> counter{0};
    std::string dir = std::filesystem::path(target).parent_path().string();
    std::string name = ".kp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" + std::to_string(attempt);
    // A target without a folder gives a temporary name relative to the current directory.
    return dir.empty() ? name : dir + "/" + name;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the target counts as not regular and is
    // left in place by commit's cleanup.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A fresh temporary beside the target, removed unless it was renamed into place.
class PendingFile {
public:
    explicit PendingFile(std::string target) : target_(std::move(target)) {
        // O_EXCL with O_NOFOLLOW never opens an existing name or link, and only EEXIST leads to
        // another try. An empty target makes no attempt and reports ENOENT.
        for (unsigned attempt = 0; attempt < kTempAttempts && !target_.empty(); ++attempt) {
            temp_ = temp_name(target_, attempt);
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        error_ = fd_ >= 0 ? 0 : (target_.empty() ? ENOENT : errno);
    }
    // A still-open descriptor means commit never ran, and failed_ means commit failed after
    // closing; both remove the temporary. After a successful rename neither holds, so the renamed
    // file stays.
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (fd_ >= 0 || failed_) ::unlink(temp_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool created() const { return fd_ >= 0; }
    int error() const { return error_; }

    // Writes, closes and renames into place. On failure the regular file under the target's
    // name goes too: it would otherwise be read as this write's result.
    bool commit(const RunText::Body& content) {
        bool written = true;
        // Each piece is written as it comes; the first failed write stops the body and keeps its
        // errno.
        const bool read = content([&](std::string_view piece) {
            written = write_all(fd_, piece);
            if (!written) error_ = errno;
            return written;
        });
        // The body reported failure although every write succeeded, meaning reading the content
        // failed; that is recorded as EIO.
        if (!read && written) {
            error_ = EIO;
            written = false;
        }
        // fd_ is cleared before closing so the destructor cannot close it again; a close error
        // counts only when nothing failed earlier, so the first error is the one kept.
        if (::close(std::exchange(fd_, -1)) != 0 && written) {
            error_ = errno;
            written = false;
        }
        if (written && ::rename(temp_.c_str(), target_.c_str()) == 0) return true;
        if (written) error_ = errno;
        failed_ = true;
        if (is_regular_file(target_)) ::unlink(target_.c_str());
        return false;
    }

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
    bool failed_ = false;
};

}  // namespace

// A consumer stopping early still counts as success; false comes only from a body that reports
// failure, and with no body the result is true.
bool RunText::for_each_piece(const PieceConsumer& consume) const {
    if (!head_.empty() && !consume(head_)) return true;
    return !body_ || body_(consume);
}

// Reading stops as soon as count bytes are seen. For example, count 10 over pieces of 4 and 8
// stops at 12 and gives true; count 0 is always true.
bool RunText::at_least(uint64_t count) const {
    uint64_t seen = 0;
    (void)for_each_piece([&](std::string_view piece) {
        seen += piece.size();
        return seen < count;
    });
    return seen >= count;
}

// The loop stops once out reaches limit, so limit - out.size() never wraps. For example, limit 5
// over "abc" and "defg" gives "abcde".
std::string RunText::prefix(size_t limit) const {
    std::string out;
    (void)for_each_piece([&](std::string_view piece) {
        out.append(piece.substr(0, limit - out.size()));
        return out.size() < limit;
    });
    return out;
}

// The consumer's answer is ignored and the body always reports success, so a failed write shows
// only through the write's own error.
WriteResult replace_file(const std::string& name, std::string_view bytes, int* error) {
    return replace_file(
        name,
        [bytes](const PieceConsumer& consume) {
            (void)consume(bytes);
            return true;
        },
        error);
}

// NotCreated leaves the target untouched; WriteFailed has also removed a regular file under the
// target's name. error gets the recorded errno, which stays 0 on success.
WriteResult replace_file(const std::string& name, const RunText::Body& content, int* error) {
    PendingFile file(name);
    WriteResult result = !file.created()          ? WriteResult::NotCreated
                         : file.commit(content) ? WriteResult::Written
                                                : WriteResult::WriteFailed;
    if (error != nullptr) *error = file.error();
    return result;
}

namespace {

// The callback holds text by reference, so it may only be used while that RunText lives.
RunText::Body body_of(const RunText& text) {
    return [&text](const PieceConsumer& consume) { return text.for_each_piece(consume); };
}

}  // namespace

// Nothing is logged when the temporary cannot be created; otherwise the text is iterated twice,
// once for the log and once for the file.
void write_output_file(const RunText& text, const std::string& name) {
    PendingFile file(name);
    if (!file.created()) return;
    log_debug("The Output file is: " + name);
    log_debug("The message string is: ");
    log_debug_text(text);
    if (!file.commit(body_of(text))) log_debug("Write to " + name + " file failed");
}

// Only a failed write is logged; a temporary that could not be created passes silently.
void write_plugin_output(const RunText& text, const std::string& name) {
    if (replace_file(name, body_of(text)) == WriteResult::WriteFailed)
        log_debug("Write to " + name + " file failed");
}

void log_debug_text(const RunText& text) {
    log_debug_pieces([&](const PieceConsumer& consume) { (void)text.for_each_piece(consume); });
}

void log_support_text(const RunText& text, bool marked) {
    log_support_pieces([&](const PieceConsumer& consume) { (void)text.for_each_piece(consume); },
                       marked);
}

static_assert(kMaxDocumentBytes <= kMaxCapturedBytes, "a copy keeps every byte of a document");

// Checks run on the opened descriptor, so they apply to the file actually read. The size is
// checked once from fstat and again while reading, because the file may grow in between.
Utf8File read_utf8_file(const std::string& path) {
    UniqueFd file = open_for_reading(path);
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0) return {RunText(), errno};
    if (!S_ISREG(st.st_mode)) return {RunText(), EINVAL};
    if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) return {RunText(), EFBIG};
    // The bytes checked are the bytes used: a process the plug-in left behind may still rewrite
    // or cut the file. They are copied as they are read, into memory while short and beyond that
    // into an unnamed file beside the original.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    StreamCapture copy(folder.empty() ? "." : folder);
    Utf8Checker checker;
    uint64_t length = 0;
    const int error = read_chunks(file.get(), [&](std::string_view piece) {
        length += piece.size();
        // Returning false stops read_chunks at the first byte over the limit or at the first
        // invalid sequence.
        if (length > kMaxDocumentBytes || !checker.feed(piece)) return false;
        copy.append(piece);
        return true;
    });
    // After reading, a read error is reported first, then an oversize file, then an incomplete or
    // invalid encoding.
    if (error != 0) return {RunText(), error};
    if (length > kMaxDocumentBytes) return {RunText(), EFBIG};
    if (!checker.finish()) return {RunText(), EILSEQ};
    // The result has an empty head, and its body replays the checked copy each time it is
    // iterated.
    return {RunText("",
                    [checked = copy.take()](const PieceConsumer& consume) {
                        return checked.for_each_piece(consume);
                    }),
            0};
}

// ReadFailure::None and any value not listed fall through to "unknown error".
std::string read_failure_text(ReadFailure failure, int os_error) {
    switch (failure) {
        case ReadFailure::Open:
        case ReadFailure::Read:
            return std::strerror(os_error);
        case ReadFailure::Encoding:
            return "the text is not in a readable encoding";
        case ReadFailure::Refused:
            return "a value in the document does not convert";
        case ReadFailure::None:
            break;
    }
    return "unknown error";
}

RunText output_text(const CmdOutcome& outcome) {
    // The stream is copied into the callback, so the text outlives the outcome; decoding runs
    // afresh on every iteration.
    CapturedStream raw = outcome.stdout;
    return RunText("", [raw](const PieceConsumer& consume) {
        Utf8LossyDecoder decoder;
        std::string text;
        bool more = true;
        const bool read = raw.for_each_piece([&](std::string_view piece) {
            text.clear();
            decoder.feed(piece, text);
            // A piece that decodes to nothing is not passed on, because the decoder may still hold
            // the start of a sequence.
            more = text.empty() || consume(text);
            return more;
        });
        text.clear();
        decoder.finish(text);
        // finish flushes bytes held from an incomplete sequence at the end, but only when reading
        // succeeded and the consumer had not stopped.
        if (read && more && !text.empty()) (void)consume(text);
        return read;
    });
}

// For example, code 30 with a status whose text is "exit status: 5" gives "Return code: 30", a
// tab, exit_label, then "exit status: 5".
std::string result_line(const CmdOutcome& outcome, std::string_view exit_label) {
    return "Return code: " + std::to_string(outcome.code) + "\t" + std::string(exit_label) +
           status_text(outcome.status);
}

// The prefix and line are escaped and wrapped in literal quote characters inside Message, while
// root is inserted unescaped as the element name.
std::string synthesised_document(std::string_view root, bool result, std::string_view prefix,
                                 std::string_view line) {
    std::string r(root);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><" + r + " lang=\"en\"><SPStatus result = \"" +
           (result ? "true" : "false") + "\"><Message id=\"0\">\"" +
           escape_xml_text(std::string(prefix) + std::string(line)) +
           "\"</Message></SPStatus></" + r + ">";
}

}  // namespace kp
