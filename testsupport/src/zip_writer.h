// ZIP archives built in code, for tests, fuzz seeds, benchmarks and end-to-end packages: any
// name bytes, the four methods the reader decodes (and a method it does not), "made by" and
// external attributes, ZIP64 records, data descriptors, duplicates, a comment holding a false
// end record, bytes in front of the archive with either offset form, and damage on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kp::test::zip {

enum class Method : uint16_t {
    Stored = 0,
    Deflate = 8,
    Bzip2 = 12,
    Lzma = 14,  // only declared: the bytes are stored as they are
    Zstd = 93,
};

inline constexpr uint8_t kMadeByDos = 0;
inline constexpr uint8_t kMadeByUnix = 3;

// Damage to one entry; the rest of the archive stays consistent.
struct Damage {
    bool crc = false;                   // the CRC-32 in the headers is off by one
    int64_t declared_size_delta = 0;    // declared uncompressed size changed by this
    size_t cut_data = 0;                // the last bytes of the compressed data left out, sizes
                                        // shortened with them
    bool encrypted = false;             // flag bit 0 set, data unchanged
    std::optional<uint16_t> method;     // declared method replaced, data unchanged
};

struct EntrySpec {
    std::string name;  // written byte for byte; a folder ends with '/'
    std::string data;
    Method method = Method::Deflate;
    int level = 0;  // 0: the method's default
    uint8_t made_by_system = kMadeByUnix;
    uint32_t external_attributes = 0;
    bool data_descriptor = false;  // sizes and CRC-32 after the data, zero in the local header
    Damage damage;
    // The data as stored, in place of `data` compressed by `method` (zstd frames made by
    // zstd_frame, say); sizes and CRC-32 stay those of `data`.
    std::optional<std::string> compressed;
};

// Unix permission word in the upper half of the external attributes.
uint32_t unix_attributes(uint32_t mode);

enum class Offsets {
    FromArchive,  // as if the archive stood alone: every offset is short by the stub
    FromFile,     // counted from the start of the file, stub included
};

struct ArchiveOptions {
    std::string stub;  // bytes in front of the archive (an executable, say)
    Offsets offsets = Offsets::FromArchive;
    bool zip64 = false;  // ZIP64 end records and extra fields for every entry
    std::string comment;
    // A well-formed but false end record inside the comment, with comment text after it.
    bool false_end_record_in_comment = false;
};

class ZipWriter {
public:
    ZipWriter& add(EntrySpec entry);
    ZipWriter& file(std::string name, std::string data, Method method = Method::Deflate);
    ZipWriter& folder(std::string name);

    const std::vector<EntrySpec>& entries() const { return entries_; }

    // Stub and archive, as the file holds them.
    std::string bytes(const ArchiveOptions& options = {}) const;
    // bytes() written to `path` (replaced when it exists).
    void write(const std::string& path, const ArchiveOptions& options = {}) const;

private:
    std::vector<EntrySpec> entries_;
};

// The compressed form of `data` as the method stores it (raw deflate, bzip2 stream, zstd frame).
std::string compress(Method method, const std::string& data, int level = 0);

// One zstd frame of `data` as a streaming compressor writes it: it declares a window of
// 2^window_log bytes (up to the format's 2 GiB) whatever the data's size, and not that size.
std::string zstd_frame(const std::string& data, int window_log);

}  // namespace kp::test::zip
