/*
 * Holds an inventory result's devices as owned pointers: appendDevices takes over ready-made ones,
 * addDevice copies another device's values, and getDevices lends out non-owning pointers.
 */
#include "KPXImplRedfishInventoryResult.h"

#include <new>

// A device id outranks a component id: both set gives DEVICE_KIND_PCI, only a component id gives
// DEVICE_KIND_COMPONENT_ID, neither gives DEVICE_KIND_NONE.
int32_t DeviceRecord::KindOf(const std::string& componentId, const std::string& deviceId) {
    int32_t kind = DEVICE_KIND_NONE;
    if (!componentId.empty()) kind = DEVICE_KIND_COMPONENT_ID;
    if (!deviceId.empty()) kind = DEVICE_KIND_PCI;
    return kind;
}

std::vector<IKPXDeviceInfo*> KPXImplRedfishInventoryResult::getDevices() {
    std::vector<IKPXDeviceInfo*> out;
    out.reserve(m_devices.size());
    for (const auto& device : m_devices) out.push_back(device.get());
    return out;
}

void KPXImplRedfishInventoryResult::appendDevices(DeviceList devices) {
    for (auto& device : devices) {
        // Null entries are dropped, so getDevices never hands out a null pointer.
        if (device) m_devices.push_back(std::move(device));
    }
}

void KPXImplRedfishInventoryResult::addDevice(IKPXDeviceInfo& device) {
    DeviceRecord record;
    record.name = device.getName();
    record.elementName = device.getElementName();
    record.version = device.getVersion();
    record.componentId = device.getComponentID();
    record.componentType = device.getComponentType();
    record.deviceKind = device.getDeviceKind();
    record.pciIds = device.getPCIIds();
    std::unique_ptr<KPXImplDeviceInfo> copy(new (std::nothrow)
                                                KPXImplDeviceInfo(std::move(record)));
    // When the allocation fails, the device is left out with no report to the caller.
    if (copy) m_devices.push_back(std::move(copy));
}
