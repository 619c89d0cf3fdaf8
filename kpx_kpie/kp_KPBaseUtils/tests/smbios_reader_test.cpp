/*
 * Drives CSMBIOSInventory against SMBIOS sources that the smbios fixture writes under a test root:
 * a sysfs entry point with its table, an image of physical memory with an anchor and a table at
 * chosen addresses, and an ESXi device file. The fetch tests fix which source wins. A valid sysfs
 * entry point is used, and a damaged or too short one falls back to memory. When memory opens but
 * holds no entry point, the ESXi device is not tried. Walk tests then check how structures,
 * instances and string numbers resolve, System ID tests cover the revision structure and the
 * memory byte or word, and the last tests query readers that skip Init.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SMBIOSInventory.h"
#include "smbios_fixture.h"

namespace kp::test {
namespace {

namespace sm = smbios;

// Three structures (BIOS, system, OEM strings) let each getter in fetch_product find its
// structure; only the product text tells one source from another.
sm::Table table_with_product(const std::string& product) {
    sm::Table t;
    t.add(sm::bios_information("Vesk Inc.", "2.19.1"))
        .add(sm::system_information("Vesk Inc.", product, "7XK2Q93"))
        .add(sm::oem_strings({"Vesk System"}));
    return t;
}

// What a fresh reader answers after its fetch. Every getter walks the table, so a read outside
// a damaged one shows up under AddressSanitizer.
struct Answers {
    bool fetched = false;
    std::string product;
};

// A new reader on each call, so nothing carries over between cases; the getters' joined results
// are thrown away and only make every walk run.
Answers fetch_product() {
    CSMBIOSInventory reader;
    Answers a;
    a.fetched = reader.Init();
    a.product = reader.GetProductName();
    (void)(reader.GetBiosVersion() + reader.GetVendorName() + reader.GetManufacturerName() +
           reader.GetSerialNumber() + reader.GetSystemID());
    return a;
}

using SmbiosFetch = SmbiosTest;

TEST_F(SmbiosFetch, SysfsEntryPointDecidesBetweenSysfsAndPhysicalMemory) {
    const std::string sysfs_table = table_with_product("From sysfs").bytes();
    // The sysfs entry points and the memory table share this byte count, so only each case's
    // damage flags make an entry point unusable.
    const auto length = static_cast<uint16_t>(sysfs_table.size());
    struct Case {
        const char* name;
        std::string entry_point;
        const char* product;
        std::vector<std::string> messages;  // each must be logged
    };
    const std::string failed_sum = "Entry point buffer checksum validation failed.";
    const std::string no_dmi = "Failed to find intermediate anchor string as _DMI_";
    const std::vector<Case> cases = {
        {"3.0 entry point", sm::entry_point_30(length, 0), "From sysfs", {}},
        {"2.1 entry point", sm::entry_point_21(length, 0, 4), "From sysfs", {}},
        {"_DMX_ and a bad intermediate sum",
         sm::entry_point_21(length, 0, 4,
                            {.intermediate_anchor = true, .intermediate_checksum = true}),
         "From memory",
         {no_dmi, failed_sum, "Found Linux System"}},
        {"bad 2.1 sum",
         sm::entry_point_21(length, 0, 4, {.checksum = true}),
         "From memory",
         {failed_sum}},
        {"bad 3.0 sum",
         sm::entry_point_30(length, 0, {.checksum = true}),
         "From memory",
         {failed_sum}},
        {"two bytes", std::string("\0\0", 2), "From memory", {}},
    };
    with_marker();
    auto memory = sm::dev_mem_of(table_with_product("From memory"));
    memory.anchor_address = 0xF0018;  // 8-aligned only: the scan steps by 8
    memory.table_address = 0xE8123;   // inside a page: the mapping starts at the page's start
    sm::write_dev_mem(root(), memory);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass replaces the sysfs files, while the memory image written before the loop
        // serves every case.
        sm::write_sysfs(root(), c.entry_point, sysfs_table);
        auto answers = fetch_product();
        EXPECT_TRUE(answers.fetched);
        EXPECT_EQ(answers.product, c.product);
        for (const auto& m : c.messages) EXPECT_TRUE(logged(m)) << m;
        // Only the sysfs-served cases check that the memory path stayed silent.
        if (c.product == std::string("From sysfs")) {
            EXPECT_FALSE(logged("Found Linux System"));
        }
    }
}

TEST_F(SmbiosFetch, PhysicalMemoryThatOpensEndsTheFetchWithoutTheEsxiDevice) {
    with_marker();
    auto image = sm::dev_mem_of(sm::sample_table());
    // Without an anchor the memory device still opens, so the fetch must end there even though a
    // valid ESXi device is written next.
    image.with_anchor = false;
    sm::write_dev_mem(root(), image);
    sm::write_esxi(root(), sm::sample_table());

    EXPECT_FALSE(fetch_product().fetched);
    EXPECT_TRUE(logged("No Entry Point Structure Found"));
    EXPECT_FALSE(logged("Found ESXi System"));
}

// A device whose entry point says it is 24 bytes long: the table follows it at byte 24, inside
// the 31 bytes the reader takes in first.
void write_esxi_with_short_entry_point(const std::string& root, const sm::Table& table) {
    // 0x18 is 24, below the 31 bytes of a full 2.1 entry point, so the table starts at byte 24 and
    // the reader must follow the length byte to find it.
    constexpr size_t kLength = 0x18;
    const std::string bytes = table.bytes();
    std::string device =
        sm::entry_point_21(static_cast<uint16_t>(bytes.size()), 0, table.count()).substr(0, kLength);
    // Byte 5 holds the entry point length and byte 4 its checksum; the checksum byte is zeroed
    // before summing so it does not count itself.
    device[5] = static_cast<char>(kLength);
    device[4] = 0;
    unsigned sum = 0;
    for (char c : device) sum += static_cast<unsigned char>(c);
    // Makes the 24 bytes sum to 0 mod 256: a sum of 0x3A gives 0xC6, and 0x3A + 0xC6 = 0x100; a
    // sum already ending in 0x00 gives 0x100, which the mask turns to 0.
    device[4] = static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
    std::filesystem::create_directories(root + "/dev/char/mem");
    // The file holds the shortened entry point followed directly by the table bytes.
    write_file(root + "/dev/char/mem/smbios", device + bytes);
}

// No memory image is written, so physical memory cannot open and the reader turns to the ESXi
// device.
TEST_F(SmbiosFetch, EsxiDeviceServesWhenPhysicalMemoryCannotOpen) {
    with_marker();
    // The table starts at the entry point's length byte, not at a fixed 31.
    for (uint8_t entry_length : {uint8_t{0x1F}, uint8_t{0x18}}) {
        SCOPED_TRACE(static_cast<int>(entry_length));
        if (entry_length == 0x1F) {
            sm::write_esxi(root(), sm::sample_table(), entry_length);
        } else {
            write_esxi_with_short_entry_point(root(), sm::sample_table());
        }

        CSMBIOSInventory reader;
        ASSERT_TRUE(reader.Init());
        EXPECT_EQ(reader.GetBiosVersion(), "2.19.1");
        EXPECT_EQ(reader.GetSerialNumber(), "7XK2Q93");
        // Upper case, the form a System ID read from a table structure takes in
        // FromRevisionStructureOrMemory.
        EXPECT_EQ(reader.GetSystemID(), "0x0A");
        EXPECT_TRUE(logged("Found ESXi System"));
    }
}

TEST(SmbiosBuilder, RefusesAnEsxiTableOffsetInsideTheEntryPoint) {
    TempDir root;
    // 0x1E is 30, inside the 31-byte entry point, so the builder throws before writing the file;
    // 0x1F, the byte right after it, is accepted.
    EXPECT_THROW(sm::write_esxi(root.str(), sm::sample_table(), 0x1E), std::invalid_argument);
    EXPECT_FALSE(file_exists(root / "dev/char/mem/smbios"));
    EXPECT_NO_THROW(sm::write_esxi(root.str(), sm::sample_table(), 0x1F));
}

TEST_F(SmbiosFetch, DamagedSourcesFailCleanly) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> write;
        bool fetched;
        const char* message;
    };
    // Cuts bytes from the end of one BIOS structure; cutting 2 removes the NUL ending the last
    // string and the NUL ending the string set.
    auto table_bytes_without = [](size_t cut) {
        std::string bios = sm::structure_bytes(sm::bios_information("Vesk Inc.", "2.19.1"), 0);
        return bios.substr(0, bios.size() - cut);
    };
    auto sysfs_raw = [](std::string bytes) {
        return [bytes](const std::string& r) {
            // The entry point claims exactly the bytes given and one structure, so only the
            // structure itself is damaged.
            sm::write_sysfs(r, sm::entry_point_21(static_cast<uint16_t>(bytes.size()), 0, 1),
                            bytes);
        };
    };
    // Starts from a memory image that would serve the product and applies one change to it.
    auto dev_mem = [](std::function<void(sm::DevMem&)> change) {
        return [change](const std::string& r) {
            auto image = sm::dev_mem_of(table_with_product("From memory"));
            change(image);
            sm::write_dev_mem(r, image);
        };
    };
    sm::Table past_end;  // the table ends inside the header of the system structure
    past_end.add(sm::bios_information("Vesk Inc.", "2.19.1"))
        .raw(std::string("\x01\xC8\x01\x00", 4))
        .without_end();
    sm::Table short_header;
    // A structure whose formatted length of 1 is shorter than a structure header, placed before a
    // valid system structure; the fetch succeeds but no product is read.
    short_header.add(sm::Structure{0, {}, {"x"}, uint8_t{1}})
        .add(sm::system_information("M", "P", "S"));
    const std::vector<Case> cases = {
        {"last string unterminated", sysfs_raw(table_bytes_without(2)), true, nullptr},
        {"formatted length past the end",
         [&](const std::string& r) { sm::write_sysfs(r, past_end); }, true, nullptr},
        {"formatted length below the header",
         [&](const std::string& r) { sm::write_sysfs(r, short_header); }, true, nullptr},
        {"ESXi entry point length 200",
         [](const std::string& r) { sm::write_esxi(r, table_with_product("From ESXi"), 200); },
         false, "Checksum Failure"},
        {"anchor at 0xFFFF8", dev_mem([](sm::DevMem& m) {
             // 0xFFFF8 is 8 bytes below 0x100000, so an entry point read from there runs past the
             // end of the window.
             m.anchor_address = 0xFFFF8;
             m.damage.length = 0;  // no checksum: only the window's end stops the reads
         }),
         false, "Checksum Failure"},
        {"memory file shorter than the BIOS area",
         dev_mem([](sm::DevMem& m) { m.file_size = 0xF8000; }), false,
         "Unable to map requested Address range for EPS"},
        {"table past the end of the memory file", dev_mem([](sm::DevMem& m) {
             // Only 16 bytes remain between 0xFFFF0 and the file's end at 0x100000, too few for
             // the table, so mapping the table fails although the entry point maps.
             m.table_address = 0xFFFF0;
             m.file_size = 0x100000;
         }),
         false, "Unable to map requested Address range for SMBIOS Tables"},
    };
    with_marker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root and platform, so no file from an earlier case is seen.
        TempDir case_root;
        FakePlatform platform(case_root.str());
        c.write(case_root.str());
        auto answers = fetch_product();
        EXPECT_EQ(answers.fetched, c.fetched);
        // Whether or not the fetch succeeded, no damaged source yields a product.
        EXPECT_EQ(answers.product, "");
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
}

using SmbiosWalk = SmbiosTest;

TEST_F(SmbiosWalk, EndOfTableFirstAnswersNothing) {
    sm::Table t;
    // The end-of-table structure comes first, so the walk stops before the system structure behind
    // it.
    t.add(sm::end_of_table()).add(sm::system_information("Vesk Inc.", "P", "S"));
    sm::write_sysfs(root(), t);

    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Init());
    int length = 0;
    const uint8_t* structure = nullptr;
    // Even the end-of-table type itself is not returned.
    EXPECT_FALSE(reader.getSMBIOSStruct(length, structure, 127));
    EXPECT_FALSE(reader.getSMBIOSStruct(length, structure, 1));
    EXPECT_EQ(reader.GetManufacturerName() + reader.GetBiosVersion() + reader.GetOEMName(), "");
}

TEST_F(SmbiosWalk, InstanceCountsStructuresNotStrings) {
    sm::Table t;
    t.add(sm::oem_strings({"first", "first two"}))
        .add(sm::vesk_revision(0x0A))  // no strings: two NUL bytes straight after it
        .add(sm::oem_strings({"second"}));
    sm::write_sysfs(root(), t);

    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Init());
    std::optional<std::string> data;
    // The last argument is a zero-based instance among type-11 structures: 1 picks the second OEM
    // strings structure, although the first holds two strings.
    ASSERT_TRUE(reader.getDataFromTable(11, 1, 0, data, 1));
    EXPECT_EQ(data, "second");
    std::vector<std::string> strings;
    ASSERT_TRUE(reader.getOEMStringsFromTable(strings, 0));
    EXPECT_EQ(strings, (std::vector<std::string>{"first", "first two"}));
    // Only two type-11 structures exist, so instance 2 fails.
    EXPECT_FALSE(reader.getDataFromTable(11, 1, 0, data, 2));
}

TEST_F(SmbiosWalk, MissingStringsGiveEmptyTexts) {
    auto system = sm::system_information("Vesk Inc.", "", "S");
    system.formatted[3] = 9;  // serial number: string 9 of 2
    sm::Table t;
    t.add(system);
    sm::write_sysfs(root(), t);
    with_marker();

    CSMBIOSInventory reader;
    ASSERT_TRUE(reader.Init());
    // Each missing string gives an empty text and its own log line, while the manufacturer string
    // in the same structure still reads.
    EXPECT_EQ(reader.GetProductName(), "");
    EXPECT_EQ(reader.GetSerialNumber(), "");
    EXPECT_EQ(reader.GetManufacturerName(), "Vesk Inc.");
    EXPECT_TRUE(logged("Unable to fetch Product Name"));
    EXPECT_TRUE(logged("Unable to fetch Serial Number"));
}

using SmbiosSystemId = SmbiosTest;

TEST_F(SmbiosSystemId, FromRevisionStructureOrMemory) {
    struct Case {
        const char* name;
        std::vector<sm::Structure> structures;
        std::optional<uint8_t> memory_byte;
        std::optional<uint16_t> memory_word;
        std::optional<uint64_t> memory_size;
        const char* expected;
    };
    // The OEM text must match exactly for the revision structure to count; the last two cases vary
    // only this text and expect nothing.
    auto vesk = sm::oem_strings({"Vesk System"});
    const std::vector<Case> cases = {
        {"single byte", {vesk, sm::vesk_revision(0x0A)}, {}, {}, {}, "0x0A"},
        {"two bytes", {vesk, sm::vesk_revision(0xFE, 0x1234)}, {}, {}, {}, "0x1234"},
        {"two bytes cut off", {vesk, sm::vesk_revision(0xFE, 0x1234, 7)}, 0x0B, {}, {}, ""},
        {"memory byte", {vesk}, 0x0A, 0x0A1B, {}, "0x0a"},
        {"memory word", {vesk}, 0x00, 0x0A1B, {}, "0x0a1b"},
        {"memory word after 0xFE", {vesk}, 0xFE, 0x00C4, {}, "0x00c4"},
        {"memory word zero", {vesk}, 0xFE, 0x0000, {}, ""},
        {"memory file ends before the page", {vesk}, 0x0A, {}, 0xFE000, ""},
        {"no memory", {vesk}, {}, {}, {}, ""},
        {"OEM name with a trailing blank",
         {sm::oem_strings({"Vesk System "}), sm::vesk_revision(1)},
         {},
         {},
         {},
         ""},
        {"OEM name in other case",
         {sm::oem_strings({"VESK SYSTEM"}), sm::vesk_revision(1)},
         {},
         {},
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_root;
        FakePlatform platform(case_root.str());
        sm::Table t;
        for (const auto& s : c.structures) t.add(s);
        sm::write_sysfs(case_root.str(), t);
        // A memory image is written only when a byte or a file size is given; no case sets a word
        // without a byte.
        if (c.memory_byte || c.memory_size) {
            sm::DevMem memory;
            // The image carries no anchor, so the table is still the sysfs one and memory serves
            // only the ID.
            memory.with_anchor = false;
            memory.id_byte = c.memory_byte;
            memory.id_word = c.memory_word;
            memory.file_size = c.memory_size;
            sm::write_dev_mem(case_root.str(), memory);
        }
        CSMBIOSInventory reader;
        ASSERT_TRUE(reader.Init());
        EXPECT_EQ(reader.GetSystemID(), c.expected);
    }
}

TEST_F(SmbiosSystemId, MemoryReadAcrossPageEndIsRefused) {
    sm::DevMem memory;
    memory.with_anchor = false;
    sm::write_dev_mem(root(), memory);
    std::array<uint8_t, 2> value{};
    // The page ends at 0xFEFFF: a two-byte read at 0xFEFFE stays inside it, while one at 0xFEFFF
    // would take its second byte from 0xFF000, on the next page.
    EXPECT_TRUE(GetValueByOffset(0xFEFFE, value));
    EXPECT_FALSE(GetValueByOffset(0xFEFFF, value));
}

using SmbiosUnusedQueries = SmbiosTest;

TEST_F(SmbiosUnusedQueries, TokenTablesSlotsAndRaidMode) {
    auto token_table = [](std::vector<std::string> entries) {
        std::string formatted(8, '\0');
        for (const auto& e : entries) formatted += e;
        return sm::Structure{212, formatted, {}, {}};
    };
    auto slot = [](const std::string& name, uint8_t bus, uint8_t devfn, uint16_t segment) {
        // A slot's formatted area runs from structure offset 4 to 0x10, 13 bytes, so offset N
        // lands at index N - 4; segment 2 goes in low byte first, 0x02 at 0x0D and 0x00 at 0x0E.
        std::string formatted(0x11 - 4, '\0');
        // Offset 4 names string 1, the slot name passed with the structure.
        formatted[0] = 1;
        formatted[0x0D - 4] = static_cast<char>(segment & 0xFF);
        formatted[0x0E - 4] = static_cast<char>(segment >> 8);
        formatted[0x0F - 4] = static_cast<char>(bus);
        formatted[0x10 - 4] = static_cast<char>(devfn);
        return sm::Structure{9, formatted, {name}, {}};
    };
    sm::Table t = sm::sample_table();
    t.add(token_table({std::string("\x10\x00\x00\x00\x00", 5),
                       std::string("\xFF\xFF\x00\x00\x00", 5),
                       std::string("\x5C\x00\x00\xFF\x07", 5)}))
        .add(token_table({std::string("\x5C\x00\x00\xF0\x01", 5)}))
        .add(slot("SLOT1", 0x3B, 0x00, 1))
        .add(slot("SLOT2", 0x5E, 0x08, 2));
    sm::write_sysfs(root(), t);

    CSMBIOSInventory reader;
    EXPECT_TRUE(reader.getNVMERAIDMode());  // fetches the table itself
    const uint8_t* entry = nullptr;
    EXPECT_FALSE(reader.findToken(0x77, entry));
    reader.GetCMOSEqEFIVarData();  // the entry after the 0xFFFF end is not seen
    EXPECT_EQ(reader.token_flag(), 0x01);

    uint16_t segment = 0;
    std::optional<std::string> name;
    // The offsets passed are the ones slot fills: bus at 0x0F, devfn at 0x10, segment at 0x0D and
    // the name's string number at 4; SLOT2 is the slot with bus 0x5E and devfn 0x08.
    ASSERT_TRUE(reader.GetDataWithMatchingBDF(9, 0x0F, 0x10, 0x5E, 0x08, 0x0D, segment, 4, name));
    EXPECT_EQ(segment, 2);
    EXPECT_EQ(name, "SLOT2");
    // The same bus with devfn 0x09 matches no slot, so the call fails.
    EXPECT_FALSE(reader.GetDataWithMatchingBDF(9, 0x0F, 0x10, 0x5E, 0x09, 0x0D, segment, 4, name));
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(9), 2);
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(212), 2);
}

TEST_F(SmbiosUnusedQueries, WithoutTableEverythingFails) {
    CSMBIOSInventory reader;  // nothing fetched
    const uint8_t* entry = nullptr;
    uint16_t value = 0;
    std::optional<std::string> text;
    std::vector<std::string> strings;
    EXPECT_FALSE(reader.findToken(0x5C, entry));
    EXPECT_FALSE(reader.GetDataWithMatchingBDF(9, 0x0F, 0x10, 0, 0, 0x0D, value, 4, text));
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(9), 0);
    EXPECT_FALSE(reader.getOEMStringsFromTable(strings, 0));
    // A getter on an unfetched reader gives an empty text.
    EXPECT_EQ(reader.GetBiosVersion(), "");
}

}  // namespace
}  // namespace kp::test
