/*
 * Assembles ZIP archives in memory for tests, damaged ones included. bytes() runs each EntrySpec
 * through prepare(), which applies its Damage to the compressed data, CRC, flags, method and
 * declared size. It then writes local headers, data and any data descriptors, the central
 * directory, the Zip64 end record and locator when asked, and the end record. Local and central
 * headers read the same Prepared, so a damage shows the same in both.
 */
#include "zip_writer.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>

#include "files.h"

namespace kp::test::zip {
namespace {

// What Zip64 stores in the 32- and 16-bit fields, sending readers to the extra field or the Zip64
// end record.
constexpr uint32_t kSaturated32 = 0xFFFFFFFF;
constexpr uint16_t kSaturated16 = 0xFFFF;

// Little-endian, as every ZIP field is: put32(out, 0x04034b50) appends 50 4B 03 04.
void put16(std::string& out, uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, uint64_t v) {
    put32(out, v & 0xFFFFFFFF);
    put32(out, v >> 32);
}

std::string deflate_raw(const std::string& data, int level) {
    z_stream s{};
    // Negative window bits give raw deflate without the zlib header, the form ZIP's deflate method
    // holds; level 0 means the default level, not no compression.
    if (deflateInit2(&s, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&s, data.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string bzip2(const std::string& data, int level) {
    // Capacity is the input plus 1% plus 600 bytes; the call overwrites size with the bytes
    // written, which resize then keeps.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), level == 0 ? 9 : level,
                                 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

std::string zstd(const std::string& data, int level) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(),
                             level == 0 ? ZSTD_CLEVEL_DEFAULT : level);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
}

// One entry as it will be written: the values the headers carry.
struct Prepared {
    const EntrySpec* spec = nullptr;
    std::string data;  // compressed
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t size = 0;  // declared uncompressed size
    uint64_t offset = 0;  // of the local header, in the form the archive uses
};

Prepared prepare(const EntrySpec& spec) {
    Prepared p;
    p.spec = &spec;
    // Supplied compressed bytes skip compression; the CRC below is still taken over spec.data.
    p.data = spec.compressed ? *spec.compressed : compress(spec.method, spec.data, spec.level);
    const Damage& d = spec.damage;
    // cut_data drops bytes from the end of the compressed data: 10 bytes with cut_data 3 leave 7,
    // and more than the data throws.
    if (d.cut_data > p.data.size()) throw std::runtime_error("cut_data beyond the data");
    p.data.resize(p.data.size() - d.cut_data);
    p.method = d.method.value_or(static_cast<uint16_t>(spec.method));
    // Flag bit 0 marks encryption; bit 3 says CRC and sizes follow the data in a descriptor.
    p.flags = static_cast<uint16_t>((d.encrypted ? 1u : 0u) | (spec.data_descriptor ? 8u : 0u));
    p.crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(spec.data.data()), spec.data.size()));
    if (d.crc) p.crc += 1;
    // The signed detour lets a negative delta shrink the size: 100 bytes with delta -1 declare 99.
    p.size = static_cast<uint64_t>(static_cast<int64_t>(spec.data.size()) + d.declared_size_delta);
    return p;
}

void local_header(std::string& out, const Prepared& p, bool zip64) {
    // With a data descriptor the local header leaves CRC and sizes at zero; the descriptor after
    // the data carries them.
    const bool later = p.spec->data_descriptor;
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, p.flags);
    put16(out, p.method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, later ? 0 : p.crc);
    // Compressed size here, uncompressed on the next line; under Zip64 both are saturated and the
    // extra field carries them, uncompressed first.
    put32(out, zip64 ? kSaturated32 : later ? 0 : p.data.size());
    put32(out, zip64 ? kSaturated32 : later ? 0 : p.size);
    put16(out, p.spec->name.size());
    // 20 bytes of extra field: four of tag and length, sixteen for the two sizes.
    put16(out, zip64 ? 20 : 0);
    out += p.spec->name;
    if (zip64) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, later ? 0 : p.size);
        put64(out, later ? 0 : p.data.size());
    }
}

void data_descriptor(std::string& out, const Prepared& p, bool zip64) {
    put32(out, 0x08074b50);
    put32(out, p.crc);
    if (zip64) {
        put64(out, p.data.size());
        put64(out, p.size);
    } else {
        put32(out, p.data.size());
        put32(out, p.size);
    }
}

