/*
 * Builds Zip archives in memory with ZipWriter, opens them through ArchiveFile and checks what
 * Archive reports. The checks cover entry contents for every method and layout, where the end
 * record must lie, the error text for each kind of damage, zstd window sizes, memory needs read
 * before decoding, name lookup and size totals. Each test writes its own archive and opens it
 * once. Reads go through read_entry or open_entry on that open Archive.
 */
#include "zip_archive.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "archive_file.h"
#include "inflate_choice.h"
#include "zip_decoders.h"
#include "zip_writer.h"

namespace {

namespace tz = kp::test::zip;
using kp::test::ArchiveFile;
using kp::test::mixed_bytes;
using kp::zip::Archive;
using kp::zip::Result;

// Written before the archive in some layouts, so that offsets counted from the file and from the
// archive differ by its length.
const std::string kStub = "\x7f" "ELF stub of some executable, long enough to shift every offset";

// The largest limit lets read_entry hold an entry of any declared size in memory;
// TotalOfDeclaredSizesSaturates shows a smaller limit refusing an entry.
Result<std::string> read_all(const Archive& archive, size_t index) {
    return archive.read_entry(index, std::numeric_limits<uint64_t>::max());
}

// stub is the prefix bytes; offsets tells whether the archive's recorded offsets count from the
// archive's start or from the file's start.
struct Layout {
    const char* name;
    std::string stub;
    tz::Offsets offsets;
};

// Four methods, three layouts, with and without zip64 and data descriptors give 48 archives, each
// with a small file, a folder, a 700000-byte file and an empty file.
TEST(ZipArchive, EveryMethodReadsAlikeInEveryLayout) {
    const std::string big = mixed_bytes(700000);
    const Layout layouts[] = {{"no stub", "", tz::Offsets::FromArchive},
                              {"archive offsets", kStub, tz::Offsets::FromArchive},
                              {"file offsets", kStub, tz::Offsets::FromFile}};
    for (tz::Method method :
         {tz::Method::Stored, tz::Method::Deflate, tz::Method::Bzip2, tz::Method::Zstd}) {
        for (const Layout& layout : layouts) {
            for (bool zip64 : {false, true}) {
                for (bool descriptor : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "method " << static_cast<int>(method) << ", " << layout.name
                                 << (zip64 ? ", zip64" : "") << (descriptor ? ", descriptor" : ""));
                    tz::ZipWriter w;
                    w.add({.name = "a.txt", .data = "hello\n", .method = method,
                           .data_descriptor = descriptor});
                    w.folder("dir/");
                    w.add({.name = "dir/big.bin", .data = big, .method = method,
                           .data_descriptor = descriptor});
                    w.add({.name = "empty", .data = "", .method = method});
                    ArchiveFile file(w.bytes({.stub = layout.stub, .offsets = layout.offsets,
                                              .zip64 = zip64}));
                    Result<Archive> archive = file.open();
                    ASSERT_TRUE(archive.ok()) << archive.error().text();
                    ASSERT_EQ(archive->size(), 4u);
                    // When offsets count from the archive, the reader must add the stub's length
                    // to each of them; when they already count from the file, nothing is added.
                    EXPECT_EQ(archive->base_offset(),
                              layout.offsets == tz::Offsets::FromArchive ? layout.stub.size() : 0);
                    // Index 1 is the folder "dir/", which reads as empty.
                    const std::string expected[] = {"hello\n", "", big, ""};
                    for (size_t i = 0; i < 4; ++i) {
                        EXPECT_EQ(archive->entry(i).name, w.entries()[i].name);
                        Result<std::string> bytes = read_all(*archive, i);
                        ASSERT_TRUE(bytes.ok()) << i << ": " << bytes.error().text();
                        EXPECT_TRUE(*bytes == expected[i]) << i;
                    }
                    // The small file's 6 bytes plus big; the folder and the empty entry add 0.
                    EXPECT_EQ(archive->total_uncompressed_size(), 6 + big.size());
                }
            }
        }
    }
}

