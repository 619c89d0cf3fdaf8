/*
 * Loads the firmware's SMBIOS table and answers inventory questions from it. FetchRawBIOSTable
 * tries the sysfs entry point and table files, then the legacy BIOS area of physical memory, then
 * an ESXi device; the table ends up copied into owned_table_ or mapped at mapping_, and table_ and
 * table_length_ describe whichever holds it. The table queries walk the structures from the start
 * with walk_structures, so a fetch must succeed first, and pointers they hand out stay valid only
 * until FreeRawBIOSTable, the next fetch or destruction. System IDs can also be read straight from
 * physical memory.
 */
#include "SMBIOSInventory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "DebugLog.h"
#include "PlatformImpl.h"
#include "fd_io.h"
#include "platform.h"

namespace {

constexpr const char kSysfsEntryPoint[] = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char kSysfsTable[] = "/sys/firmware/dmi/tables/DMI";
constexpr const char kPhysicalMemory[] = "/dev/mem";
constexpr const char kEsxiDevice[] = "/dev/char/mem/smbios";

constexpr int kBiosInformation = 0;
constexpr int kSystemInformation = 1;
constexpr int kOemStrings = 11;
constexpr int kVeskRevision = 208;
constexpr int kTokenTable = 212;
constexpr uint8_t kEndOfTable = 127;
// Every structure begins with a type byte, a length byte and a two-byte handle.
constexpr size_t kHeaderLength = 4;

// The legacy search area runs from 0xF0000 through 0xFFFFE.
constexpr uint64_t kBiosAreaStart = 0xF0000;
constexpr size_t kBiosAreaLength = 0xFFFF;
constexpr size_t kEntryPointFields = 0x1C;  // through the table address
constexpr size_t kEsxiEntryPointLength = 31;
constexpr uint64_t kIdByteAddress = 0xFE845;
constexpr uint64_t kIdWordAddress = 0xFE840;
constexpr uint16_t kCmosEqEfiToken = 0x5C;
constexpr int kTokenTableInstances = 16;
// Token entries follow a 12-byte lead-in, 5 bytes each: a little-endian 16-bit id, then bytes that
// GetCMOSEqEFIVarData reads at entry offsets 3 and 4.
constexpr size_t kTokenEntriesStart = 12;
constexpr size_t kTokenEntryLength = 5;
// No SMBIOS table comes near this; a file that does is not one.
constexpr off_t kMaxFileSize = 16 << 20;

// A diagnostic line never fails its caller, not even when memory runs out.
void debug(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) noexcept {
    try {
        DebugLog::Instance().Write(file, line, message);
    } catch (...) {
    }
}

// A zero width means no padding: hex(11, 0, false) gives "b", hex(0xFE, 2, true) gives "FE"; the
// buffer holds any unsigned in hex.
std::string hex(unsigned value, int digits, bool upper) {
    char text[16] = {};
    int n = upper ? std::snprintf(text, sizeof text, "%0*X", digits, value)
                  : std::snprintf(text, sizeof text, "%0*x", digits, value);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// Sum modulo 256; a checksummed range is sound when this is 0.
uint8_t byte_sum(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

uint16_t le16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Little-endian: bytes 10 80 0E 00 give 0x000E8010.
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
    const uint32_t low = le16(bytes, at);
    const uint32_t high = le16(bytes, at + 2);
    return low | high << 16;
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

std::string as_text(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Read-only and close-on-exec. A FIFO, socket or folder planted under the name is refused
// instead of waited on or read.
int open_readonly(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    // O_NONBLOCK only got past a FIFO's open; clearing it with F_SETFL 0 makes later reads wait
    // normally.
    if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
        S_ISDIR(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bytes read from `offset` on until `out` is full, the end of the file or an error.
size_t read_at(int fd, std::span<uint8_t> out, uint64_t offset) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // An interrupted pread is retried; 0 (end of file) or any other error ends the loop with
        // what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

uint64_t page_size() {
    long size = ::sysconf(_SC_PAGESIZE);
    // 4096 stands in when sysconf gives no usable size.
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// A read-only mapping of part of the physical-memory device, unmapped when it goes away
// unless released. A regular file standing in for the device (a fixture image) is only mapped
// within its size: touching a mapped page past its end raises SIGBUS.
class Mapping {
public:
    Mapping(int fd, uint64_t offset, size_t length, int flags) {
        struct stat st {};
        if (length == 0 || ::fstat(fd, &st) != 0) return;
        // Devices get no upper bound; a regular file allows only the range inside its size.
        uint64_t end = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                           : std::numeric_limits<uint64_t>::max();
        // Written to avoid overflow: offset 0x1000 and length 0x800 pass on a 0x1800-byte file,
        // length 0x801 does not.
        if (offset > end || length > end - offset) return;
        void* base = ::mmap(nullptr, length, PROT_READ, flags, fd, static_cast<off_t>(offset));
        if (base == MAP_FAILED) return;
        base_ = base;
        length_ = length;
    }
    ~Mapping() { reset(); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    explicit operator bool() const { return base_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(base_), length_}; }
    // Hands the mapping to the caller, who must then munmap it with the length bytes().size()
    // gave.
    void* release() { return std::exchange(base_, nullptr); }
    void reset() {
        if (base_ != nullptr) ::munmap(base_, length_);
        base_ = nullptr;
    }

private:
    void* base_ = nullptr;
    size_t length_ = 0;
};

// Offset of "_SM_" at the window's start or any 8th byte after it, the four bytes inside.
std::optional<size_t> find_anchor(std::span<const uint8_t> window) {
    // Stops when fewer than four bytes remain, so the compare never reads past the window.
    for (size_t at = 0; at + 4 <= window.size(); at += 8)
        if (starts_with(window.subspan(at), "_SM_")) return at;
    return std::nullopt;
}

// The entry point (from its anchor to the end of what is readable) holds its fields and its
// length byte's checksum range, and that range sums to 0 (length 0: no checksum).
bool entry_point_sound(std::span<const uint8_t> entry_point) {
    // Shorter than kEntryPointFields means the table length and address cannot be read.
    if (entry_point.size() < kEntryPointFields) return false;
    size_t length = entry_point[5];
    return length == 0 ||
           (length <= entry_point.size() && byte_sum(entry_point.first(length)) == 0);
}

struct TableLocation {
    uint32_t address;
    uint16_t length;
};

// Finds the entry point in the legacy BIOS area of physical memory and reads where the table
// lies; the area's mapping is gone when this returns.
std::optional<TableLocation> locate_table(int fd, uint64_t page) {
    // mmap offsets must be page multiples, so the mapping starts lead bytes early; with 4096-byte
    // pages 0xF0000 is aligned and lead is 0.
    const uint64_t lead = kBiosAreaStart % page;
    Mapping window(fd, kBiosAreaStart - lead, lead + kBiosAreaLength, MAP_SHARED);
    if (!window) {
        debug("Unable to map requested Address range for EPS");
        return std::nullopt;
    }
    // area starts exactly at kBiosAreaStart again, past the lead bytes.
    auto area = window.bytes().subspan(lead);
    auto anchor = find_anchor(area);
    if (!anchor) {
        debug("No Entry Point Structure Found");
        return std::nullopt;
    }
    debug("Anchor String matched");
    auto entry_point = area.subspan(*anchor);
    if (!entry_point_sound(entry_point)) {
        debug("Checksum Failure");
        return std::nullopt;
    }
    // In a 2.x entry point the table's 32-bit physical address sits at 0x18 and its 16-bit length
    // at 0x16.
    return TableLocation{le32(entry_point, 0x18), le16(entry_point, 0x16)};
}

struct StructureRef {
    size_t offset;
    int type;
    // length is the header's length byte: the 4-byte header plus the formatted fields, strings not
    // included.
    size_t length;  // formatted length
};

// Offset just past the string area starting at `start` (its two NUL bytes included).
std::optional<size_t> string_area_end(std::span<const uint8_t> table, size_t start) {
    for (size_t i = start; i + 1 < table.size(); ++i)
        if (table[i] == 0 && table[i + 1] == 0) return i + 2;
    return std::nullopt;
}

// Visits the structures before the end-of-table one until `visit` returns true, and says
// whether it did. A structure whose header, formatted area or string area runs past the table
// ends the walk.
template <typename Visit>
bool walk_structures(std::span<const uint8_t> table, Visit&& visit) {
    size_t pos = 0;
    // Each pass needs the type and length bytes at pos and pos + 1.
    while (pos + 1 < table.size()) {
        StructureRef s{pos, table[pos], table[pos + 1]};
        // Type 127 is never passed to `visit`; a length below the header's size would leave pos
        // stuck or move it backwards.
        if (s.type == kEndOfTable || s.length < kHeaderLength || s.length > table.size() - pos)
            return false;
        if (visit(s)) return true;
        auto next = string_area_end(table, pos + s.length);
        if (!next) return false;
        pos = *next;
    }
    return false;
}

// String `number` (1 = first) of the string area at `area`; nullopt when the area has no such
// string or it is not terminated inside the table.
std::optional<std::string> string_at(std::span<const uint8_t> table, size_t area, int number) {
    // For area "Dell\0 1.2\0\0" and number 2: the first pass skips 5 bytes, the second returns
    // "1.2". An empty string is the area's terminator, so it means no such string.
    for (int n = 1; n <= number && area < table.size(); ++n) {
        auto rest = table.subspan(area);
        auto nul = std::find(rest.begin(), rest.end(), 0);
        if (nul == rest.begin() || nul == rest.end()) return std::nullopt;
        auto length = static_cast<size_t>(nul - rest.begin());
        if (n == number) return as_text(rest.first(length));
        area += length + 1;
    }
    return std::nullopt;
}

// Written so offset + length cannot overflow: offset 4 and length 2 fit a 6-byte area, length 3
// does not.
bool fits(std::span<const uint8_t> formatted, int offset, size_t length) {
    return offset >= 0 && static_cast<size_t>(offset) <= formatted.size() &&
           length <= formatted.size() - static_cast<size_t>(offset);
}

bool revision_bytes(std::span<const uint8_t> formatted, int offset, int length,
                    std::optional<std::string>& data) {
    debug("Vesk Revision Structure Found");
    if (length < 0 || !fits(formatted, offset, static_cast<size_t>(length))) return false;
    data = as_text(formatted.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
    // The raw bytes may hold NULs, so only the part before the first one is logged.
    debug("Requested Information found" + data->substr(0, data->find('\0')));
    return true;
}

}  // namespace

CSMBIOSInventory::CSMBIOSInventory() {
    // The log opens only when the marker file exists in the current working folder, which
    // PlatformIsFileExists prefixes.
    if (PlatformIsFileExists(kDebugLogMarkerName)) DebugLog::Instance().Open(kBaseUtilsLogName);
}

CSMBIOSInventory::~CSMBIOSInventory() {
    FreeRawBIOSTable();
    DebugLog::Instance().Close();
}

bool CSMBIOSInventory::Init() {
    return FetchRawBIOSTable();
}

bool CSMBIOSInventory::FetchRawBIOSTable() {
    debug("Entered FetchRawBIOSTable");
    bool fetched = FetchRawBIOSTableLinux();
    debug("Exiting FetchRawBIOSTable");
    return fetched;
}

bool CSMBIOSInventory::FetchRawBIOSTableLinux() {
    debug("Entered FetchRawBIOSTableLinux");
    // sysfs comes first because it needs no access to physical memory.
    if (FetchRawBIOSTableLinuxFromDMI()) return true;
    // Once physical memory opens, its answer is final: the ESXi device is for systems without it.
    kp::UniqueFd memory(open_readonly(kp::system_path(kPhysicalMemory)));
    if (memory.get() >= 0) return fetch_from_memory(memory.get());
    kp::UniqueFd esxi(open_readonly(kp::system_path(kEsxiDevice)));
    return esxi.get() >= 0 && fetch_from_esxi(esxi.get());
}

bool CSMBIOSInventory::FetchRawBIOSTableLinuxFromDMI() {
    debug("Entered FetchRawBIOSTableLinuxFromDMI");
    std::vector<uint8_t> buffer;
    // The second ReadFileToBuffer clears the buffer, so it then holds only the table file.
    if (!ReadFileToBuffer(kp::system_path(kSysfsEntryPoint), buffer) || !ValidateEntryPoint(buffer))
        return false;
    if (!ReadFileToBuffer(kp::system_path(kSysfsTable), buffer)) return false;
    adopt_owned(std::move(buffer));
    debug("Exiting FetchRawBIOSTableLinuxFromDMI");
    return true;
}

bool CSMBIOSInventory::ValidateEntryPoint(std::span<const uint8_t> entry_point) {
    // Checked before the size: an empty buffer sums to 0 and is then refused by the size test.
    if (byte_sum(entry_point) != 0) {
        debug("Entry point buffer checksum validation failed.");
        return false;
    }
    if (entry_point.size() < 4) return false;
    // A buffer not beginning with "_SM_" passes on the whole-buffer checksum alone.
    if (!starts_with(entry_point, "_SM_")) return true;
    // The intermediate entry point is checked within the 36 bytes a 2.x entry point can have.
    std::array<uint8_t, 36> copy{};
    // Missing bytes stay 0, so a 31-byte entry point gives a 16-byte intermediate range ending in
    // one 0 byte, which leaves its sum unchanged.
    std::copy_n(entry_point.begin(), std::min(entry_point.size(), copy.size()), copy.begin());
    return CheckIntermediateAnchor(std::span<const uint8_t>(copy).subspan(16));
}

bool CSMBIOSInventory::CheckIntermediateAnchor(std::span<const uint8_t> intermediate) {
    bool whole = intermediate.size() >= 16;
    bool anchored = whole && starts_with(intermediate, "_DMI_");
    if (!anchored) debug("Failed to find intermediate anchor string as _DMI_");
    // Both tests run even when the first fails, so each failure is logged.
    bool summed = whole && byte_sum(intermediate.first(16)) == 0;
    if (!summed) debug("Entry point buffer checksum validation failed.");
    return anchored && summed;
}

bool CSMBIOSInventory::fetch_from_memory(int fd) {
    debug("Found Linux System");
    const uint64_t page = page_size();
    auto location = locate_table(fd, page);
    if (!location) return false;
    // The table address is rounded down to a page as in locate_table: address 0xE8010 with
    // 4096-byte pages gives lead 0x10 and a map from 0xE8000.
    const uint64_t lead = location->address % page;
    Mapping table_map(fd, location->address - lead, lead + location->length, MAP_SHARED);
    if (!table_map) {
        debug("Unable to map requested Address range for SMBIOS Tables");
        return false;
    }
    // Drops any earlier table before taking the new mapping, so nothing is leaked.
    release_table();
    mapping_length_ = table_map.bytes().size();
    mapping_ = table_map.release();
    // table_ skips the lead bytes; mapping_ keeps the page-aligned base needed for munmap.
    table_ = static_cast<const uint8_t*>(mapping_) + lead;
    table_length_ = location->length;
    return true;
}

bool CSMBIOSInventory::fetch_from_esxi(int fd) {
    debug("Found ESXi System");
    std::array<uint8_t, kEsxiEntryPointLength> entry_point{};
    // Only reading nothing fails here; a short read leaves the rest 0 and is caught by the anchor
    // or checksum test.
    if (read_at(fd, entry_point, 0) == 0) {
        debug("Unable to read from table");
        return false;
    }
    if (!starts_with(entry_point, "_SM_")) {
        debug("Anchor String didn't match");
        return false;
    }
    debug("Anchor String matched");
    // On this device the table follows the entry point, so its length byte is also the offset.
    const size_t length = entry_point[5];
    // Example: length byte 0x1F checks all 31 bytes read and then reads the table from offset 31.
    if (length > entry_point.size() ||
        byte_sum(std::span<const uint8_t>(entry_point).first(length)) != 0) {
        debug("Checksum Failure");
        return false;
    }
    // Sized from the 16-bit table length at 0x16; a short read shrinks it to what arrived.
    std::vector<uint8_t> table_bytes(le16(entry_point, 0x16));
    size_t got = read_at(fd, table_bytes, length);
    if (got == 0) {
        debug("Unable to read from table");
        return false;
    }
    table_bytes.resize(got);
    adopt_owned(std::move(table_bytes));
    return true;
}

void CSMBIOSInventory::Terminate() {
    debug("CSMBIOSInventory::Terminate() - close baseutils.log");
    DebugLog::Instance().Close();
}

bool CSMBIOSInventory::FreeRawBIOSTable() {
    debug("Entered FreeRawBIOSTable");
    // Nothing held: true without touching anything.
    if (table_ == nullptr) return true;
    if (mapping_ != nullptr) debug("Cleaning up memory of Virtual Map Address by munmap.");
    release_table();
    debug("Exiting FreeRawBIOSTable");
    return true;
}

void CSMBIOSInventory::adopt_owned(std::vector<uint8_t> table_bytes) {
    release_table();
    owned_table_ = std::move(table_bytes);
    // An empty vector leaves table_ null, so the queries report the table as not initialised.
    table_ = owned_table_.empty() ? nullptr : owned_table_.data();
    table_length_ = static_cast<uint32_t>(owned_table_.size());
}

void CSMBIOSInventory::release_table() {
    // Swapping with an empty vector frees its storage, not just its contents.
    std::vector<uint8_t>().swap(owned_table_);
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_length_);
    mapping_ = nullptr;
    mapping_length_ = 0;
    table_ = nullptr;
    table_length_ = 0;
}

bool CSMBIOSInventory::getSMBIOSStruct(int& formatted_length, const uint8_t*& structure, int type,
                                       int instance) {
    debug("getSMBIOSStruct:Entered getSMBIOSStruct");
    debug("Searching for SMBIOS structure: " + hex(static_cast<unsigned>(type), 0, false));
    if (table_ == nullptr) {
        debug("getSMBIOSStruct: BIOS Tables not initialized.");
        return false;
    }
    int count = 0;
    // Counts matches of `type`, so instance 0 is the first such structure, 1 the second.
    bool found = walk_structures(table(), [&](const StructureRef& s) {
        if (s.type != type) return false;
        debug("getSMBIOSStruct:Requested structure found");
        if (count++ != instance) return false;
        debug("getSMBIOSStruct:Requested Instance number of the structure found");
        // The pointer lies inside the table and lives only as long as it does.
        structure = table_ + s.offset;
        formatted_length = static_cast<int>(s.length);
        return true;
    });
    debug("getSMBIOSStruct:Exiting getSMBIOSStruct");
    return found;
}

bool CSMBIOSInventory::getDataFromTable(int type, int offset, int length,
                                        std::optional<std::string>& data, int instance) {
    data.reset();
    debug("Entered getDataFromTable");
    int formatted_length = 0;
    const uint8_t* structure = nullptr;
    if (!getSMBIOSStruct(formatted_length, structure, type, instance)) {
        debug("Exiting getDataFromTable");
        return false;
    }
    const auto at = static_cast<size_t>(structure - table_);
    auto formatted = table().subspan(at, static_cast<size_t>(formatted_length));
    // The revision structure yields raw bytes; every other type yields a string.
    if (type == kVeskRevision) return revision_bytes(formatted, offset, length, data);
    int number = offset;
    // For OEM strings the offset is the string number itself, not a field position.
    if (type == kOemStrings) {
        debug("OEM Structure Found");
    } else {
        if (!fits(formatted, offset, 1)) return false;
        // Otherwise the field at `offset` holds the string number: type 0 with offset 5 reading 2
        // gives its second string.
        number = formatted[static_cast<size_t>(offset)];
    }
    // String number 0 means the field has no string: true with data left empty.
    if (number == 0) return true;
    auto text = string_at(table(), at + formatted.size(), number);
    if (!text) return false;
    debug("Requested Data Found: " + *text);
    data = std::move(text);
    return true;
}

std::string CSMBIOSInventory::get_text(const char* name, int type, int offset,
                                       const char* failure) {
    debug(std::string("Entered ") + name);
    std::optional<std::string> data;
    // Not found, and a string number of 0, both give an empty result.
    if (!getDataFromTable(type, offset, 0, data, 0) || !data) {
        debug(failure);
        return std::string();
    }
    debug(std::string("Exiting ") + name);
    return std::move(*data);
}

std::string CSMBIOSInventory::GetBiosVersion() {
    return get_text("GetBiosVersion", kBiosInformation, 5, "Unable to fetch BIOS Version");
}

std::string CSMBIOSInventory::GetVendorName() {
    return get_text("GetVendorName", kBiosInformation, 4, "Unable to fetch Vendor Name");
}

std::string CSMBIOSInventory::GetProductName() {
    return get_text("GetProductName", kSystemInformation, 5, "Unable to fetch Product Name");
}

std::string CSMBIOSInventory::GetManufacturerName() {
    return get_text("GetManufacturerName", kSystemInformation, 4,
                    "Unable to fetch Manufacturer Name");
}

std::string CSMBIOSInventory::GetSerialNumber() {
    return get_text("GetSerialNumber", kSystemInformation, 7, "Unable to fetch Serial Number");
}

std::string CSMBIOSInventory::GetOEMName() {
    return get_text("GetOEMName", kOemStrings, 1, "Unable to fetch OEM Name");
}

std::string CSMBIOSInventory::GetSystemID() {
    debug("Entered GetSystemID");
    // A non-matching OEM name, or none, gives an empty ID without reading the revision structure.
    if (!IsVeskSystem(GetOEMName())) {
        debug("Skipping SystemID on Non-Vesk System");
        return std::string();
    }
    std::optional<std::string> data;
    // Without the revision structure the ID is read from physical memory instead.
    if (!getDataFromTable(kVeskRevision, 6, 1, data, 0) || !data) {
        debug("Unable to fetch Data");
        return GetSystemIdFromMemory();
    }
    auto id = static_cast<uint8_t>((*data)[0]);
    // Any value but 0xFE is the ID itself: 0x3A gives "0x3A".
    if (id != 0xFE) {
        debug("Single Byte System ID on the system");
        return "0x" + hex(id, 2, true);
    }
    if (!getDataFromTable(kVeskRevision, 8, 2, data, 0) || !data) {
        debug("Unable to fetch Single Byte System ID");
        return std::string();
    }
    // The two bytes at field offset 8 are little-endian: 34 12 gives "0x1234".
    auto word = le16(std::span(reinterpret_cast<const uint8_t*>(data->data()), 2), 0);
    debug("Exiting GetSystemID");
    return "0x" + hex(word, 4, true);
}

// Unlike GetSystemID this uses lower-case hex: a byte 0x3A gives "0x3a".
std::string CSMBIOSInventory::GetSystemIdFromMemory() {
    std::array<uint8_t, 1> id{};
    if (!GetValueByOffset(kIdByteAddress, id)) {
        debug("GetSystemIdFromMemory(): GetValueByOffset Failed");
        return std::string();
    }
    // 0 and 0xFE both fall through to the two-byte value; a word of 0 gives an empty result.
    if (id[0] != 0 && id[0] != 0xFE) {
        std::string text = "0x" + hex(id[0], 2, false);
        debug("GetSystemIdFromMemory(): Found Single Byte system ID on the system: " + text);
        return text;
    }
    debug("Single byte System ID value is 0xFE. Checking two byte system ID on the system");
    std::array<uint8_t, 2> word{};
    if (GetValueByOffset(kIdWordAddress, word) && le16(word, 0) != 0) {
        std::string text = "0x" + hex(le16(word, 0), 4, false);
        debug("GetSystemIdFromMemory(): Found Two Byte system ID on the system: " + text);
        return text;
    }
    debug("GetSystemIdFromMemory(): Unable to get system ID from memory");
    return std::string();
}

bool CSMBIOSInventory::IsVeskSystem(const std::string& oem_name) {
    debug("Entered IsVeskSystem");
    return oem_name == "Vesk System";
}

bool CSMBIOSInventory::GetDataWithMatchingBDF(int type, int bus_offset, int devfn_offset,
                                              uint8_t bus, uint8_t devfn, int value_offset,
                                              uint16_t& value, int string_offset,
                                              std::optional<std::string>& text) {
    debug("Entered GetDataWithMatchingBDF");
    if (table_ == nullptr) {
        debug("BIOS Tables not initialized.");
        return false;
    }
    bool found = false;
    // The first structure of `type` whose bus and device-function bytes both match ends the walk.
    walk_structures(table(), [&](const StructureRef& s) {
        if (s.type != type) return false;
        debug("Systems Slots structure Found\n");
        auto formatted = table().subspan(s.offset, s.length);
        if (!fits(formatted, bus_offset, 1) || !fits(formatted, devfn_offset, 1) ||
            formatted[static_cast<size_t>(bus_offset)] != bus ||
            formatted[static_cast<size_t>(devfn_offset)] != devfn)
            return false;
        debug("bus device function matched.");
        // A matched structure too short for the value or string field ends the walk with false.
        if (!fits(formatted, value_offset, 2) || !fits(formatted, string_offset, 1)) return true;
        value = le16(formatted, static_cast<size_t>(value_offset));
        int number = formatted[static_cast<size_t>(string_offset)];
        // A string number of 0, or one not found, leaves text empty while value is still set.
        text = number == 0 ? std::nullopt : string_at(table(), s.offset + s.length, number);
        found = true;
        return true;
    });
    debug("Exiting GetDataWithMatchingBDF");
    return found;
}

int CSMBIOSInventory::GetDeviceCountMatchingStructNumber(int type) {
    debug("Started GetDeviceCountMatchingStructNumber() with structNumber : " +
          hex(static_cast<unsigned>(type), 0, false));
    if (table_ == nullptr) {
        debug("GetDeviceCountMatchingStructNumber(): BIOS Tables not initialized.");
        return 0;
    }
    int count = 0;
    walk_structures(table(), [&](const StructureRef& s) {
        if (s.type == type) {
            debug("GetDeviceCountMatchingStructNumber(): Requested structure found");
            ++count;
        }
        // Returning false keeps the walk going, so every structure before the end is counted.
        return false;
    });
    debug("GetDeviceCountMatchingStructNumber(): Exiting getSMBIOSStruct");
    return count;
}

bool CSMBIOSInventory::findToken(uint16_t token, const uint8_t*& entry) {
    debug("findToken:Entered findToken");
    debug("Searching for Token value: " + hex(token, 0, false));
    if (table_ == nullptr) {
        debug("findToken:BIOS Tables not initialized.");
        return false;
    }
    // Up to 16 token structures are searched, stopping at the first instance number not found.
    for (int instance = 0; instance < kTokenTableInstances; ++instance) {
        int formatted_length = 0;
        const uint8_t* structure = nullptr;
        if (!getSMBIOSStruct(formatted_length, structure, kTokenTable, instance)) break;
        debug("findToken:getSMBIOSStruct returned successfully.");
        std::span<const uint8_t> formatted(structure, static_cast<size_t>(formatted_length));
        for (size_t at = kTokenEntriesStart; at + kTokenEntryLength <= formatted.size();
             at += kTokenEntryLength) {
            uint16_t id = le16(formatted, at);
            // An id of 0xFFFF ends that structure's entries; the search moves on to the next
            // instance.
            if (id == 0xFFFF) break;
            if (id != token) continue;
            debug("findToken:Successfully got the token.");
            // The entry points into the table and is valid only while the table is held.
            entry = structure + at;
            debug("Exiting findToken");
            return true;
        }
    }
    debug("Exiting findToken");
    return false;
}

void CSMBIOSInventory::GetCMOSEqEFIVarData() {
    debug("Entering CSMBIOSInventory::GetCMOSEqEFIVarData()");
    const uint8_t* found = nullptr;
    if (findToken(kCmosEqEfiToken, found)) {
        std::span<const uint8_t> entry(found, kTokenEntryLength);
        debug("*((u16 *)pTokenAddr) value is - " + hex(le16(entry, 0), 0, false));
        // entry[3] masks the current flag and entry[4] adds bits: flag 0x0F, mask 0xF0 and value
        // 0x01 give 0x01.
        token_flag_ = static_cast<uint8_t>((token_flag_ & entry[3]) | entry[4]);
        debug("Flag value to set : " + hex(token_flag_, 0, false));
        debug("findToken:Successfully got the D4_54_04h offset value.");
    }
    debug("CSMBIOSInventory::GetCMOSEqEFIVarData()");
}

bool CSMBIOSInventory::getOEMStringsFromTable(std::vector<std::string>& strings, int instance) {
    debug("Entered getOEMStringsFromTable");
    int formatted_length = 0;
    const uint8_t* structure = nullptr;
    // The length must exceed 4 so the string count at offset 4 lies inside the formatted area.
    if (!getSMBIOSStruct(formatted_length, structure, kOemStrings, instance) ||
        formatted_length <= 4) {
        debug("Failed to get OEM Structure");
        return false;
    }
    debug("OEM Structure Found");
    const int total = structure[4];
    debug("Total number of OEM strings = " + std::to_string(total));
    const auto area =
        static_cast<size_t>(structure - table_) + static_cast<size_t>(formatted_length);
    for (int n = 1; n <= total; ++n) {
        auto text = string_at(table(), area, n);
        // Stops at the first missing string and still returns true with those gathered; strings
        // are appended, the vector is never cleared.
        if (!text) break;
        strings.push_back(std::move(*text));
    }
    debug("Exiting getOEMStringsFromTable");
    return true;
}

bool CSMBIOSInventory::getNVMERAIDMode() {
    debug("Entering CSMBIOSInventory::getNVMERAIDMode()");
    if (table_ == nullptr) {
        // Fetches only when no table is held; on failure the lookup below finds nothing and the
        // answer is false.
        bool fetched = FetchRawBIOSTable();
        debug(std::string("getNVMERAIDMode:: SMBIOSInventory init status = ") +
              (fetched ? "success" : "failure"));
    }
    std::vector<std::string> strings;
    bool raid = false;
    if (getOEMStringsFromTable(strings, 0)) {
        auto it = std::find_if(strings.begin(), strings.end(), [](const std::string& s) {
            // True when any OEM string contains the text "26[1]".
            return s.find("26[1]") != std::string::npos;
        });
        if (it != strings.end()) {
            debug("getNVMERAIDMode:: Found NVME RAID mode from SMBIOS " + *it);
            raid = true;
        }
    }
    debug("Leaving CSMBIOSInventory::getNVMERAIDMode()");
    return raid;
}

bool ReadFileToBuffer(const std::string& path, std::vector<uint8_t>& buffer) {
    buffer.clear();
    kp::UniqueFd file(open_readonly(path));
    if (file.get() < 0) return false;
    // Seeking to the end gives the size; the later reads use explicit offsets, so the file
    // position does not matter.
    off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size < 0 || size > kMaxFileSize) return false;
    std::vector<uint8_t> data(static_cast<size_t>(size));
    // A short read fails and leaves the buffer empty, as cleared at the start.
    if (read_at(file.get(), data, 0) != data.size()) return false;
    buffer = std::move(data);
    return true;
}

bool GetValueByOffset(uint64_t address, std::span<uint8_t> out) {
    debug("GetValueByOffset(): Inside GetValueByOffset");
    kp::UniqueFd memory(open_readonly(kp::system_path(kPhysicalMemory)));
    if (memory.get() < 0) return false;
    const uint64_t page = page_size();
    const uint64_t lead = address % page;
    // One page holding the address is mapped: 0xFE845 with 4096-byte pages gives lead 0x845 and a
    // map from 0xFE000.
    Mapping one_page(memory.get(), address - lead, page, MAP_PRIVATE);
    if (!one_page) {
        debug("GetValueByOffset(): Unable to map requested Address range");
        return false;
    }
    // The requested bytes must end inside that one page: lead 0x845 plus 2 bytes fits, lead 0xFFF
    // plus 2 does not.
    if (lead + out.size() > page) {
        debug("GetValueByOffset(): Invalid offset requested");
        return false;
    }
    std::copy_n(one_page.bytes().subspan(lead).begin(), out.size(), out.begin());
    debug("GetValueByOffset(): Exiting GetValueByOffset()");
    return true;
}
