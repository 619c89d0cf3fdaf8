/*
 * Picks the USB link's host interface name once, at construction, from whether the kernel is ESXi,
 * and hands out copies of it.
 */
#include "KPXInterfaceNameFactory.h"

#include "RedfishCommon.h"
#include "RedfishUtils.h"

KPXInterfaceNameFactory::KPXInterfaceNameFactory() : m_name("trovik") {
    if (IsVMkernel()) {
        KPX_DEBUG_LOG("Found ESXi Kernel");
        m_name = "vmk1";
    }
    KPX_DEBUG_LOG("Interface name assigned as %s", m_name.c_str());
}

KPXInterfaceNameFactory::~KPXInterfaceNameFactory() = default;

int KPXInterfaceNameFactory::getUsbnicInterfaceName(std::string& name) const {
    name = m_name;
    return 0;
}
