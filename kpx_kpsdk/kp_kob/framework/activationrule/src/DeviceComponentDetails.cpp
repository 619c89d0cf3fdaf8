/*
 * Renders one device record as a single line of text for the engine's descriptions.
 */
#include "DeviceComponentDetails.h"

std::string DescribeDevice(const DeviceComponentDetails& device) {
    std::string text;
    if (device.isPCIDevice) {
        text = "PCI Device Details: ";
        // Each identity ends in "; ", so two identities give "...; ...; , ComponentType: ...".
        for (const PCIInfoDetails& pci : device.pciInfoList) {
            text += "VendorID: " + pci.vendorID + ", SubVendorID: " + pci.subVendorID +
                    ", DeviceID: " + pci.deviceID + ", SubDeviceID: " + pci.subDeviceID + "; ";
        }
    } else {
        text = "Non-PCI Device Details: ComponentID: " + device.componentID;
    }
    return text + ", ComponentType: " + device.componentType + ", Version: " + device.version;
}
