// One installed component as the BMC reports it: names, version, the maker's component id and
// type, the kind of device and its PCI identifiers.
#pragma once

#include <cstdint>
#include <string>

struct DevicePCIIds {
    std::string deviceId;
    std::string subDeviceId;
    std::string vendorId;
    std::string subVendorId;

    bool operator==(const DevicePCIIds&) const = default;
};

// Device kinds.
enum DeviceKind : int32_t {
    DEVICE_KIND_NONE = 0,
    DEVICE_KIND_PCI = 1,           // a PCI device id is known
    DEVICE_KIND_COMPONENT_ID = 2,  // known by the maker's component id
};

// The values of one device, as the parsers gather them.
struct DeviceRecord {
    std::string name;
    std::string elementName;
    std::string version;
    std::string componentId;
    std::string componentType;
    int32_t deviceKind = DEVICE_KIND_NONE;
    DevicePCIIds pciIds;

    // 2 with a component id, 1 with a device id (whether or not there is a component id), else 0.
    static int32_t KindOf(const std::string& componentId, const std::string& deviceId);
};

class IKPXDeviceInfo {
public:
    virtual ~IKPXDeviceInfo() = default;
    virtual std::string getName() = 0;
    virtual std::string getElementName() = 0;
    virtual std::string getVersion() = 0;
    virtual std::string getComponentID() = 0;
    virtual std::string getComponentType() = 0;
    virtual int32_t getDeviceKind() = 0;
    virtual DevicePCIIds getPCIIds() = 0;

protected:
    IKPXDeviceInfo() = default;
    IKPXDeviceInfo(const IKPXDeviceInfo&) = default;
    IKPXDeviceInfo& operator=(const IKPXDeviceInfo&) = default;
};

// Set when made, never changed.
class KPXImplDeviceInfo : public IKPXDeviceInfo {
public:
    explicit KPXImplDeviceInfo(DeviceRecord record) : m_record(std::move(record)) {}

    std::string getName() override { return m_record.name; }
    std::string getElementName() override { return m_record.elementName; }
    std::string getVersion() override { return m_record.version; }
    std::string getComponentID() override { return m_record.componentId; }
    std::string getComponentType() override { return m_record.componentType; }
    int32_t getDeviceKind() override { return m_record.deviceKind; }
    DevicePCIIds getPCIIds() override { return m_record.pciIds; }

    const DeviceRecord& record() const { return m_record; }

private:
    DeviceRecord m_record;
};
