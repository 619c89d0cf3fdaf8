/*
 * Builds SMBIOS images for tests. Structures are encoded as a header, a formatted area and a
 * string set. A Table gathers them, numbers their handles from 0 and closes them with an
 * end-of-table structure. Entry points of version 2.1 (31 bytes) and 3.0 (24 bytes) are built with
 * their checksums, and Damage flags can spoil the anchor, length or checksums. Writers place the
 * result under a given root directory: as sysfs files, as a dev/mem image with the table at chosen
 * addresses, as an ESXi-style device with the table right after the entry point, or as a dmidecode
 * dump layout.
 */
#include "smbios_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "files.h"

namespace kp::test::smbios {
namespace {

// The type number of the end-of-table structure.
constexpr uint8_t kEndOfTable = 127;
constexpr size_t kEntryPoint21Size = 0x1F;
constexpr size_t kEntryPoint30Size = 0x18;
constexpr uint64_t kOneMiB = 0x100000;
// The fixed offsets in the dev/mem image where `write_dev_mem` puts the optional id byte and id
// word.
constexpr uint32_t kIdByteAddress = 0xFE845;
constexpr uint32_t kIdWordAddress = 0xFE840;

// Writes the low `width` bytes of `value`, least significant first, over existing bytes; 0x100
// with width 2 gives 00 01. The caller must have made room.
void put_le(std::string& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string le(uint64_t value, size_t width) {
    std::string bytes(width, '\0');
    put_le(bytes, 0, value, width);
    return bytes;
}

// Sums the bytes modulo 256.
uint8_t byte_sum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return static_cast<uint8_t>(sum & 0xFF);
}

// Sets bytes[at] so that the `count` bytes from `from` sum to 0 (plus 1 when `wrong`).
void set_checksum(std::string& bytes, size_t at, size_t from, size_t count, bool wrong) {
    // The checksum byte is zeroed first so its old value is not counted in the sum. Every caller's
    // `at` lies inside the summed range.
    bytes[at] = 0;
    count = std::min(count, bytes.size() - from);
    auto sum = byte_sum(std::string_view(bytes).substr(from, count));
    // For a range summing to 0x37 this stores 0xC9, and 0x37 + 0xC9 = 0x100 wraps to 0. With
    // `wrong` set the stored byte is one more, so the range sums to 1.
    bytes[at] = static_cast<char>(static_cast<uint8_t>(0x100 - sum + (wrong ? 1 : 0)));
}

// Appends `text` as the next string and returns its number; 0 (no string) for an empty text.
char string_number(std::vector<std::string>& strings, std::string_view text) {
    // String numbers start at 1: the first text appended gets 1, and an empty text is not stored
    // at all.
    if (text.empty()) return 0;
    strings.emplace_back(text);
    return static_cast<char>(strings.size());
}

void make_dirs(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
}

void pwrite_all(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
    // pwrite may write fewer bytes than asked, so the loop continues from where it stopped. A
    // return of 0 or an error throws instead of looping forever. Writing past the end of the file
    // leaves a gap that reads as zeros.
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
}

}  // namespace

std::string structure_bytes(const Structure& s, uint16_t handle) {
    std::string out;
    out += static_cast<char>(s.type);
    // The length byte is 4 plus the formatted area unless overridden; 14 formatted bytes give
    // 0x12. An override lets a test declare a length that disagrees with the bytes that follow.
    out +=
        static_cast<char>(s.length_override.value_or(static_cast<uint8_t>(4 + s.formatted.size())));
    out += le(handle, 2);
    out += s.formatted;
    // Each string ends in NUL and the set ends in one more NUL, so ["A"] gives "A\0\0". With no
    // strings an extra NUL keeps the required double NUL.
    for (const auto& text : s.strings) out += text + '\0';
    if (s.strings.empty()) out += '\0';
    out += '\0';
    return out;
}

Structure bios_information(std::string_view vendor, std::string_view version) {
    // The 14 formatted bytes make the length 0x12. Vendor is at structure offset 4 and version at
    // offset 5, as formatted[0] and formatted[1].
    Structure s{0, std::string(0x12 - 4, '\0'), {}, {}};
    s.formatted[0] = string_number(s.strings, vendor);
    s.formatted[1] = string_number(s.strings, version);
    return s;
}

Structure system_information(std::string_view manufacturer, std::string_view product,
                             std::string_view serial) {
    // Serial goes to formatted[3], structure offset 7, leaving offset 6 zero. With all three texts
    // given, the string numbers read 1, 2, 0, 3.
    Structure s{1, std::string(0x19 - 4, '\0'), {}, {}};
    s.formatted[0] = string_number(s.strings, manufacturer);
    s.formatted[1] = string_number(s.strings, product);
    s.formatted[3] = string_number(s.strings, serial);
    return s;
}

Structure oem_strings(const std::vector<std::string>& strings) {
    // The single formatted byte is the count of strings, cast to char, so more than 255 strings
    // wrap around.
    return Structure{11, std::string(1, static_cast<char>(strings.size())), strings, {}};
}

Structure vesk_revision(uint8_t id_byte, uint16_t id_word, uint8_t formatted_length) {
    std::string formatted(6, '\0');
    formatted[2] = static_cast<char>(id_byte);
    put_le(formatted, 4, id_word, 2);
    // The formatted area is cut or padded to `formatted_length` - 4 bytes, so the length byte
    // equals `formatted_length`. For example, 8 keeps the id byte but drops the id word, and
    // anything below 4 leaves no formatted bytes.
    formatted.resize(formatted_length < 4 ? 0 : formatted_length - 4u, '\0');
    return Structure{208, formatted, {}, {}};
}

Structure end_of_table() {
    return Structure{kEndOfTable, {}, {}, {}};
}

Table& Table::add(Structure s) {
    // Handles follow the order of `add`, starting at 0. Pieces from `raw` get no handle and are
    // not counted.
    pieces_.push_back(structure_bytes(s, structures_++));
    return *this;
}

Table& Table::raw(std::string_view bytes) {
    pieces_.emplace_back(bytes);
    return *this;
}

Table& Table::without_end() {
    end_ = false;
    return *this;
}

std::string Table::bytes() const {
    std::string out;
    for (const auto& p : pieces_) out += p;
    // The end structure takes the next free handle, and `count` includes it.
    if (end_) out += structure_bytes(end_of_table(), structures_);
    return out;
}

uint16_t Table::count() const {
    return static_cast<uint16_t>(structures_ + (end_ ? 1 : 0));
}

// Four structures with handles 0 to 3, then the end structure with handle 4, so `count` is 5.
Table sample_table() {
    Table t;
    t.add(bios_information("Vesk Inc.", "2.19.1"))
        .add(system_information("Vesk Inc.", "PowerNode R750", "7XK2Q93"))
        .add(oem_strings({"Vesk System", "26[1]"}))
        .add(vesk_revision(0x0A));
    return t;
}

std::string entry_point_21(uint16_t table_length, uint32_t table_address, uint16_t structures,
                           const Damage& damage) {
    std::string ep(kEntryPoint21Size, '\0');
    ep.replace(0, 4, damage.anchor ? "_SN_" : "_SM_");
    // A damaged length changes only this byte. The checksum below still covers all 31 bytes.
    ep[5] = static_cast<char>(damage.length.value_or(kEntryPoint21Size));
    ep[6] = 2;
    ep[7] = 8;
    put_le(ep, 8, 0x100, 2);  // largest structure
    ep.replace(0x10, 5, damage.intermediate_anchor ? "_DMX_" : "_DMI_");
    put_le(ep, 0x16, table_length, 2);
    put_le(ep, 0x18, table_address, 4);
    put_le(ep, 0x1C, structures, 2);
    ep[0x1E] = 0x28;
    // The intermediate checksum must be set before the whole one, because the whole sum covers
    // bytes 0x10 to 0x1E, including offset 0x15. In the reverse order the whole checksum would be
    // wrong.
    set_checksum(ep, 0x15, 0x10, 0x0F, damage.intermediate_checksum);
    set_checksum(ep, 4, 0, kEntryPoint21Size, damage.checksum);
    return ep;
}

// The 3.0 entry point has one checksum, so the Damage flags for the intermediate anchor and
// checksum have no effect here.
std::string entry_point_30(uint32_t table_max_length, uint64_t table_address,
                           const Damage& damage) {
    std::string ep(kEntryPoint30Size, '\0');
    ep.replace(0, 5, damage.anchor ? "_SN3_" : "_SM3_");
    ep[6] = static_cast<char>(damage.length.value_or(kEntryPoint30Size));
    ep[7] = 3;
    ep[0x0A] = 1;
    put_le(ep, 0x0C, table_max_length, 4);
    put_le(ep, 0x10, table_address, 8);
    set_checksum(ep, 5, 0, kEntryPoint30Size, damage.checksum);
    return ep;
}

void write_sysfs(const std::string& root, std::string_view entry_point, std::string_view table) {
    std::filesystem::path dir = std::filesystem::path(root) / "sys/firmware/dmi/tables";
    make_dirs(dir);
    write_file((dir / "smbios_entry_point").string(), entry_point);
    write_file((dir / "DMI").string(), table);
}

void write_sysfs(const std::string& root, const Table& table, const Damage& damage) {
    std::string bytes = table.bytes();
    // The sysfs entry point records table address 0.
    write_sysfs(root, entry_point_21(static_cast<uint16_t>(bytes.size()), 0, table.count(), damage),
                bytes);
}

// Only the table and its structure count are filled in. Addresses, the anchor and the file size
// keep the defaults of DevMem unless the caller sets them.
DevMem dev_mem_of(const Table& table) {
    DevMem image;
    image.table = table.bytes();
    image.structures = table.count();
    return image;
}

void write_dev_mem(const std::string& root, const DevMem& image) {
    make_dirs(std::filesystem::path(root) / "dev");
    std::string path = root + "/dev/mem";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // Writes go in order: entry point, table, then the id byte and word. Where ranges overlap the
    // later write wins, so a table spanning kIdWordAddress has those two bytes replaced.
    if (image.with_anchor) {
        auto ep = entry_point_21(static_cast<uint16_t>(image.table.size()), image.table_address,
                                 image.structures, image.damage);
        pwrite_all(fd, ep, image.anchor_address, path);
    }
    pwrite_all(fd, image.table, image.table_address, path);
    if (image.id_byte) pwrite_all(fd, le(*image.id_byte, 1), kIdByteAddress, path);
    if (image.id_word) pwrite_all(fd, le(*image.id_word, 2), kIdWordAddress, path);
    off_t end = ::lseek(fd, 0, SEEK_END);
    // Without a set size the file is at least 1 MiB or as long as the data written. A set size
    // smaller than the data cuts the data off.
    uint64_t size =
        image.file_size.value_or(std::max<uint64_t>(kOneMiB, static_cast<uint64_t>(end)));
    bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    // The descriptor is closed before the size failure is reported, so it is released on that path
    // too.
    if (!sized) throw std::runtime_error("cannot size " + path);
}

void write_esxi(const std::string& root, const Table& table, uint8_t entry_length,
                const Damage& damage) {
    // The table starts at offset `entry_length`, and the entry point's length byte is set to that
    // offset so a reader skips to the table. An offset below 31 would overlap the entry point
    // itself.
    if (entry_length < kEntryPoint21Size)
        throw std::invalid_argument("an ESXi table offset below 31 would overwrite the entry point");
    std::string bytes = table.bytes();
    Damage ep_damage = damage;
    ep_damage.length = entry_length;
    std::string device =
        entry_point_21(static_cast<uint16_t>(bytes.size()), 0, table.count(), ep_damage);
    // With `entry_length` 32, the 31 entry-point bytes get one zero pad byte and the table starts
    // at offset 32.
    device.resize(std::max<size_t>(device.size(), entry_length), '\0');
    device.replace(entry_length, std::string::npos, bytes);
    // The checksum is recomputed over `entry_length` bytes, so it covers the padding and matches
    // the length byte.
    set_checksum(device, 4, 0, entry_length, damage.checksum);
    std::filesystem::path dir = std::filesystem::path(root) / "dev/char/mem";
    make_dirs(dir);
    write_file((dir / "smbios").string(), device);
}

std::string dmidecode_dump(const Table& table) {
    std::string bytes = table.bytes();
    // The dump uses the entry point undamaged, padded to 0x20 bytes, with the table right after it
    // at offset 0x20, the address recorded in the entry point.
    std::string dump = entry_point_21(static_cast<uint16_t>(bytes.size()), 0x20, table.count());
    dump.resize(0x20, '\0');
    return dump + bytes;
}

}  // namespace kp::test::smbios