TEST(ZipArchive, ArchiveIsFoundOnlyWhereAnEndRecordClosesTheFile) {
    tz::ZipWriter w;
    w.file("x", "x data");
    const std::string archive = w.bytes({.stub = kStub});
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;
    };
    // An archive opens only when an end record ends the file. Trailing "junk" fails even though a
    // valid archive lies before it, and a signature inside the comment does not mislead the
    // search. A 0xFFFF-byte comment puts the record as far from the end as a comment allows. A
    // bare 22-byte record (signature and 18 zero bytes) is an empty archive that opens.
    const Case cases[] = {
        {"empty file", "", false},
        {"three bytes", "PK\x05", false},
        {"executable alone", kStub + std::string(70000, 'x'), false},
        {"bytes after the archive", archive + "junk", false},
        {"false end record in the comment",
         w.bytes({.stub = kStub, .false_end_record_in_comment = true}), true},
        {"comment of the greatest length",
         w.bytes({.stub = kStub, .comment = std::string(0xFFFF, 'c')}), true},
        {"end record alone", std::string("PK\x05\x06", 4) + std::string(18, '\0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFile file(c.bytes);
        Result<Archive> opened = file.open();
        ASSERT_EQ(opened.ok(), c.opens);
        // Every failing layout, from an empty file to trailing bytes, reports the same text.
        if (!c.opens) {
            EXPECT_EQ(opened.error().text(),
                      "invalid Zip archive: Could not find central directory end");
        }
    }
}

TEST(ZipArchive, DamagedEntriesFailWithTheirReason) {
    const std::string data = mixed_bytes(20000);
    struct Case {
        const char* name;
        tz::Method method;
        tz::Damage damage;
        std::string text;
    };
    // Cutting stored data shows up as too few bytes for the declared size. Cutting compressed data
    // is caught by the decoder first, as an early end.
    const Case cases[] = {
        {"bad CRC", tz::Method::Deflate, {.crc = true}, "invalid Zip archive: Invalid checksum"},
        {"bad CRC, zstd", tz::Method::Zstd, {.crc = true}, "invalid Zip archive: Invalid checksum"},
        {"declared size too small", tz::Method::Deflate, {.declared_size_delta = -1},
         "invalid Zip archive: Entry is longer than its declared size"},
        {"declared size too large", tz::Method::Bzip2, {.declared_size_delta = 1},
         "invalid Zip archive: Entry is shorter than its declared size"},
        {"stored data cut", tz::Method::Stored, {.cut_data = 1},
         "invalid Zip archive: Entry is shorter than its declared size"},
        {"deflate data cut", tz::Method::Deflate, {.cut_data = 5},
         "invalid Zip archive: Compressed data ends early"},
        {"bzip2 data cut", tz::Method::Bzip2, {.cut_data = 5},
         "invalid Zip archive: Compressed data ends early"},
        {"zstd data cut", tz::Method::Zstd, {.cut_data = 5},
         "invalid Zip archive: Compressed data ends early"},
        {"method 14", tz::Method::Lzma, {},
         "unsupported Zip archive: Compression method not supported"},
        {"encrypted", tz::Method::Deflate, {.encrypted = true},
         "unsupported Zip archive: Encrypted files are not supported"},
        {"deflate data declared as bzip2", tz::Method::Deflate, {.method = 12},
         "invalid Zip archive: Damaged compressed data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tz::ZipWriter w;
        w.add({.name = "bad", .data = data, .method = c.method, .damage = c.damage});
        w.file("good", "fine");
        ArchiveFile file(w.bytes({.stub = kStub}));
        Result<Archive> archive = file.open();
        ASSERT_TRUE(archive.ok());
        Result<std::string> bytes = read_all(*archive, 0);
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error().text(), c.text);
        // The damage stays within its entry: the "good" entry after it still reads.
        EXPECT_TRUE(read_all(*archive, 1).ok());
    }
}

// libzstd's default refuses windows beyond 128 MiB; the format allows up to 2 GiB.
TEST(ZipArchive, ZstdFramesWithAnyWindowTheFormatAllowsDecode) {
    const std::string data = mixed_bytes(300000);
    // A window log of 27 is 128 MiB, the largest libzstd takes by default; 28 and 31 (2 GiB) go
    // beyond it, while the data is only 300000 bytes.
    for (int window_log : {10, 27, 28, 31}) {
        SCOPED_TRACE(window_log);
        tz::ZipWriter w;
        w.add({.name = "f", .data = data, .method = tz::Method::Zstd,
               .compressed = tz::zstd_frame(data, window_log)});
        ArchiveFile file(w.bytes());
        Result<Archive> archive = file.open();
        ASSERT_TRUE(archive.ok());
        Result<std::string> bytes = read_all(*archive, 0);
        ASSERT_TRUE(bytes.ok()) << bytes.error().text();
        EXPECT_TRUE(*bytes == data);
    }
}

// What decoding an entry holds, read from the start of its data before it is decoded.
TEST(ZipArchive, MemoryNeedFollowsTheStartOfTheData) {
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kMiB = 1024 * kKiB;
    const std::string small = mixed_bytes(20000);
    const std::string large = mixed_bytes(6 * kMiB);
    struct Case {
        const char* name;
        tz::EntrySpec entry;
        uint64_t low;
        uint64_t high;
    };
    const Case cases[] = {
        {"stored: straight into the output", {.data = large, .method = tz::Method::Stored}, 0, 0},
        {"deflate: a 32 KiB window (ISA-L's state, with room behind it)", {.data = large},
         288 * kKiB, 448 * kKiB},
        {"bzip2 -1: 100 kB blocks", {.data = small, .method = tz::Method::Bzip2, .level = 1},
         480 * kKiB, 600 * kKiB},
        {"bzip2 -9: 900 kB blocks", {.data = small, .method = tz::Method::Bzip2, .level = 9},
         3600 * kKiB, 3700 * kKiB},
        {"zstd: a 4 MiB window", {.data = large, .method = tz::Method::Zstd,
                                  .compressed = tz::zstd_frame(large, 22)},
         4 * kMiB + 256 * kKiB, 5 * kMiB},
        {"zstd: a window no larger than the frame's stated content",
         {.data = small, .method = tz::Method::Zstd, .level = 19}, 100 * kKiB, 200 * kKiB},
        {"zstd: a 2 GiB window over 20 kB, of which no more than the entry is written",
         {.data = small, .method = tz::Method::Zstd, .compressed = tz::zstd_frame(small, 31)},
         100 * kKiB, 640 * kKiB},
    };
    // Each bound is a range around the case's stated need. For example, the 2 GiB zstd window over
    // 20000 bytes must stay within 100 to 640 KiB, because no more than the entry is written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tz::ZipWriter w;
        // The table is const and the entry still needs its name, so a copy is named and added.
        tz::EntrySpec entry = c.entry;
        entry.name = "f";
        w.add(entry);
        ArchiveFile file(w.bytes());
        Result<Archive> archive = file.open();
        ASSERT_TRUE(archive.ok());
        Result<kp::zip::EntryReader> reader = archive->open_entry(0);
        ASSERT_TRUE(reader.ok());
        const uint64_t need = reader->memory_need();
        EXPECT_GE(need, c.low);
        EXPECT_LE(need, c.high);
    }
}

