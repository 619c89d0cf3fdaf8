// The container in which a software-inventory listing hands the installed components to its
// caller. The result owns its devices; they die with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KPXImplDeviceInfo.h"

class IKPXRedfishInventoryResult {
public:
    virtual ~IKPXRedfishInventoryResult() = default;
    // A copy of the list, in order. The devices stay the result's: valid until it is deleted.
    virtual std::vector<IKPXDeviceInfo*> getDevices() = 0;

protected:
    IKPXRedfishInventoryResult() = default;
    IKPXRedfishInventoryResult(const IKPXRedfishInventoryResult&) = default;
    IKPXRedfishInventoryResult& operator=(const IKPXRedfishInventoryResult&) = default;
};

using DeviceList = std::vector<std::unique_ptr<KPXImplDeviceInfo>>;

class KPXImplRedfishInventoryResult : public IKPXRedfishInventoryResult {
public:
    KPXImplRedfishInventoryResult() = default;

    std::vector<IKPXDeviceInfo*> getDevices() override;
    // Takes the devices over, in their order, after those already held.
    void appendDevices(DeviceList devices);
    // Appends an independent copy of the device's values; the device stays the caller's.
    void addDevice(IKPXDeviceInfo& device);
    void setResultText(std::string text) { m_resultText = std::move(text); }
    std::string getResultText() const { return m_resultText; }

private:
    std::string m_resultText;
    DeviceList m_devices;
};
