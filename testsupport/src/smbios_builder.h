// SMBIOS fixtures: structures, tables and entry points built byte by byte, and writers that lay
// them out under a test root the way each source of the table presents them (the sysfs pair,
// a sparse physical-memory image, the ESXi device, a dmidecode dump file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp::test::smbios {

// One structure: type, the formatted bytes after the four-byte header (offset 4 on) and the
// strings of its string area. The header's length byte is 4 + formatted.size() unless
// `length_override` says otherwise (a damaged structure).
struct Structure {
    uint8_t type = 0;
    std::string formatted;
    std::vector<std::string> strings;
    std::optional<uint8_t> length_override;
};

// The structure's bytes with the given handle; an empty string list gives the two NUL bytes
// of an empty string area.
std::string structure_bytes(const Structure& s, uint16_t handle);

// Structures the reader asks for, with their string numbers filled in (0 = no string where a
// text is empty).
Structure bios_information(std::string_view vendor, std::string_view version);
Structure system_information(std::string_view manufacturer, std::string_view product,
                             std::string_view serial);
Structure oem_strings(const std::vector<std::string>& strings);
// Type 208: `id_byte` at offset 6, `id_word` (little-endian) at offset 8; `formatted_length`
// cuts the structure (7 leaves offset 8 out).
Structure vesk_revision(uint8_t id_byte, uint16_t id_word = 0, uint8_t formatted_length = 10);
Structure end_of_table();

// A structure table. bytes() appends the end-of-table structure unless it was switched off,
// numbering handles from 0; `raw` pieces are copied as they are (for damaged tables).
class Table {
public:
    Table& add(Structure s);
    Table& raw(std::string_view bytes);
    Table& without_end();

    std::string bytes() const;
    uint16_t count() const;  // structures, the end-of-table one included

private:
    std::vector<std::string> pieces_;
    uint16_t structures_ = 0;
    bool end_ = true;
};

// A typical maker's server: BIOS, system, OEM strings ("Vesk System", "26[1]") and revision
// structure (single-byte identifier 0x0A). Tests change what they need.
Table sample_table();

// Ways to damage an entry point; checksums are computed over the damaged bytes unless a
// checksum itself is to be wrong.
struct Damage {
    bool anchor = false;                 // "_SN_" instead of "_SM_" / "_SM3_"
    bool checksum = false;               // entry point sum not 0
    bool intermediate_anchor = false;    // "_DMX_" instead of "_DMI_" (2.1 only)
    bool intermediate_checksum = false;  // sum of bytes 16 to 31 not 0 (2.1 only)
    std::optional<uint8_t> length;       // entry point length byte, checksum still over 31 bytes
};

// 31-byte SMBIOS 2.1 entry point ("_SM_") for a table of `table_length` bytes at
// `table_address` holding `structures` structures.
std::string entry_point_21(uint16_t table_length, uint32_t table_address, uint16_t structures,
                           const Damage& damage = {});
// 24-byte SMBIOS 3.0 entry point ("_SM3_").
std::string entry_point_30(uint32_t table_max_length, uint64_t table_address,
                           const Damage& damage = {});

// root/sys/firmware/dmi/tables/{smbios_entry_point,DMI}.
void write_sysfs(const std::string& root, std::string_view entry_point, std::string_view table);
// write_sysfs with a matching 2.1 entry point.
void write_sysfs(const std::string& root, const Table& table, const Damage& damage = {});

// Physical memory as a sparse root/dev/mem: the entry point at `anchor_address` (8-aligned in
// 0xF0000-0xFFFFF), the table at `table_address`, the identifier fallback bytes at 0xFE845 and
// 0xFE840 when given. `file_size` cuts or grows the file; by default it is at least 1 MiB.
struct DevMem {
    std::string table;
    uint16_t structures = 0;
    uint32_t anchor_address = 0xF0010;
    uint32_t table_address = 0xE8000;
    Damage damage;
    bool with_anchor = true;
    std::optional<uint8_t> id_byte;   // 0xFE845
    std::optional<uint16_t> id_word;  // 0xFE840
    std::optional<uint64_t> file_size;
};
DevMem dev_mem_of(const Table& table);
void write_dev_mem(const std::string& root, const DevMem& image);

// root/dev/char/mem/smbios: a 2.1 entry point whose length byte is `entry_length`, the table at
// that offset (zero bytes between). The checksum covers the first `entry_length` bytes of the
// device, whatever they hold. An `entry_length` below 31 throws std::invalid_argument: the
// table would overwrite the entry point's own bytes.
void write_esxi(const std::string& root, const Table& table, uint8_t entry_length = 0x1F,
                const Damage& damage = {});

// The layout `dmidecode --from-dump` reads: a 2.1 entry point at 0 whose table address is 0x20,
// the table at 0x20.
std::string dmidecode_dump(const Table& table);

}  // namespace kp::test::smbios
