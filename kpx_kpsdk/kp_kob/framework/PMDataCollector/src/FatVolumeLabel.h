// The volume label of a FAT12, FAT16 or FAT32 file system, read from a device through a small
// read cache. Every size, offset and count comes from the device and is checked against what
// the device actually returned.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Reads ending within the first kDeviceCacheBytes share one buffer read from offset 0 at the
// first such read; later reads go through a window of kDeviceWindowBytes and never return more.
inline constexpr uint64_t kDeviceCacheBytes = 0x11000;
inline constexpr size_t kDeviceWindowBytes = 4096;

class DeviceReadCache {
public:
    // pread-shaped: the bytes read into `buffer`, -1 on failure.
    using ReadFn = std::function<ssize_t(void* buffer, size_t count, uint64_t offset)>;
    explicit DeviceReadCache(ReadFn read);

    // At most `length` bytes from `offset`: fewer where the device ends or the window does,
    // none when the read failed. Valid until the next Read.
    std::span<const uint8_t> Read(uint64_t offset, size_t length);

private:
    ReadFn read_;
    std::vector<uint8_t> head_;
    bool headRead_ = false;
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
};

// A device node open read-only and non-blocking through the platform seam, with its cache.
class DeviceNode {
public:
    // Null when the node does not open.
    static std::unique_ptr<DeviceNode> Open(const std::string& path);
    ~DeviceNode();
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;

    DeviceReadCache& cache() { return cache_; }

private:
    explicit DeviceNode(int fd);
    int fd_;
    DeviceReadCache cache_;
};

// The 11-byte name of the volume-label entry up to its first zero byte; empty when the device
// holds no FAT file system or no label.
std::string ReadFatVolumeLabel(DeviceReadCache& device);
