/*
 * Builds FAT boot sectors and directory entries byte by byte, so a test controls every value the
 * reader sees, and alternatively runs mkfs.fat to make real volumes. Volume::of picks a preset
 * geometry, and data_offset and cluster_offset work out where directory bytes go. head lays the
 * boot sector, the FAT32 next-cluster entries and the directories into a buffer. write stores that
 * buffer sparsely and extends the file to the full volume size.
 */
#include "fat_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Passed to posix_spawnp so mkfs.fat inherits the test's environment.
extern char** environ;

namespace kp::test::fat {
namespace {

// Stores the low 16 bits of v little-endian at b[at] and b[at+1]; b must already be long enough.
void put16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Splits v into two little-endian halves: 0x12345678 becomes the bytes 78 56 34 12.
void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Each entry is 32 bytes: the name cut or blank-padded to 11 bytes, the attribute at byte 11, and
// zeros after that, so "LABEL" is stored as "LABEL" followed by six blanks.
std::string entries_bytes(const std::vector<Entry>& entries) {
    std::string bytes;
    for (const Entry& e : entries) {
        std::string entry(32, '\0');
        std::string name = e.name.substr(0, 11);
        name.resize(11, ' ');
        std::memcpy(entry.data(), name.data(), 11);
        entry[11] = static_cast<char>(e.attribute);
        bytes += entry;
    }
    return bytes;
}

}  // namespace

// Only the fields named for each type change; the rest keep the struct's defaults, so the Fat12
// preset keeps 1 reserved sector, 2 FATs and 1 sector per cluster.
Volume Volume::of(Type type) {
    Volume v;
    v.type = type;
    switch (type) {
        case Type::Fat12:
            v.total_sectors = 2880;
            v.sectors_per_fat = 9;
            v.root_entries = 224;
            break;
        case Type::Fat16:
            v.total_sectors = 8192;
            v.sectors_per_cluster = 1;
            v.sectors_per_fat = 32;
            break;
        case Type::Fat32:
            v.reserved = 32;
            v.root_entries = 0;
            v.sectors_per_cluster = 8;
            v.total_sectors = 540000;
            v.sectors_per_fat = 528;
            break;
    }
    return v;
}

// Root sectors are rounded up. For the Fat16 preset, 512 entries times 32 bytes is 32 sectors, so
// 1 + 2*32 + 32 = 97 sectors, or 49664 bytes. For FAT32 the root area is left out: 32 + 2*528 =
// 1088 sectors, or 557056 bytes.
uint64_t Volume::data_offset() const {
    const uint64_t root_sectors =
        (uint64_t{root_entries} * 32 + bytes_per_sector - 1) / bytes_per_sector;
    return (reserved + uint64_t{fats} * sectors_per_fat +
            (type == Type::Fat32 ? 0 : root_sectors)) *
           bytes_per_sector;
}

// Cluster numbers start at 2, so cluster 2 is at data_offset. In the FAT32 preset, cluster 3 is at
// 557056 + 8*512 = 561152.
uint64_t Volume::cluster_offset(uint32_t cluster) const {
    return data_offset() + (uint64_t{cluster} - 2) * sectors_per_cluster * bytes_per_sector;
}

std::string Volume::head(size_t bytes) const {
    std::string boot(512, '\0');
    boot[0] = static_cast<char>(0xEB);
    boot[1] = 0x3C;
    boot[2] = static_cast<char>(0x90);
    std::memcpy(boot.data() + 3, "MSDOS5.0", 8);
    put16(boot, 11, bytes_per_sector);
    boot[13] = static_cast<char>(sectors_per_cluster);
    put16(boot, 14, reserved);
    boot[16] = static_cast<char>(fats);
    put16(boot, 17, root_entries);
    // The FAT32 preset always uses the 32-bit field at offset 32, and so does any count above
    // 0xFFFF; the Fat12 preset's 2880 goes in the 16-bit field at offset 19.
    if (total_sectors <= 0xFFFF && type != Type::Fat32) {
        put16(boot, 19, total_sectors);
    } else {
        put32(boot, 32, total_sectors);
    }
    boot[21] = static_cast<char>(0xF8);
    if (type == Type::Fat32) {
        put32(boot, 36, sectors_per_fat);
        put32(boot, 44, root_cluster);
    } else {
        put16(boot, 22, sectors_per_fat);
    }
    // A signature set by the test replaces the type's text and is copied at its own length.
    const std::string sig = !signature.empty()    ? signature
                            : type == Type::Fat12 ? "FAT12   "
                            : type == Type::Fat16 ? "FAT16   "
                                                  : "FAT32   ";
    std::memcpy(boot.data() + (type == Type::Fat32 ? 82 : 54), sig.data(), sig.size());
    boot[510] = 0x55;
    boot[511] = static_cast<char>(0xAA);

    std::string image(bytes, '\0');
    // Clips every write to the buffer: data starting at or past `bytes` is dropped and data
    // crossing the end is cut, so a short head(n) is still an exact prefix of the image.
    auto place = [&image](uint64_t at, const std::string& data) {
        if (at >= image.size()) return;
        std::memcpy(image.data() + at, data.data(),
                    std::min<uint64_t>(data.size(), image.size() - at));
    };
    place(0, boot);
    // The FAT begins right after the reserved sectors. Each FAT32 entry is 4 bytes at 4*cluster,
    // and only the first FAT copy is filled.
    const uint64_t fat_start = uint64_t{reserved} * bytes_per_sector;
    if (type == Type::Fat32) {
        for (const auto& [cluster, next] : next_cluster) {
            std::string entry(4, '\0');
            put32(entry, 0, next);
            place(fat_start + 4ULL * cluster, entry);
        }
        for (const auto& [cluster, entries] : clusters)
            place(cluster_offset(cluster), entries_bytes(entries));
    } else {
        // The FAT12/16 root directory lies after the reserved sectors and every FAT copy.
        place((reserved + uint64_t{fats} * sectors_per_fat) * bytes_per_sector,
              entries_bytes(root));
    }
    return image;
}

void Volume::write(const std::string& path) const {
    // Leaves 4096 bytes past the data start and past the highest cluster, so every directory
    // placed by head fits in the buffer.
    uint64_t end = data_offset() + 4096;
    for (const auto& [cluster, entries] : clusters)
        end = std::max(end, cluster_offset(cluster) + 4096);
    const std::string image = head(static_cast<size_t>(end));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // Holes stay holes: only blocks that hold something are written.
    bool ok = true;
    for (size_t at = 0; ok && at < image.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, image.size() - at);
        if (std::all_of(image.begin() + static_cast<long>(at),
                        image.begin() + static_cast<long>(at + n), [](char c) { return c == 0; }))
            continue;
        ok = ::pwrite(fd, image.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    // Extends the file to the nominal volume size without writing it, for example 540000*512 =
    // 276480000 bytes for the FAT32 preset; if the buffer is larger, its size is used instead.
    const uint64_t size =
        std::max<uint64_t>(image.size(), uint64_t{total_sectors} * bytes_per_sector);
    ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void make_with_mkfs(const std::string& path, Type type, const std::string& label) {
    const char* bits = type == Type::Fat12 ? "12" : type == Type::Fat16 ? "16" : "32";
    // Sizes in KiB that each type accepts.
    const char* kib = type == Type::Fat12 ? "2048" : type == Type::Fat16 ? "16384" : "65536";
    ::unlink(path.c_str());  // -C makes a new file only
    std::vector<std::string> argv = {"mkfs.fat", "-C", "-F", bits, "-n", label, path, kib};
    // For FAT32, "-s 1" goes right after the program name, asking for one sector per cluster.
    if (type == Type::Fat32) argv.insert(argv.begin() + 1, {"-s", "1"});
    // The pointers point into argv's strings, so argv must outlive the spawn call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output from mkfs.fat is thrown away, so failures show up only through the exit status.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Debian keeps it in /usr/sbin, which a test's PATH may lack.
    const char* program =
        ::access("/usr/sbin/mkfs.fat", X_OK) == 0 ? "/usr/sbin/mkfs.fat" : "mkfs.fat";
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    // status stays -1 if the spawn failed, and any exit code other than 0 or any death by signal
    // leaves it non-zero; both cases throw below.
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (spawned != 0 || status != 0)
        throw std::runtime_error("mkfs.fat failed for " + path + " (dosfstools installed?): " +
                                 std::to_string(spawned) + " " + std::to_string(status));
}

}  // namespace kp::test::fat
