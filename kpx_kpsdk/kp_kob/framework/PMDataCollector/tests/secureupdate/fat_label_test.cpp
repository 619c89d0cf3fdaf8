// Volume labels of FAT volumes on device nodes, built byte by byte or by mkfs.fat, and the reads
// the device sees.
#include <cstring>

#include "secureupdate_fixture.h"

namespace secupd_test {
namespace {

class FatLabel : public SecureUpdateTest {
protected:
    // The label of `volume` written as /dev/sdx, and the device reads it took.
    std::pair<std::string, int> label_of(const fat::Volume& volume) {
        // Writes the volume image over the fake device node, then reads its label back.
        volume.write(at("/dev/sdx"));
        return read_label();
    }
    // The device reads a lookup cost are the fake's read count after it minus the count before.
    std::pair<std::string, int> read_label() {
        const int before = fake_.scsi_reads("/dev/sdx");
        USBDevice device;
        std::string label = device.ReadVolumeLabel(at("/dev/sdx"));
        return {label, fake_.scsi_reads("/dev/sdx") - before};
    }
};

// Starts from the default volume of the type and applies the case's changes to it.
fat::Volume with(fat::Type type, const std::function<void(fat::Volume&)>& change) {
    fat::Volume v = fat::Volume::of(type);
    change(v);
    return v;
}

// A FAT32 cluster full of file entries: the walk goes on to the next cluster.
std::vector<fat::Entry> full_cluster() {
    // 128 entries of 32 bytes fill 4096 bytes with no free slot, so the label search must follow
    // the chain.
    return std::vector<fat::Entry>(4096 / 32, fat::file("FILE    TXT"));
}

TEST_F(FatLabel, BuiltVolumes) {
    struct Case {
        const char* name;
        fat::Volume volume;
        std::string expected;
    };
    // Labels come back padded to 11 characters. FAT12 and FAT16 read the whole root directory, so
    // a later label replaces an earlier one, and an attribute-0 entry before the label hides it.
    // FAT32 follows the chain from the root cluster and stops at its first label, at an
    // attribute-0 entry, or at a next cluster of 0. A boot sector failing any check gives no
    // label.
    const std::vector<Case> cases = {
        {"FAT12 label in entry 1",
         with(fat::Type::Fat12,
              [](fat::Volume& v) {
                  v.root = {fat::file("README  TXT"), fat::volume_label("SECUPD")};
              }),
         "SECUPD     "},
        {"long name entries are no label",
         with(fat::Type::Fat12,
              [](fat::Volume& v) {
                  v.root = {fat::long_name("SECUPD"), fat::file("A       TXT")};
              }),
         ""},
        {"FAT16: a later label wins",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.root = {fat::volume_label("FIRST"), fat::volume_label("SECOND")};
              }),
         "SECOND     "},
        {"FAT16 label after an attribute-0 entry",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.root = {fat::file("A       TXT"), fat::attribute_zero("DELETED"),
                            fat::volume_label("SECUPD")};
              }),
         ""},
        {"FAT32 label in the second root cluster",
         with(fat::Type::Fat32,
              [](fat::Volume& v) {
                  v.clusters[2] = full_cluster();
                  // Cluster 2 links to 7, so the walk reads cluster 7 after the full cluster 2.
                  v.next_cluster[2] = 7;
                  v.clusters[7] = {fat::file("B       TXT"), fat::volume_label("SECUPD")};
              }),
         "SECUPD     "},
        {"FAT32: the first label ends the search",
         with(fat::Type::Fat32,
              [](fat::Volume& v) {
                  v.clusters[2] = {fat::volume_label("ONE"), fat::volume_label("TWO")};
              }),
         "ONE        "},
        {"FAT32: attribute 0 ends the search",
         with(fat::Type::Fat32,
              [](fat::Volume& v) {
                  v.clusters[2] = full_cluster();
                  // Entry 5 of the otherwise full cluster has attribute 0, which stops the walk
                  // before cluster 3.
                  v.clusters[2][5] = fat::attribute_zero("X");
                  v.next_cluster[2] = 3;
                  v.clusters[3] = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"FAT32 chain ends at 0",
         with(fat::Type::Fat32, [](fat::Volume& v) { v.clusters[2] = full_cluster(); }), ""},
        {"bad signature",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.signature = "NTFS    ";
                  v.root = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"MSWIN signature at 82",
         with(fat::Type::Fat32,
              [](fat::Volume& v) {
                  // MSWIN4.1 is accepted as a FAT32 signature as well.
                  v.signature = "MSWIN4.1";
                  v.clusters[2] = {fat::volume_label("SECUPD")};
              }),
         "SECUPD     "},
        {"513-byte sectors",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.bytes_per_sector = 513;
                  v.root = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"0 sectors per cluster",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.sectors_per_cluster = 0;
                  v.root = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"root cluster 1",
         with(fat::Type::Fat32,
              [](fat::Volume& v) {
                  v.root_cluster = 1;
                  v.clusters[2] = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"areas larger than the volume",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  v.total_sectors = 10;
                  v.root = {fat::volume_label("SECUPD")};
              }),
         ""},
        {"root directory past the device's end",
         with(fat::Type::Fat16,
              [](fat::Volume& v) {
                  // A FAT this large places the root directory beyond the bytes the device holds,
                  // although total_sectors claims room for it.
                  v.sectors_per_fat = 60000;
                  v.total_sectors = 200000;
                  v.root = {fat::volume_label("SECUPD")};
              }),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(label_of(c.volume).first, c.expected);
    }
}

TEST_F(FatLabel, ShortImagesGiveNoLabel) {
    fat::Volume v = fat::Volume::of(fat::Type::Fat12);
    v.root = {fat::volume_label("SECUPD")};
    // Images shorter than one 512-byte boot sector give no label.
    for (size_t size : {size_t{0}, size_t{100}, size_t{511}}) {
        SCOPED_TRACE(size);
        file("/dev/sdx", v.head(size));
        EXPECT_EQ(read_label().first, "");
    }
    // The boot sector alone: its root directory is not there to read.
    file("/dev/sdx", v.head(512));
    EXPECT_EQ(read_label().first, "");
}

TEST_F(FatLabel, EarlyReadsShareOneDeviceRead) {
    fat::Volume v = fat::Volume::of(fat::Type::Fat16);
    v.root = {fat::volume_label("SECUPD")};
    // The FAT16 boot sector and root directory both lie in the cached head, so one device read
    // serves the whole lookup.
    EXPECT_EQ(label_of(v), std::make_pair(std::string("SECUPD     "), 1));
}

TEST_F(FatLabel, ALoopingChainStopsAfter99Clusters) {
    fat::Volume v = fat::Volume::of(fat::Type::Fat32);
    v.clusters[2] = full_cluster();
    v.clusters[3] = full_cluster();
    v.next_cluster[2] = 3;
    v.next_cluster[3] = 2;
    // One read of the first bytes (boot sector, FAT), then one window read per cluster: the
    // clusters lie apart, beyond the first 0x11000 bytes.
    ASSERT_GT(v.cluster_offset(2), kDeviceCacheBytes);
    // Clusters 2 and 3 point at each other. The walk stops after 99 clusters, each costing one
    // window read, plus the first read of the head.
    EXPECT_EQ(label_of(v), std::make_pair(std::string(), 1 + 99));
}

TEST_F(FatLabel, AClusterIsReadOnlyAsFarAsTheWindowReaches) {
    fat::Volume v = fat::Volume::of(fat::Type::Fat32);
    v.sectors_per_cluster = 16;
    v.total_sectors = 1100000;
    v.sectors_per_fat = 540;
    // The label sits in the cluster's second 4096 bytes, which one read never returns.
    std::vector<fat::Entry> entries = std::vector<fat::Entry>(4096 / 32, fat::file("A       TXT"));
    // The pushed label is entry 128, the first entry past byte 4096 of the cluster.
    entries.push_back(fat::volume_label("SECUPD"));
    v.clusters[2] = entries;
    EXPECT_EQ(label_of(v).first, "");
}

TEST_F(FatLabel, VolumesMadeByMkfs) {
    for (fat::Type type : {fat::Type::Fat12, fat::Type::Fat16, fat::Type::Fat32}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Real volumes of each type, labelled SECUPD, must give the same padded 11-character label
        // as the built ones.
        fat::make_with_mkfs(at("/dev/sdx"), type, "SECUPD");
        EXPECT_EQ(read_label().first, "SECUPD     ");
    }
}

TEST(DeviceReadCache, ServesReadsFromTheHeadOrOneWindow) {
    std::vector<std::pair<uint64_t, size_t>> reads;
    const uint64_t device_size = 0x20000;
    // The fake reader records each request and fills the buffer with the low byte of the offset.
    // It returns short counts near 0x20000 and 0 past it.
    DeviceReadCache cache([&](void* buffer, size_t count, uint64_t offset) -> ssize_t {
        reads.emplace_back(offset, count);
        if (offset >= device_size) return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, device_size - offset));
        std::memset(buffer, static_cast<int>(offset & 0xFF), n);
        return static_cast<ssize_t>(n);
    });
    // Both reads lie in the head, which one device read fills, so the second costs nothing.
    EXPECT_EQ(cache.Read(0, 512).size(), 512u);
    EXPECT_EQ(cache.Read(0x10000, 0x1000).size(), 0x1000u);
    EXPECT_EQ(reads.size(), 1u);
    // Past the head: at most one window, and a read inside it costs nothing.
    EXPECT_EQ(cache.Read(0x12000, 0x8000).size(), kDeviceWindowBytes);
    EXPECT_EQ(cache.Read(0x12800, 0x100).size(), 0x100u);
    EXPECT_EQ(reads.size(), 2u);
    // 0x20000 - 0x1FF00 leaves 0x100 bytes, so the read is cut at the device's end.
    EXPECT_EQ(cache.Read(0x1FF00, 0x1000).size(), 0x100u);
    // Reads wholly past the end, including one whose end would overflow 64 bits, return nothing.
    EXPECT_TRUE(cache.Read(0x30000, 16).empty());
    EXPECT_TRUE(cache.Read(UINT64_MAX - 4, 16).empty());
    EXPECT_EQ(reads.size(), 4u);
}

}  // namespace
}  // namespace secupd_test
