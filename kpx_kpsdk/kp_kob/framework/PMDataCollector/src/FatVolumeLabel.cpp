/*
 * Finds a FAT volume's label by checking the boot sector's signature, decoding its layout and
 * counting data clusters, then walking either the fixed FAT12/16 root directory or the FAT32 root
 * cluster chain. Every read goes through DeviceReadCache: reads ending in the first 0x11000 bytes
 * come from one buffer filled once, and the rest come from a 4096-byte window that is refilled on
 * a miss. A span is good only until the next Read, so each label is copied before reading on.
 * DeviceNode owns a platform handle and feeds its cache.
 */
#include "FatVolumeLabel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform.h"

namespace {

constexpr size_t kBootSectorBytes = 512;
constexpr size_t kEntryBytes = 32;
constexpr size_t kLabelBytes = 11;
constexpr size_t kAttributeOffset = 11;
constexpr uint8_t kAttributeVolumeLabel = 0x08;
// Data cluster counts up to this take the FAT12/16 path, and larger counts take FAT32.
constexpr uint32_t kMaxFat16Clusters = 65524;
// Caps the FAT32 root chain walk, so a chain that loops still ends.
constexpr int kMaxFat32RootClusters = 99;
// The top four bits of a FAT32 table entry are not part of the cluster number.
constexpr uint32_t kClusterMask = 0x0FFFFFFF;

// Little-endian. Callers keep at + 1 inside the span, since the boot sector is at least 512 bytes
// long.
uint16_t u16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t u32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool has_text(std::span<const uint8_t> b, size_t at, std::string_view text) {
    return std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Only prefixes are compared, so "MSWIN" also matches longer text, and one match at offset 82 or
// 54 is enough.
bool fat_signature(std::span<const uint8_t> boot) {
    return has_text(boot, 82, "MSWIN") || has_text(boot, 82, "FAT32   ") ||
           has_text(boot, 54, "FAT16   ") || has_text(boot, 54, "MSDOS") ||
           has_text(boot, 54, "FAT12   ");
}

std::string label_of(const uint8_t* entry) {
    const auto* name = reinterpret_cast<const char*>(entry);
    return std::string(name, strnlen(name, kLabelBytes));
}

// The boot sector's layout values, as 64-bit numbers so that no product of them overflows.
struct Layout {
    uint64_t bytesPerSector = 0;
    uint64_t sectorsPerCluster = 0;
    uint64_t reserved = 0;
    uint64_t fats = 0;
    uint64_t rootEntries = 0;
    uint64_t total = 0;
    uint64_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;
};

std::optional<Layout> layout_of(std::span<const uint8_t> boot) {
    Layout l;
    l.bytesPerSector = u16(boot, 11);
    // Sector size must be 512, 1024, 2048 or 4096, and sectors per cluster must be nonzero,
    // because later code divides by both.
    if (l.bytesPerSector != 512 && l.bytesPerSector != 1024 && l.bytesPerSector != 2048 &&
        l.bytesPerSector != 4096)
        return std::nullopt;
    l.sectorsPerCluster = boot[13];
    if (l.sectorsPerCluster == 0) return std::nullopt;
    l.reserved = u16(boot, 14);
    l.fats = boot[16];
    l.rootEntries = u16(boot, 17);
    // A zero 16-bit field means the 32-bit field at 32 (total) or 36 (sectors per FAT) holds the
    // value.
    l.total = u16(boot, 19) != 0 ? u16(boot, 19) : u32(boot, 32);
    l.sectorsPerFat = u16(boot, 22) != 0 ? u16(boot, 22) : u32(boot, 36);
    l.rootCluster = u32(boot, 44);
    return l;
}

// The label entry among whole 32-byte entries: in FAT12/16 the walk ends at attribute 0 and a
// later label wins; in FAT32 the first label ends the search. `ended` tells the FAT32 walk that
// an attribute-0 entry or a label was met.
std::optional<std::string> walk_entries(std::span<const uint8_t> entries, bool firstWins,
                                        bool& ended) {
    std::optional<std::string> label;
    ended = false;
    // Only whole entries count: 100 bytes give three entries, and the last 4 bytes are skipped.
    for (size_t at = 0; at + kEntryBytes <= entries.size(); at += kEntryBytes) {
        const uint8_t attribute = entries[at + kAttributeOffset];
        if (attribute == 0) {
            ended = true;
            break;
        }
        if (attribute == kAttributeVolumeLabel) {
            // Copied now, because the span stops being valid at the next Read.
            label = label_of(entries.data() + at);
            if (firstWins) {
                ended = true;
                break;
            }
        }
    }
    return label;
}

std::string fat16_label(DeviceReadCache& device, const Layout& l) {
    // The root directory follows the reserved sectors and every FAT copy. With 1 reserved sector,
    // 2 FATs of 9 sectors and 512-byte sectors, it starts at offset 9728, and 224 entries take
    // 7168 bytes.
    const uint64_t offset = (l.reserved + l.fats * l.sectorsPerFat) * l.bytesPerSector;
    bool ended = false;
    return walk_entries(device.Read(offset, l.rootEntries * kEntryBytes), false, ended)
        .value_or(std::string());
}

std::string fat32_label(DeviceReadCache& device, const Layout& l) {
    const uint64_t clusterBytes = l.sectorsPerCluster * l.bytesPerSector;
    // In sectors, and cluster 2 begins the data area. With 32 reserved sectors, 2 FATs of 1000, 8
    // sectors per cluster and root cluster 2, the root starts at sector 2032.
    const uint64_t dataStart = l.reserved + l.fats * l.sectorsPerFat;
    uint32_t cluster = l.rootCluster;
    for (int i = 0; i < kMaxFat32RootClusters && cluster >= 2; ++i) {
        const uint64_t offset =
            ((cluster - 2ULL) * l.sectorsPerCluster + dataStart) * l.bytesPerSector;
        bool ended = false;
        auto label = walk_entries(device.Read(offset, clusterBytes), true, ended);
        if (label) return *label;
        // An end entry with no label before it means there is no label; otherwise the next cluster
        // is looked up.
        if (ended) return std::string();
        std::span<const uint8_t> entry =
            device.Read(l.reserved * l.bytesPerSector + 4ULL * cluster, 4);
        if (entry.size() < 4) return std::string();
        cluster = u32(entry, 0) & kClusterMask;
    }
    return std::string();
}

}  // namespace

DeviceReadCache::DeviceReadCache(ReadFn read) : read_(std::move(read)) {}

std::span<const uint8_t> DeviceReadCache::Read(uint64_t offset, size_t length) {
    const uint64_t end = offset + length;
    // An offset and length that wrap past 2^64 give nothing.
    if (end < offset) return {};
    // Reads ending inside the head buffer use it. The first such read fills it from offset 0,
    // trimmed to what the device returned, and a failed fill is tried again on the next head read.
    if (end <= kDeviceCacheBytes) {
        if (!headRead_) {
            head_.resize(kDeviceCacheBytes);
            const ssize_t n = read_(head_.data(), head_.size(), 0);
            head_.resize(n > 0 ? static_cast<size_t>(n) : 0);
            headRead_ = n >= 0;
            if (n < 0) return {};
        }
        if (offset >= head_.size()) return {};
        return std::span<const uint8_t>(head_).subspan(
            static_cast<size_t>(offset),
            static_cast<size_t>(std::min<uint64_t>(length, head_.size() - offset)));
    }
    // A hit needs the offset inside the window and the length, capped at 4096, to fit in what
    // remains. A 4096-byte window at 0x20000 misses a 512-byte read at 0x20F00, since only 256
    // bytes remain, so the window is reloaded from 0x20F00.
    const bool inWindow =
        offset >= windowStart_ && offset - windowStart_ < window_.size() &&
        std::min<uint64_t>(length, kDeviceWindowBytes) <= window_.size() - (offset - windowStart_);
    if (!inWindow) {
        window_.resize(kDeviceWindowBytes);
        // An offset that no off_t can hold is refused, and the cleared window cannot match a later
        // read.
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
            window_.clear();
            return {};
        }
        const ssize_t n = read_(window_.data(), window_.size(), offset);
        window_.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // The start is set even when the read fails, and the emptied window then misses every
        // later read.
        windowStart_ = offset;
        if (n <= 0) return {};
    }
    const uint64_t at = offset - windowStart_;
    return std::span<const uint8_t>(window_).subspan(
        static_cast<size_t>(at),
        static_cast<size_t>(std::min<uint64_t>(length, window_.size() - at)));
}

