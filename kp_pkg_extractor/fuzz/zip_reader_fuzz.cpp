// The archive reader on arbitrary bytes in a memory file: the directory is read, every entry
// decoded into a sink (at most 16 MiB per input and decoder, so that a bomb cannot stall a short
// run) once through ISA-L and once through zlib, which must give the same bytes or both fail; every name the extraction
// would accept must stay below the destination, and none may begin like a temporary.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fd_io.h"
#include "isal_library.h"
#include "zip_archive.h"
#include "zip_extract.h"

namespace {

constexpr uint64_t kSinkLimit = 16u << 20;

bool stays_below(const std::string& path) {
    const std::filesystem::path dest = "/dest";
    const std::filesystem::path joined = (dest / path).lexically_normal();
    const std::string text = joined.string();
    return path.find('\0') == std::string::npos &&
           (joined == dest || text.starts_with("/dest/")) &&
           text.find("/../") == std::string::npos;
}

// How reading one entry ended: its bytes (length and CRC-32), or that it failed. Which check
// notices damaged data first may differ between the libraries (a bad code before a declared
// size is passed, say), so only failing or not counts then.
struct Outcome {
    uint64_t length = 0;
    uLong crc = 0;
    bool failed = false;
    bool operator==(const Outcome& other) const {
        return failed ? other.failed : !other.failed && length == other.length && crc == other.crc;
    }
};

std::vector<Outcome> read_entries(const kp::zip::Archive& archive, bool zlib_only) {
    static const std::unique_ptr<char[]> buffer(new char[kp::zip::kReadBufferSize]);
    kp::zip::use_zlib_only_for_testing(zlib_only);
    std::vector<Outcome> outcomes;
    uint64_t budget = kSinkLimit;
    for (size_t i = 0; i < archive.size(); ++i) {
        Outcome outcome;
        kp::zip::Result<kp::zip::EntryReader> reader = archive.open_entry(i);
        outcome.failed = !reader;
        // Reads the start of the data ahead of the decoding, which must then go on unchanged.
        if (reader) (void)reader->memory_need();
        while (reader && budget > 0) {
            kp::zip::Result<size_t> n = reader->read(buffer.get(), kp::zip::kReadBufferSize);
            outcome.failed = !n;
            if (!n || *n == 0) break;
            outcome.length += *n;
            outcome.crc = crc32_z(outcome.crc, reinterpret_cast<const Bytef*>(buffer.get()), *n);
            budget -= std::min<uint64_t>(budget, *n);
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = ::memfd_create("zip_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0 || !kp::zip::isal_loadable()) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
        !kp::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    kp::zip::Result<kp::zip::Archive> archive = kp::zip::Archive::open(fd);
    if (!archive) return 0;
    std::vector<std::string> paths;
    for (size_t i = 0; i < archive->size(); ++i) {
        if (std::optional<std::string> path = kp::zip::entry_path(archive->entry(i).name)) {
            if (!stays_below(*path)) std::abort();
            paths.push_back(*path);
        }
    }
    const std::string stem = kp::zip::temporary_stem(paths);
    for (const std::string& path : paths)
        if (path.starts_with(stem) || path.find("/" + stem) != std::string::npos) std::abort();
    if (read_entries(*archive, false) != read_entries(*archive, true)) std::abort();
    (void)archive->total_uncompressed_size();
    return 0;
}
