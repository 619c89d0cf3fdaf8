/*
 * Finds the ZIP end record by scanning backwards from the end of the file, follows it (or its
 * ZIP64 locator and record) to the central directory, and reads every central header into an Entry
 * whose local header offset already includes the archive's base. Archive keeps the descriptor,
 * that base, the directory's place in the file and an index sorted by name. open_entry checks the
 * local header, requires the entry's data to end before the directory, and hands a PositionedInput
 * over the compressed bytes to make_decoder. EntryReader wraps that decoder, lets through at most
 * one byte past the declared size, and checks the length and CRC-32 once the decoder reports its
 * end.
 */
#include "zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "zip_decoders.h"

namespace kp::zip {
namespace {

// Record signatures as u32 reads them from little-endian bytes.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// Fixed parts of the records; the variable-length name, extra field and comment follow them.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// The largest comment a 16-bit length can declare, which bounds how far back the end record can
// be.
constexpr uint64_t kMaxComment = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
// The end record is nearly always in the first piece read back from the end.
constexpr size_t kSearchChunk = 8192;

// Little-endian and byte by byte, so no alignment is needed: bytes 50 4b 05 06 give 0x06054b50,
// kEndSignature.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(u16(p)) | static_cast<uint32_t>(u16(p + 2)) << 16;
}
uint64_t u64(const unsigned char* p) {
    return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

// True, with `sum` set, when a + b fits in 64 bits; false on overflow.
bool add_ok(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// Exactly `n` bytes at `offset`, or the error.
std::optional<Error> read_at(int fd, uint64_t offset, void* out, size_t n) {
    // Short reads go on from where they stopped, EINTR is retried, and a read of 0 bytes means the
    // file ended first. An offset that off_t cannot hold counts as the end of the file and is
    // never cast to a negative position.
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            return invalid("Unexpected end of file");
        ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return io_error(errno);
        if (got == 0) return invalid("Unexpected end of file");
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return std::nullopt;
}

// Sequential reads of the central directory through one buffer.
class RangeReader {
public:
    RangeReader(int fd, uint64_t offset, uint64_t length) : input_(fd, offset, length) {}

    // Copies across refills until `n` bytes are out; a fill that leaves nothing available means
    // the directory's range is used up.
    std::optional<Error> read(void* out, size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            Error error;
            if (!input_.fill(error)) return error;
            if (input_.available() == 0) return invalid("Central directory is cut short");
            size_t take = std::min(n, input_.available());
            std::memcpy(p, input_.data(), take);
            input_.consume(take);
            p += take;
            n -= take;
        }
        return std::nullopt;
    }

private:
    PositionedInput input_;
};

// Where the central directory lies, and how many entries its end record declares.
struct Directory {
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;  // in the file, the archive's base added
    uint64_t base = 0;
};

// The central directory's place as the end record (or the ZIP64 record) starting at
// `record_start` describes it, when the directory lies inside the file before the record: the
// archive's base is whatever precedes it, so both offset forms land on the same place.
bool place_directory(uint64_t record_start, uint64_t size, uint64_t offset, Directory& dir) {
    // Rejects a size or offset that would put the directory before the file's start. Example:
    // record at 1000, size 200, offset 300 gives base 500 and directory at 800; offset 800
    // (counted from the file) gives base 0 and the same 800. Either way the directory ends exactly
    // where the record starts.
    if (size > record_start || offset > record_start - size) return false;
    dir.base = record_start - size - offset;
    dir.size = size;
    dir.offset = dir.base + offset;
    return true;
}

// The ZIP64 end record, found from its locator at `locator_at`. With
// offsets counted from the archive the locator's offset is short by the stub, so the record is
// also looked for right before the locator.
Result<Directory> read_zip64_end(int fd, uint64_t locator_at) {
    unsigned char locator[kZip64LocatorSize];
    if (auto error = read_at(fd, locator_at, locator, sizeof locator)) return *error;
    // In the locator, bytes 4 to 7 name the disk holding the ZIP64 record and bytes 16 to 19 the
    // number of disks; anything beyond one disk is refused.
    if (u32(locator + 4) != 0 || u32(locator + 16) > 1)
        return unsupported("Support for multi-disk files is not implemented");
    const uint64_t stated = u64(locator + 8);
    // The stated offset is tried first, then the place directly before the locator. When the
    // locator is too near the start, the second candidate is the locator itself, which the end
    // check below then skips.
    uint64_t candidates[2] = {stated, locator_at >= kZip64EndSize ? locator_at - kZip64EndSize
                                                                    : locator_at};
    for (uint64_t at : candidates) {
        uint64_t end = 0;
        if (!add_ok(at, kZip64EndSize, end) || end > locator_at) continue;
        unsigned char record[kZip64EndSize];
        if (auto error = read_at(fd, at, record, sizeof record)) return *error;
        uint64_t record_end = 0;
        // The record's size field counts from byte 12, so a real record ends exactly at the
        // locator. Example: a record at 900 with size 44 ends at 956, which must be locator_at.
        if (u32(record) != kZip64EndSignature || !add_ok(at, 12, record_end) ||
            !add_ok(record_end, u64(record + 4), record_end) || record_end != locator_at)
            continue;
        // Both disk numbers must be 0, and the entries on this disk must equal the total.
        if (u32(record + 16) != 0 || u32(record + 20) != 0 || u64(record + 24) != u64(record + 32))
            return unsupported("Support for multi-disk files is not implemented");
        Directory dir;
        dir.entries = u64(record + 32);
        if (!place_directory(at, u64(record + 40), u64(record + 48), dir))
            return invalid("Invalid zip64 central directory");
        return dir;
    }
    return invalid("Could not find zip64 central directory end");
}

// The end record at `at` is the archive's when its comment reaches the end of the file and the
// directory it describes lies inside the file. nullopt: not this one, look further back.
std::optional<Result<Directory>> try_end_record(int fd, uint64_t at, uint64_t file_size) {
    unsigned char rec[kEndSize];
    if (auto error = read_at(fd, at, rec, sizeof rec)) return Result<Directory>(*error);
    // The declared comment must reach exactly the end of the file; a stray signature inside a
    // comment or in entry data fails this.
    if (at + kEndSize + u16(rec + 20) != file_size) return std::nullopt;
    const uint16_t entries = u16(rec + 10);
    const uint32_t size = u32(rec + 12);
    const uint32_t offset = u32(rec + 16);
    // A field at its maximum means the real value is only in the ZIP64 record.
    const bool saturated = entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
    unsigned char sig[4] = {};
    // A locator sits directly before the end record; a failed read counts as no locator.
    const bool has_locator = at >= kZip64LocatorSize &&
                             !read_at(fd, at - kZip64LocatorSize, sig, sizeof sig) &&
                             u32(sig) == kZip64LocatorSignature;
    if (has_locator) {
        Result<Directory> dir = read_zip64_end(fd, at - kZip64LocatorSize);
        // The ZIP64 result stands when it succeeds or when the fixed fields are unusable.
        // Otherwise a failed ZIP64 lookup falls back to the fixed fields, and saturated fields
        // with no locator mean this is not the record.
        if (dir || saturated) return dir;
    } else if (saturated) {
        return std::nullopt;
    }
    if (u16(rec + 4) != 0 || u16(rec + 6) != 0 || u16(rec + 8) != entries)
        return Result<Directory>(unsupported("Support for multi-disk files is not implemented"));
    Directory dir;
    dir.entries = entries;
    // A directory outside the file means a false record, so the search goes on rather than
    // failing.
    if (!place_directory(at, size, offset, dir)) return std::nullopt;
    return Result<Directory>(dir);
}

// Backwards over the last 64 KiB + 22 bytes, one piece at a time; the three bytes after a
// piece are kept so that a signature across two pieces is found.
Result<Directory> find_directory(int fd, uint64_t file_size) {
    // The earliest place an end record with the longest comment can start: a 100000-byte file
    // gives 100000 - 65535 - 22 = 34443.
    const uint64_t lowest = file_size > kMaxComment + kEndSize ? file_size - kMaxComment - kEndSize
                                                               : 0;
    unsigned char buffer[kSearchChunk + 3];
    uint64_t chunk_end = file_size;
    while (chunk_end > lowest) {
        const uint64_t chunk_start = std::max(lowest, chunk_end > kSearchChunk
                                                          ? chunk_end - kSearchChunk
                                                          : 0);
        // Up to three bytes already searched in the later piece are appended, so a signature
        // starting in this piece's last three bytes is read whole; the first piece has none.
        const size_t tail = static_cast<size_t>(std::min<uint64_t>(3, file_size - chunk_end));
        const size_t n = static_cast<size_t>(chunk_end - chunk_start) + tail;
        if (auto error = read_at(fd, chunk_start, buffer, n)) return *error;
        // From the end backwards, so the record nearest the end of the file is tried first; the
        // first i is n - 4, the last start with four bytes behind it.
        for (size_t i = n >= 4 ? n - 3 : 0; i-- > 0;) {
            if (u32(buffer + i) != kEndSignature) continue;
            const uint64_t at = chunk_start + i;
            // Fewer than 22 bytes from here to the end cannot hold a record.
            if (file_size - at < kEndSize) continue;
            // nullopt goes on searching; an error or a directory ends the search.
            if (auto found = try_end_record(fd, at, file_size)) return *found;
        }
        chunk_end = chunk_start;
    }
    return invalid(kNoEndRecord);
}

// The ZIP64 extra field holds only the values that are saturated in the fixed part, in order.
std::optional<Error> apply_zip64_extra(const std::string& extra, Entry& e, bool need_size,
                                       bool need_csize, bool need_offset) {
    // With nothing saturated the extra field is not parsed at all, even when it is malformed.
    if (!need_size && !need_csize && !need_offset) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t at = 0;
    // Walks the id/length blocks; a block whose length runs past the field ends the walk with an
    // error.
    while (at + 4 <= extra.size()) {
        const uint16_t id = u16(p + at);
        const size_t len = u16(p + at + 2);
        at += 4;
        if (len > extra.size() - at) break;
        if (id == kZip64ExtraId) {
            size_t field = at;
            // Takes 8 bytes per needed value, in the order size, compressed size, offset: with
            // only the offset saturated, the block's first 8 bytes are the offset.
            auto take = [&](bool needed, uint64_t& value) {
                if (!needed) return true;
                if (field + 8 > at + len) return false;
                value = u64(p + field);
                field += 8;
                return true;
            };
            if (take(need_size, e.uncompressed_size) && take(need_csize, e.compressed_size) &&
                take(need_offset, e.header_offset))
                return std::nullopt;
            // Only the first ZIP64 block is used; too short for the needed values is an error.
            break;
        }
        at += len;
    }
    return invalid("Missing or short zip64 extra field");
}

std::optional<Error> read_central_entry(RangeReader& in, uint64_t base, Entry& e) {
    unsigned char h[kCentralSize];
    if (auto error = in.read(h, sizeof h)) return error;
    if (u32(h) != kCentralSignature) return invalid("Invalid central directory header");
    // The high byte of "version made by", the system that wrote the entry.
    e.made_by_system = h[5];
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    e.external_attributes = u32(h + 38);
    e.header_offset = u32(h + 42);
    // Name, extra field and comment follow the fixed part in this order.
    e.name.resize(u16(h + 28));
    std::string extra(u16(h + 30), '\0');
    std::string comment(u16(h + 32), '\0');
    for (std::string* field : {&e.name, &extra, &comment})
        if (auto error = in.read(field->data(), field->size())) return error;
    if (auto error = apply_zip64_extra(extra, e, e.uncompressed_size == 0xFFFFFFFF,
                                       e.compressed_size == 0xFFFFFFFF,
                                       e.header_offset == 0xFFFFFFFF))
        return error;
    // Makes the offset count from the start of the file; overflow is refused.
    if (!add_ok(e.header_offset, base, e.header_offset))
        return invalid("Invalid local header offset");
    return std::nullopt;
}

}  // namespace

Archive::Archive(int fd, uint64_t base, uint64_t directory_offset, std::vector<Entry> entries)
    : fd_(fd), base_(base), directory_offset_(directory_offset), entries_(std::move(entries)) {
    // A stable sort keeps entries of one name in index order, which index_of relies on to find the
    // last of them.
    by_name_.resize(entries_.size());
    for (size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
    std::stable_sort(by_name_.begin(), by_name_.end(),
                     [this](size_t a, size_t b) { return entries_[a].name < entries_[b].name; });
}

Result<Archive> Archive::open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error(errno);
    // A negative size is treated like a file without an end record.
    if (st.st_size < 0) return invalid(kNoEndRecord);
    Result<Directory> dir = find_directory(fd, static_cast<uint64_t>(st.st_size));
    if (!dir) return dir.error();
    // The count is only a promise: entries are kept as they are read, never reserved for.
    std::vector<Entry> entries;
    RangeReader in(fd, dir->offset, dir->size);
    // A count larger than the directory's bytes ends in RangeReader's cut-short error, not in a
    // large allocation.
    for (uint64_t i = 0; i < dir->entries; ++i) {
        Entry e;
        if (auto error = read_central_entry(in, dir->base, e)) return *error;
        entries.push_back(std::move(e));
    }
    return Archive(fd, dir->base, dir->offset, std::move(entries));
}

std::optional<size_t> Archive::index_of(std::string_view name) const {
    // upper_bound finds the first entry named after `name`, so the one before it is the last with
    // that name, if any. Example: names a(0), a(1), b(2) give by_name 0, 1, 2, and index_of("a")
    // returns 1.
    auto it = std::upper_bound(by_name_.begin(), by_name_.end(), name,
                               [this](std::string_view n, size_t i) { return n < entries_[i].name; });
    if (it == by_name_.begin() || entries_[*std::prev(it)].name != name) return std::nullopt;
    return *std::prev(it);
}

uint64_t Archive::total_uncompressed_size() const {
    uint64_t total = 0;
    for (const Entry& e : entries_)
        if (!add_ok(total, e.uncompressed_size, total)) return std::numeric_limits<uint64_t>::max();
    return total;
}

Result<EntryReader> Archive::open_entry(size_t index) const {
    // An out-of-range index is not_found, as is an unknown name below.
    if (index >= entries_.size()) return not_found();
    const Entry& e = entries_[index];
    // Refused before the file is read.
    if (e.is_encrypted()) return unsupported("Encrypted files are not supported");
    unsigned char h[kLocalSize];
    if (auto error = read_at(fd_, e.header_offset, h, sizeof h)) return *error;
    if (u32(h) != kLocalSignature) return invalid("Invalid local file header");
    uint64_t data = 0, data_end = 0;
    // The data follows the local header's own name and extra lengths, which can differ from the
    // central ones, and must end by the directory.
    if (!add_ok(e.header_offset, kLocalSize + u16(h + 26) + u16(h + 28), data) ||
        !add_ok(data, e.compressed_size, data_end) || data_end > directory_offset_)
        return invalid("Entry data lies outside the archive");
    Result<std::unique_ptr<Decoder>> decoder =
        make_decoder(e.method, PositionedInput(fd_, data, e.compressed_size), e.uncompressed_size);
    if (!decoder) return decoder.error();
    return EntryReader(e, std::move(decoder.value()));
}

Result<EntryReader> Archive::open_entry(std::string_view name) const {
    std::optional<size_t> index = index_of(name);
    if (!index) return not_found();
    return open_entry(*index);
}

Result<std::string> Archive::read_entry(size_t index, uint64_t limit) const {
    // Checked before opening; an out-of-range index still reaches open_entry and becomes
    // not_found.
    if (index < entries_.size() && entries_[index].uncompressed_size > limit)
        return unsupported("Entry too large to read into memory");
    Result<EntryReader> reader = open_entry(index);
    if (!reader) return reader.error();
    // Read in place: the string grows a piece at a time, never beyond what the entry holds.
    std::string bytes;
    for (;;) {
        const size_t have = bytes.size();
        // Grows by one buffer, then shrinks back to what was decoded, so the string ends at the
        // entry's size once the final 0 arrives.
        bytes.resize(have + kReadBufferSize);
        Result<size_t> n = reader->read(bytes.data() + have, kReadBufferSize);
        if (!n) return n.error();
        bytes.resize(have + *n);
        if (*n == 0) return bytes;
    }
}

EntryReader::EntryReader(const Entry& entry, std::unique_ptr<Decoder> decoder)
    : entry_(entry), decoder_(std::move(decoder)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

uint64_t EntryReader::memory_need() {
    return decoder_->memory_need();
}

void EntryReader::set_memory_meter(MemoryMeter* meter) {
    decoder_->set_meter(meter);
}

Result<size_t> EntryReader::read(char* out, size_t capacity) {
    // Once checked, every further read returns 0.
    if (done_) return size_t{0};
    // One byte past the declared size is enough to tell that the data is longer.
    const uint64_t left = entry_.uncompressed_size - produced_;
    const uint64_t room = left == std::numeric_limits<uint64_t>::max() ? left : left + 1;
    Result<size_t> n = decoder_->decode(out, static_cast<size_t>(std::min<uint64_t>(capacity, room)));
    if (!n) return n;
    if (*n == 0) {
        // At the decoder's end the length is checked first, then the CRC.
        if (produced_ != entry_.uncompressed_size) return invalid("Entry is shorter than its declared size");
        if (crc_ != entry_.crc32) return invalid("Invalid checksum");
        done_ = true;
        return size_t{0};
    }
    produced_ += *n;
    if (produced_ > entry_.uncompressed_size) return invalid("Entry is longer than its declared size");
    crc_ = crc32_update(crc_, out, *n);
    return n;
}

}  // namespace kp::zip