std::unique_ptr<DeviceNode> DeviceNode::Open(const std::string& path) {
    const int fd = kp::scsi_open(path);
    // A negative handle from the platform means the node did not open.
    if (fd < 0) return nullptr;
    return std::unique_ptr<DeviceNode>(new DeviceNode(fd));
}

DeviceNode::DeviceNode(int fd)
    : fd_(fd), cache_([fd](void* buffer, size_t count, uint64_t offset) {
          return kp::scsi_read(fd, buffer, count, static_cast<off_t>(offset));
      }) {}

DeviceNode::~DeviceNode() {
    kp::scsi_close(fd_);
}

std::string ReadFatVolumeLabel(DeviceReadCache& device) {
    // The 512 bytes at offset 0 come from the head buffer. A shorter device or a missing signature
    // gives no label.
    std::span<const uint8_t> boot = device.Read(0, kBootSectorBytes);
    if (boot.size() < kBootSectorBytes || !fat_signature(boot)) return std::string();
    const std::optional<Layout> l = layout_of(boot);
    if (!l) return std::string();
    // Root directory sectors, rounded up: 224 entries of 32 bytes over 512-byte sectors give 14.
    const uint64_t rootSectors =
        (l->rootEntries * kEntryBytes + l->bytesPerSector - 1) / l->bytesPerSector;
    const uint64_t used = l->reserved + l->fats * l->sectorsPerFat + rootSectors;
    // A volume whose areas outrun its size is no FAT volume.
    if (used > l->total) return std::string();
    // A layout of 2880 sectors, 1 reserved, 2 FATs of 9, 14 root sectors and 1 sector per cluster
    // leaves 2847 clusters, which takes the FAT12/16 path.
    const uint64_t clusters = (l->total - used) / l->sectorsPerCluster;
    if (clusters <= kMaxFat16Clusters) return fat16_label(device, *l);
    return fat32_label(device, *l);
}
