// The name of the USB link's host interface: "trovik", or "vmk1" on ESXi.
#pragma once

#include <string>

class KPXInterfaceNameFactory {
public:
    KPXInterfaceNameFactory();
    ~KPXInterfaceNameFactory();
    KPXInterfaceNameFactory(const KPXInterfaceNameFactory&) = delete;
    KPXInterfaceNameFactory& operator=(const KPXInterfaceNameFactory&) = delete;

    // Copies the name; 0.
    int getUsbnicInterfaceName(std::string& name) const;

private:
    std::string m_name;
};