// Frames of one entry may ask for different windows: a larger one is told before it is decoded.
TEST(ZipArchive, ALaterFrameThatNeedsMoreTellsTheMeterFirst) {
    // need records each reported size together with the count of bytes the test had received when
    // it was told; decoded points at the loop's counter.
    class Meter final : public kp::zip::MemoryMeter {
    public:
        void need(uint64_t bytes) override { told.push_back({bytes, *decoded}); }
        std::vector<std::pair<uint64_t, size_t>> told;  // need, bytes decoded before
        const size_t* decoded = nullptr;
    };
    const std::string first = mixed_bytes(1000);
    const std::string second = mixed_bytes(3 << 20);
    const std::string third = mixed_bytes(5000);
    tz::ZipWriter w;
    w.add({.name = "f", .data = first + second + third, .method = tz::Method::Zstd,
           .compressed = tz::zstd_frame(first, 10) + tz::zstd_frame(second, 21) +
                         tz::zstd_frame(third, 10)});
    ArchiveFile file(w.bytes());
    Result<Archive> archive = file.open();
    ASSERT_TRUE(archive.ok());
    Result<kp::zip::EntryReader> reader = archive->open_entry(0);
    ASSERT_TRUE(reader.ok());
    // Before any read, only the first frame's 1 KiB window (log 10) is counted, so the need is
    // under 512 KiB.
    EXPECT_LT(reader->memory_need(), 512u << 10);
    Meter meter;
    std::string bytes;
    size_t decoded = 0;
    meter.decoded = &decoded;
    reader->set_memory_meter(&meter);
    char piece[1000];
    for (;;) {
        Result<size_t> n = reader->read(piece, sizeof piece);
        ASSERT_TRUE(n.ok()) << n.error().text();
        if (*n == 0) break;
        bytes.append(piece, *n);
        // The counter is updated after each read returns, so a need told during a read records the
        // bytes delivered before that read.
        decoded = bytes.size();
    }
    EXPECT_TRUE(bytes == first + second + third);
    // Only the second frame's window (log 21, 2 MiB) is told, once and only after the first
    // frame's 1000 bytes. The third frame's small window raises nothing.
    ASSERT_EQ(meter.told.size(), 1u);
    EXPECT_GE(meter.told[0].first, 2u << 20);
    EXPECT_LE(meter.told[0].first, 3u << 20);
    EXPECT_EQ(meter.told[0].second, first.size());
}

