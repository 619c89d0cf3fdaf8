#include "zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fd_io.h"
#include "files.h"
#include "inflate_choice.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace {

namespace tz = kp::test::zip;
using kp::test::TempDir;
using kp::zip::Archive;
using kp::zip::Result;

const std::string kStub = "\x7f" "ELF stub of some executable, long enough to shift every offset";

// Bytes that need more than one read buffer and do not compress to nothing.
std::string mixed_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = (i % 64 < 40) ? static_cast<char>('a' + (i / 64) % 26) : static_cast<char>(x >> 24);
    }
    return s;
}

// The archive file, open for the reader.
class ArchiveFile {
public:
    explicit ArchiveFile(const std::string& bytes) {
        kp::test::write_file(dir_ / "pkg.bin", bytes);
        fd_.reset(::open((dir_ / "pkg.bin").c_str(), O_RDONLY | O_CLOEXEC));
    }
    Result<Archive> open() const { return Archive::open(fd_.get()); }

private:
    TempDir dir_;
    kp::UniqueFd fd_;
};

Result<std::string> read_all(const Archive& archive, size_t index) {
    return archive.read_entry(index, std::numeric_limits<uint64_t>::max());
}

struct Layout {
    const char* name;
    std::string stub;
    tz::Offsets offsets;
};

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
                    EXPECT_EQ(archive->base_offset(),
                              layout.offsets == tz::Offsets::FromArchive ? layout.stub.size() : 0);
                    const std::string expected[] = {"hello\n", "", big, ""};
                    for (size_t i = 0; i < 4; ++i) {
                        EXPECT_EQ(archive->entry(i).name, w.entries()[i].name);
                        Result<std::string> bytes = read_all(*archive, i);
                        ASSERT_TRUE(bytes.ok()) << i << ": " << bytes.error().text();
                        EXPECT_TRUE(*bytes == expected[i]) << i;
                    }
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
        EXPECT_TRUE(read_all(*archive, 1).ok());
    }
}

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
    Result<kp::zip::EntryReader> missing = archive->open_entry("VERSION.TXT");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "file not found");
    EXPECT_EQ(*read_all(*archive, *archive->index_of("package.xml")), "second");
}

TEST(ZipArchive, TotalOfDeclaredSizesSaturates) {
    tz::ZipWriter w;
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
    EXPECT_EQ(archive.error().text(), "invalid Zip archive: Could not find central directory end");
}

}  // namespace
