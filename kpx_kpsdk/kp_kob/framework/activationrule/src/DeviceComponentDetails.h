// One device of validation.xml as the activation rules test it, and one PCI identity. Texts
// are kept exactly as the document has them (case and any "0x" included); records copy deeply.
#pragma once

#include <string>
#include <vector>

struct PCIInfoDetails {
    std::string vendorID;
    std::string subVendorID;
    std::string deviceID;
    std::string subDeviceID;
    std::string enumValue;  // carried, never compared

    bool operator==(const PCIInfoDetails&) const = default;
};

struct DeviceComponentDetails {
    std::string componentID;     // non-PCI devices
    std::string componentType;
    std::string version;         // installed
    std::string packageVersion;  // brought by the package; "" when the document has none
    std::vector<PCIInfoDetails> pciInfoList;
    bool isPCIDevice = false;

    bool operator==(const DeviceComponentDetails&) const = default;
};

// The engine's input data set: the devices in document order.
using DeviceComponentList = std::vector<DeviceComponentDetails>;

// "PCI Device Details: VendorID: ..." or "Non-PCI Device Details: ComponentID: ...".
std::string DescribeDevice(const DeviceComponentDetails& device);
