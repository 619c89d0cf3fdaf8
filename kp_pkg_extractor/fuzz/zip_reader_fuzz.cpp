// The archive reader on arbitrary bytes in a memory file: the directory is read, every entry
// decoded into a sink (at most 16 MiB per input, so that a bomb cannot stall a short run), and
// every name the extraction would accept must stay below the destination.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fd_io.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = ::memfd_create("zip_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
        !kp::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    kp::zip::Result<kp::zip::Archive> archive = kp::zip::Archive::open(fd);
    if (!archive) return 0;
    uint64_t budget = kSinkLimit;
    char buffer[kp::zip::kReadBufferSize];
    for (size_t i = 0; i < archive->size(); ++i) {
        if (std::optional<std::string> path = kp::zip::entry_path(archive->entry(i).name)) {
            if (!stays_below(*path)) std::abort();
        }
        kp::zip::Result<kp::zip::EntryReader> reader = archive->open_entry(i);
        while (reader && budget > 0) {
            kp::zip::Result<size_t> n = reader->read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            budget -= std::min<uint64_t>(budget, *n);
        }
    }
    (void)archive->total_uncompressed_size();
    return 0;
}
