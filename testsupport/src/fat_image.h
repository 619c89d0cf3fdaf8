// FAT12, FAT16 and FAT32 volumes built byte by byte, so a test shows exactly which boot-sector
// values and directory entries it feeds the volume-label reader, hostile ones included; and
// real volumes made by mkfs.fat.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kp::test::fat {

enum class Type { Fat12, Fat16, Fat32 };

// One 32-byte directory entry: an 11-byte name (padded with blanks) and its attribute.
struct Entry {
    std::string name;
    uint8_t attribute = 0x20;
};

inline Entry file(std::string name) {
    return {std::move(name), 0x20};
}
inline Entry volume_label(std::string name) {
    return {std::move(name), 0x08};
}
inline Entry long_name(std::string name) {
    return {std::move(name), 0x0F};
}
// A used entry with attribute 0, where a FAT12/16 walk ends.
inline Entry attribute_zero(std::string name) {
    return {std::move(name), 0x00};
}

struct Volume {
    Type type = Type::Fat16;
    // Boot-sector values; layout() fills sensible ones for the type.
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t root_entries = 512;
    uint32_t total_sectors = 0;
    uint32_t sectors_per_fat = 0;
    uint32_t root_cluster = 2;
    // Written at 54 (FAT12/16) or 82 (FAT32); the type's own text unless set.
    std::string signature;
    // FAT12/16: the root directory's entries.
    std::vector<Entry> root;
    // FAT32: entries of each cluster and the FAT's next-cluster values.
    std::map<uint32_t, std::vector<Entry>> clusters;
    std::map<uint32_t, uint32_t> next_cluster;

    // The smallest layout whose cluster count gives `type` (FAT32: 8 sectors per cluster, so
    // its data lies beyond the reader's first 0x11000 bytes).
    static Volume of(Type type);
    // Offset of the data area's first byte and of a cluster's first byte.
    uint64_t data_offset() const;
    uint64_t cluster_offset(uint32_t cluster) const;
    // The image, written sparse: only the boot sector, FAT entries and directories hold data.
    void write(const std::string& path) const;
    // The image's first `bytes` bytes, for in-memory readers.
    std::string head(size_t bytes) const;
};

// A real volume made by mkfs.fat (dosfstools) with this label; throws when it fails.
void make_with_mkfs(const std::string& path, Type type, const std::string& label);

}  // namespace kp::test::fat