void central_header(std::string& out, const Prepared& p, bool zip64) {
    put32(out, 0x02014b50);
    // High byte from made_by_system, low byte 63.
    put16(out, static_cast<uint64_t>(p.spec->made_by_system) << 8 | 63u);
    put16(out, zip64 ? 45 : 20);
    put16(out, p.flags);
    put16(out, p.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, p.crc);
    put32(out, zip64 ? kSaturated32 : p.data.size());
    put32(out, zip64 ? kSaturated32 : p.size);
    put16(out, p.spec->name.size());
    // 28 is four bytes of tag and length plus three 8-byte values: uncompressed size, compressed
    // size and local header offset.
    put16(out, zip64 ? 28 : 0);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, p.spec->external_attributes);
    put32(out, zip64 ? kSaturated32 : p.offset);
    out += p.spec->name;
    if (zip64) {
        put16(out, 0x0001);
        put16(out, 24);
        put64(out, p.size);
        put64(out, p.data.size());
        put64(out, p.offset);
    }
}

void end_record(std::string& out, uint64_t count, uint64_t size, uint64_t offset, bool zip64,
                const std::string& comment) {
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Under Zip64 counts, size and offset are all saturated, so readers go to the Zip64 end
    // record.
    put16(out, zip64 ? kSaturated16 : count);
    put16(out, zip64 ? kSaturated16 : count);
    put32(out, zip64 ? kSaturated32 : size);
    put32(out, zip64 ? kSaturated32 : offset);
    put16(out, comment.size());
    out += comment;
}

// An end record with no entries, for planting in the comment: a reader searching backwards from
// the end for the signature meets it before the real one.
std::string false_end_record() {
    std::string record;
    end_record(record, 0, 0, 0, false, "");
    return record;
}

}  // namespace

// Unix mode bits sit in the high 16 bits of the external attributes: 0100644 becomes 0x81A40000.
uint32_t unix_attributes(uint32_t mode) { return mode << 16; }

std::string compress(Method method, const std::string& data, int level) {
    switch (method) {
        case Method::Deflate:
            return deflate_raw(data, level);
        case Method::Bzip2:
            return bzip2(data, level);
        case Method::Zstd:
            return zstd(data, level);
        case Method::Stored:
        case Method::Lzma:
            return data;
    }
    throw std::runtime_error("unknown method");
}

std::string zstd_frame(const std::string& data, int window_log) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx || ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1)))
        throw std::runtime_error("zstd parameters refused");
    std::string out(ZSTD_compressBound(data.size()) + ZSTD_CStreamOutSize(), '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Given as a stream (the end told apart), the size is not known when the header is written.
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    // ZSTD_e_continue, then ZSTD_e_end until it returns 0; each end call returns the bytes still
    // to flush.
    size_t rc = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue);
    while (!ZSTD_isError(rc)) {
        rc = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        if (rc == 0) break;
    }
    if (ZSTD_isError(rc)) throw std::runtime_error("zstd compression failed");
    out.resize(output.pos);
    return out;
}

ZipWriter& ZipWriter::add(EntrySpec entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

ZipWriter& ZipWriter::file(std::string name, std::string data, Method method) {
    return add({.name = std::move(name), .data = std::move(data), .method = method});
}

ZipWriter& ZipWriter::folder(std::string name) {
    return add({.name = std::move(name), .method = Method::Stored});
}

std::string ZipWriter::bytes(const ArchiveOptions& options) const {
    std::string out = options.stub;
    // FromFile counts offsets from the start of the file, stub included, otherwise from the first
    // local header; with a 100-byte stub the first entry's offset is 100 or 0.
    const uint64_t shift = options.offsets == Offsets::FromFile ? options.stub.size() : 0;
    const bool zip64 = options.zip64;
    std::vector<Prepared> prepared;
    for (const EntrySpec& spec : entries_) {
        Prepared p = prepare(spec);
        p.offset = out.size() - options.stub.size() + shift;
        local_header(out, p, zip64);
        out += p.data;
        if (spec.data_descriptor) data_descriptor(out, p, zip64);
        prepared.push_back(std::move(p));
    }
    // Where the central directory starts, in the same offset form as the entries.
    const uint64_t directory = out.size() - options.stub.size() + shift;
    for (const Prepared& p : prepared) central_header(out, p, zip64);
    const uint64_t directory_size = out.size() - options.stub.size() + shift - directory;
    if (zip64) {
        const uint64_t record = out.size() - options.stub.size() + shift;
        put32(out, 0x06064b50);
        // 44 is the record's length after its signature and this size field.
        put64(out, 44);
        put16(out, 3u << 8 | 63u);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, prepared.size());
        put64(out, prepared.size());
        put64(out, directory_size);
        put64(out, directory);
        // Zip64 locator: disk 0, the Zip64 end record's offset, one disk in all.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    std::string comment = options.comment;
    // More comment text follows the planted record, so it does not sit at the file's end.
    if (options.false_end_record_in_comment) comment += false_end_record() + "tail of the comment";
    end_record(out, prepared.size(), directory_size, directory, zip64, comment);
    return out;
}

void ZipWriter::write(const std::string& path, const ArchiveOptions& options) const {
    write_file(path, bytes(options));
}

}  // namespace kp::test::zip
