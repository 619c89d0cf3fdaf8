// An archive in a file of its own, open for the reader, and payload bytes for it: shared by the
// reader's and the extraction's tests.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fd_io.h"
#include "files.h"
#include "temp_dir.h"
#include "zip_archive.h"

namespace kp::test {

class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& bytes) {
        write_file(dir_ / "pkg.bin", bytes);
        fd_.reset(::open((dir_ / "pkg.bin").c_str(), O_RDONLY | O_CLOEXEC));
    }
    zip::Result<zip::Archive> open() const { return zip::Archive::open(fd_.get()); }

private:
    TempDir dir_;
    UniqueFd fd_;
};

// Bytes that need more than one read buffer and do not compress to nothing.
inline std::string mixed_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = (i % 64 < 40) ? static_cast<char>('a' + (i / 64) % 26) : static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace kp::test