// Lookup is exact and case-sensitive, with no prefix match. Of the two "package.xml" entries the
// later one, index 2, is found.
TEST(ZipArchive, NamesAreLookedUpExactlyAndTheLastDuplicateWins) {
    tz::ZipWriter w;
    w.file("package.xml", "first").file("Version.txt", "v").file("package.xml", "second");
    ArchiveFile file(w.bytes());
    Result<Archive> archive = file.open();
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive->index_of("package.xml"), 2u);
    EXPECT_EQ(archive->index_of("Version.txt"), 1u);
    EXPECT_EQ(archive->index_of("version.txt"), std::nullopt);
    EXPECT_EQ(archive->index_of("package.xm"), std::nullopt);
    // Looking up by name goes through the same exact match, and a miss gives "file not found"
    // rather than an archive error.
    Result<kp::zip::EntryReader> missing = archive->open_entry("VERSION.TXT");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "file not found");
    EXPECT_EQ(*read_all(*archive, *archive->index_of("package.xml")), "second");
}

TEST(ZipArchive, TotalOfDeclaredSizesSaturates) {
    tz::ZipWriter w;
    // Each 1-byte entry declares 1 + kHuge = 2^63 - 1 bytes. Zip64 is needed to record sizes that
    // large, and three of them exceed 2^64 - 1, so the total stops at the maximum rather than
    // wrapping.
    constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() - 1;
    for (const char* name : {"a", "b", "c"})
        w.add({.name = name, .data = "x", .method = tz::Method::Stored,
               .damage = {.declared_size_delta = kHuge}});
    ArchiveFile file(w.bytes({.zip64 = true}));
    Result<Archive> archive = file.open();
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive->total_uncompressed_size(), std::numeric_limits<uint64_t>::max());
    // A declared size far beyond the data is never reserved for.
    Result<std::string> bytes = archive->read_entry(0, 1u << 20);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text(), "unsupported Zip archive: Entry too large to read into memory");
}

TEST(ZipArchive, DirectoryThatLeavesTheFileIsRefused) {
    tz::ZipWriter w;
    w.file("a", "aaaa");
    std::string bytes = w.bytes();
    // Directory offset in the end record pointed past the record itself.
    const size_t end = bytes.size() - 22;
    bytes[end + 16] = '\x7f';
    ArchiveFile file(bytes);
    Result<Archive> archive = file.open();
    ASSERT_FALSE(archive.ok());
    // A directory offset that leads outside the file is reported with the same text as a missing
    // end record.
    EXPECT_EQ(archive.error().text(), "invalid Zip archive: Could not find central directory end");
}

}  // namespace
