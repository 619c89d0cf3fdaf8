// Feeds the table reader from the sysfs files and from the ESXi device, then asks every
// question it answers. Input: a flag byte, the entry point's length N, N entry-point bytes,
// then the table. Flag bit 0 (bit 1) replaces the sysfs (ESXi) entry point by a sound one for
// the table, so most inputs reach the structure walk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GetSMBIOSInformation.h"
#include "SMBIOSInventory.h"
#include "fake_platform.h"
#include "files.h"
#include "smbios_builder.h"
#include "temp_dir.h"

namespace {

namespace sm = kp::test::smbios;

struct Input {
    uint8_t flags = 0;
    std::string_view entry_point;
    std::string_view table;
};

Input split(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Input in;
    if (bytes.size() < 2) return in;
    in.flags = static_cast<uint8_t>(bytes[0]);
    size_t length = std::min<size_t>(static_cast<uint8_t>(bytes[1]), bytes.size() - 2);
    in.entry_point = bytes.substr(2, length);
    in.table = bytes.substr(2 + length);
    return in;
}

std::string sound_entry_point(std::string_view table, uint32_t address) {
    return sm::entry_point_21(static_cast<uint16_t>(table.size()), address, 8);
}

void ask_everything() {
    CSMBIOSInventory reader;
    reader.Init();
    std::string all = reader.GetBiosVersion() + reader.GetVendorName() + reader.GetProductName() +
                      reader.GetManufacturerName() + reader.GetSerialNumber() +
                      reader.GetOEMName() + reader.GetSystemID();
    std::vector<std::string> strings;
    reader.getOEMStringsFromTable(strings, 1);
    reader.getNVMERAIDMode();
    reader.GetCMOSEqEFIVarData();
    reader.GetDeviceCountMatchingStructNumber(9);
    uint16_t value = 0;
    std::optional<std::string> text;
    reader.GetDataWithMatchingBDF(9, 0x0F, 0x10, 0, 0, 0x0D, value, 4, text);
    std::optional<std::string> raw;
    reader.getDataFromTable(208, 4, 6, raw, 0);
}

struct World {
    kp::test::TempDir root;
    kp::test::TempDir work;
    kp::test::FakePlatform platform{root.str()};
    World() { std::filesystem::create_directories(root.path() / "dev/char/mem"); }
};

std::string esxi_device(const Input& in) {
    std::string device((in.flags & 2) != 0 ? sound_entry_point(in.table, 0)
                                           : std::string(in.entry_point));
    size_t offset = device.size() > 5 ? static_cast<uint8_t>(device[5]) : 0;
    device.resize(std::max(device.size(), offset), '\0');
    return device.replace(offset, std::string::npos, in.table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    kp::test::ScopedChdir in_work(world.work.path());  // where the inventory file goes
    const std::string root = world.root.str();
    const std::string esxi = root + "/dev/char/mem/smbios";
    Input in = split(data, size);

    ::unlink(esxi.c_str());
    sm::write_sysfs(
        root, (in.flags & 1) != 0 ? sound_entry_point(in.table, 0) : std::string(in.entry_point),
        in.table);
    ask_everything();
    getsmbiosinventory();
    std::free(getmanufacturername());

    ::unlink((root + "/sys/firmware/dmi/tables/smbios_entry_point").c_str());
    kp::test::write_file(esxi, esxi_device(in));
    ask_everything();
    return 0;
}
