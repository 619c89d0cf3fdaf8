#include "SPModuleFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "SPMessageFile.h"
#include "fd_io.h"

namespace {

enum class ReadResult { Missing, OpenFailed, Complete, Short };

// Reads at most `limit` bytes of the file, never more than the size it has when opened: a file
// that grows meanwhile, or a device without end, cannot make the read go on. Short reads are
// continued; a FIFO without a writer neither blocks nor counts as readable text.
ReadResult read_file(const SPString& path, std::string& bytes,
                     size_t limit = std::numeric_limits<size_t>::max()) {
    bytes.clear();
    struct stat info {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
        S_ISDIR(info.st_mode))
        return ReadResult::Missing;
    kp::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return ReadResult::OpenFailed;
    if (::fstat(fd.get(), &info) != 0) return ReadResult::Short;
    bytes.resize(std::min(static_cast<size_t>(std::max<off_t>(info.st_size, 0)), limit));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const bool complete = got == bytes.size();
    bytes.resize(got);
    return complete ? ReadResult::Complete : ReadResult::Short;
}

[[noreturn]] void throw_file_error(int32_t code, const SPString& path) {
    SPMessageFile catalogue(kSPMessageCatalogue, "");
    throw SPException(code, catalogue.GetFormattedMessage(code, {SPUString(path)}));
}

}  // namespace

SPModuleFile::SPModuleFile(const SPString& path) : SPModule(path) {
    Load(path);
}

void SPModuleFile::Load(const SPString& path) {
    std::string bytes;
    switch (read_file(path, bytes)) {
        case ReadResult::Missing:
            throw_file_error(kSPFileMissing, path);
        case ReadResult::OpenFailed:
            throw_file_error(kSPFileOpenFailed, path);
        case ReadResult::Short:
            // A file cut short while it was read gives no text rather than part of one.
            bytes.clear();
            break;
        case ReadResult::Complete:
            break;
    }
    SPByteOrder order{};
    is_utf16_ = UTF16ByteOrderMark(bytes, &order);
    text_ = DecodeModuleText(bytes);
}

bool IsUnicodeFile(const SPString& path) {
    std::string head;
    SPByteOrder order{};
    return read_file(path, head, 2) == ReadResult::Complete && UTF16ByteOrderMark(head, &order);
}

SPUString ReadUnicodeFile(const SPString& path) {
    std::string bytes;
    if (read_file(path, bytes) != ReadResult::Complete) return SPUString();
    return DecodeUnicodeText(bytes);
}

SPUString DecodeModuleText(std::string_view bytes) {
    SPByteOrder order{};
    if (UTF16ByteOrderMark(bytes, &order)) return DecodeUnicodeText(bytes);
    return SPUString(UTF8ToWide(bytes.substr(0, bytes.find('\0'))));
}

SPUString DecodeUnicodeText(std::string_view bytes) {
    if (bytes.size() < 2) return SPUString();
    const SPByteOrder order =
        bytes.starts_with("\xFE\xFF") ? SPByteOrder::Big : SPByteOrder::Little;
    std::wstring text = DecodeUTF16(bytes.substr(2), order);
    // A NUL character adds nothing, as a NUL byte ends the text of an 8-bit file.
    std::erase(text, L'\0');
    return SPUString(std::move(text));
}
