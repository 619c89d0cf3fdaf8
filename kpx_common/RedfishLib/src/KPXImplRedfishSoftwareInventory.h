// The firmware and software components the BMC reports as installed. The BMC's kind and the
// server generation, asked at the start of every listing, choose the form the BMC uses: member
// resources with the maker's OEM section (a Trovik up to the 16th generation), one OEM
// collection (a 17th-generation Trovik), or member resources with an instance type (the YMB).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KPXImplRedfishInventoryResult.h"
#include "RedfishCommon.h"

class IKPXRedfishSoftwareInventory {
public:
    virtual ~IKPXRedfishSoftwareInventory() = default;
    // On 0 with a listing, `result` holds a new result the caller deletes. It is set to null
    // only once the listing begins: callers pass it null.
    virtual int getSoftwareInventory(IKPXRedfishInventoryResult** result) = 0;
    // Always 0xE000.
    virtual int notImplemented() = 0;

protected:
    IKPXRedfishSoftwareInventory() = default;
    IKPXRedfishSoftwareInventory(const IKPXRedfishSoftwareInventory&) = default;
    IKPXRedfishSoftwareInventory& operator=(const IKPXRedfishSoftwareInventory&) = default;
};

using AddressList = std::vector<std::string>;

// Component id to component type, process-wide; every inventory object adds "159" -> "BIOS".
std::map<std::string, std::string>& ComponentTypeMap();

class KPXImplRedfishSoftwareInventory : public IKPXRedfishSoftwareInventory {
public:
    // Copies the record (the wait settings stay the caller's) and the collection's address.
    KPXImplRedfishSoftwareInventory(const RedfishConnectionInfo& connection,
                                    std::string inventoryAddress);
    ~KPXImplRedfishSoftwareInventory() override;

    int getSoftwareInventory(IKPXRedfishInventoryResult** result) override;
    int notImplemented() override;

    // The addresses to read; no list for a BMC kind other than 1 or 2.
    int getDeviceInventoryURLList(std::optional<AddressList>& list);
    // One member; `device` stays null when the member yields none.
    int getDeviceInfo(const std::string& address, std::unique_ptr<KPXImplDeviceInfo>& device);
    DeviceList getDeviceInfoList(const AddressList& list);
    // The 17th-generation Trovik's collection, one GET per address.
    DeviceList parseOemSoftwareInventory(const AddressList& list);

    // Readers of the BMC's answers; null or empty for anything they cannot use.
    static std::unique_ptr<KPXImplDeviceInfo> parseDeviceInfoOem(const std::string& json);
    static std::unique_ptr<KPXImplDeviceInfo> parseDeviceInfoByName(const std::string& json);
    static std::unique_ptr<KPXImplDeviceInfo> parseDeviceInfoByInstanceType(
        const std::string& json);
    static AddressList listMemberAddresses(const std::string& json);
    static AddressList listInstalledMemberAddresses(const std::string& json);
    // The installed members of one collection answer, appended to `devices`.
    static void parseOemCollection(const std::string& json, DeviceList& devices);

    int bmcType() const { return m_bmcType; }
    int generation() const { return m_generation; }

private:
    int queryBMCTypeAndGeneration();
    int waitForTrovik();
    std::unique_ptr<KPXImplDeviceInfo> parseMember(const std::string& json) const;

    std::string m_inventoryURL;
    RedfishConnectionInfo m_connection;
    int32_t m_bmcType = 1;
    int32_t m_generation = 0;
};
