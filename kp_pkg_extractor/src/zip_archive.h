// Reader of the ZIP archive appended to the package's own executable.
//
// Works on an open file descriptor with positioned reads only (no shared file position, no
// mapping, never the whole file), so several readers of one archive may run at once. The end
// record is searched backwards over the last 64 KiB + 22 bytes; whatever precedes the archive
// (the executable) is skipped whether the archive's offsets count from its own start or from the
// start of the file. ZIP64 archives are read; entries are decoded as stored, deflate, bzip2 or
// zstd data and checked against the sizes and CRC-32 of the central directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_error.h"

namespace kp::zip {

// Compression methods read.
enum Method : uint16_t {
    kStored = 0,
    kDeflate = 8,
    kBzip2 = 12,
    kZstd = 93,
};

// Systems of the "version made by" field whose external attributes carry permissions.
inline constexpr uint8_t kMadeByDos = 0;
inline constexpr uint8_t kMadeByUnix = 3;

// Largest piece in which the file is read, and in which the extraction writes: few system calls,
// and still small enough for the parallel extraction's buffers to stay within a few MiB.
inline constexpr size_t kReadBufferSize = 256 * 1024;

struct Entry {
    std::string name;  // byte for byte as stored
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t header_offset = 0;  // of the local header, from the start of the file
    uint8_t made_by_system = 0;
    uint32_t external_attributes = 0;

    bool is_directory() const { return !name.empty() && name.back() == '/'; }
    bool is_encrypted() const { return (flags & 1u) != 0; }
};

class EntryReader;

class Archive {
public:
    // Finds the archive at the end of `fd` (not owned: it must stay open while the Archive or a
    // reader of it is in use) and reads its central directory.
    static Result<Archive> open(int fd);

    size_t size() const { return entries_.size(); }
    const Entry& entry(size_t index) const { return entries_.at(index); }
    const std::vector<Entry>& entries() const { return entries_; }
    // The last entry named exactly `name`: with duplicates, what a reader loads is what the
    // extraction leaves on disk.
    std::optional<size_t> index_of(std::string_view name) const;
    // Sum of the declared uncompressed sizes, saturating instead of wrapping.
    uint64_t total_uncompressed_size() const;
    // Where the archive's own offsets count from, in the file.
    uint64_t base_offset() const { return base_; }

    Result<EntryReader> open_entry(size_t index) const;
    Result<EntryReader> open_entry(std::string_view name) const;
    // The whole decoded entry; refused (unsupported) when it declares more than `limit` bytes.
    Result<std::string> read_entry(size_t index, uint64_t limit) const;

private:
    Archive(int fd, uint64_t base, uint64_t directory_offset, std::vector<Entry> entries);

    int fd_ = -1;
    uint64_t base_ = 0;
    uint64_t directory_offset_ = 0;  // in the file: entry data ends before it
    std::vector<Entry> entries_;
    std::vector<size_t> by_name_;  // entry indices sorted by name, then index
};

class Decoder;
class MemoryMeter;

// Streams one entry's decoded bytes. Output beyond the declared size is an error as soon as it
// appears; at the end the size and the CRC-32 must agree with the directory.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Up to `capacity` (> 0) bytes into `out`; 0 once the entry is complete and checked.
    Result<size_t> read(char* out, size_t capacity);
    const Entry& entry() const { return entry_; }
    // The most memory decoding this entry holds, as far as the start of its data tells (it may
    // read that start); a part further on that needs more tells `meter` first, from the reading
    // that reaches it. The meter must outlive the reading.
    uint64_t memory_need();
    void set_memory_meter(MemoryMeter* meter);

private:
    friend class Archive;
    EntryReader(const Entry& entry, std::unique_ptr<Decoder> decoder);

    Entry entry_;
    std::unique_ptr<Decoder> decoder_;
    uint64_t produced_ = 0;
    uint32_t crc_ = 0;
    bool done_ = false;
};

}  // namespace kp::zip
