// Reader of the machine's SMBIOS structure table: fetched from sysfs, from physical memory
// ("/dev/mem") or from the ESXi device, then walked in place to answer questions about the
// system. Every step writes a line to the shared debug log, which the reader opens on
// "baseutils.log" when the marker file is in the current folder. Nothing here throws for a
// missing or damaged table: answers are false or an empty text. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CSMBIOSInventory {
public:
    CSMBIOSInventory();
    // Releases the table and closes the shared debug log, also when another component opened it.
    virtual ~CSMBIOSInventory();
    CSMBIOSInventory(const CSMBIOSInventory&) = delete;
    CSMBIOSInventory& operator=(const CSMBIOSInventory&) = delete;

    // Fetches the table; called once per object.
    bool Init();
    bool FetchRawBIOSTable();
    // sysfs first; then "/dev/mem", or the ESXi device only when "/dev/mem" cannot be opened.
    bool FetchRawBIOSTableLinux();
    bool FetchRawBIOSTableLinuxFromDMI();
    bool ValidateEntryPoint(std::span<const uint8_t> entry_point);
    // "_DMI_" and a zero sum over the 16 bytes of the intermediate entry point.
    bool CheckIntermediateAnchor(std::span<const uint8_t> intermediate);
    void Terminate();
    bool FreeRawBIOSTable();

    // Instance `instance` (0 = first) of structure `type`: its start and formatted length.
    bool getSMBIOSStruct(int& formatted_length, const uint8_t*& structure, int type,
                         int instance = 0);
    // Type 208: the `length` bytes at `offset`. Any other type: the string whose number is the
    // byte at `offset` (type 11: whose number is `offset`). True with no data for string number 0.
    bool getDataFromTable(int type, int offset, int length, std::optional<std::string>& data,
                          int instance = 0);

    std::string GetBiosVersion();
    std::string GetVendorName();
    std::string GetProductName();
    std::string GetManufacturerName();
    std::string GetSerialNumber();
    std::string GetOEMName();
    // "0x" and upper-case hex from type 208 on the maker's systems, else from memory (lower case).
    std::string GetSystemID();
    std::string GetSystemIdFromMemory();

    bool IsVeskSystem(const std::string& oem_name);
    // First structure of `type` whose bytes at `bus_offset` and `devfn_offset` are `bus` and
    // `devfn`: the 16-bit value at `value_offset` and the string numbered at `string_offset`.
    bool GetDataWithMatchingBDF(int type, int bus_offset, int devfn_offset, uint8_t bus,
                                uint8_t devfn, int value_offset, uint16_t& value, int string_offset,
                                std::optional<std::string>& text);
    int GetDeviceCountMatchingStructNumber(int type);
    // The five-byte entry of `token` in the token tables (type 212, instances 0 to 15).
    bool findToken(uint16_t token, const uint8_t*& entry);
    void GetCMOSEqEFIVarData();
    bool getOEMStringsFromTable(std::vector<std::string>& strings, int instance = 0);
    bool getNVMERAIDMode();

    uint8_t token_flag() const { return token_flag_; }

private:
    std::span<const uint8_t> table() const { return {table_, table_length_}; }
    void adopt_owned(std::vector<uint8_t> table);
    void release_table();
    bool fetch_from_memory(int fd);
    bool fetch_from_esxi(int fd);
    std::string get_text(const char* name, int type, int offset, const char* failure);

    uint8_t token_flag_ = 0;
    const uint8_t* table_ = nullptr;
    uint32_t table_length_ = 0;
    std::vector<uint8_t> owned_table_;  // the table of the sysfs and ESXi routes
    void* mapping_ = nullptr;           // the "/dev/mem" mapping holding the table
    size_t mapping_length_ = 0;
};

// The whole file into `buffer`; false unless every byte of it was read.
bool ReadFileToBuffer(const std::string& path, std::vector<uint8_t>& buffer);
// out.size() bytes of physical memory at `address`, read through one page of "/dev/mem".
bool GetValueByOffset(uint64_t address, std::span<uint8_t> out);
