// The ESXi road of the USB link: switch the BMC's USB NIC on over IPMI, then let the host daemon
// configure the host side through its request file.
#include "KPXESXiVirtualSwitchManager.h"
#include "KPXImplUsbnicInterface.h"
#include "KPXInterfaceNameFactory.h"
#include "RedfishCommon.h"
#include "RedfishUtils.h"

namespace {
constexpr int kEnableAttempts = 3;
}  // namespace

// When the NIC is off, the IPMI path both switches it on and runs the daemon. When it is already
// on, only the interface name is refreshed and the daemon configuration rerun, and `on` becomes
// true only after that succeeds.
int KPXImplUsbnicInterface::enableUsbnicESXi(bool& on) {
    on = false;
    bool linkOn = false;
    int result = queryNICStatus(linkOn);
    if (result != 0) return result;
    if (!linkOn) {
        KPX_DEBUG_LOG("Preparing to enable USB-NIC - ESXi");
        return enableUsbnicViaIPMIESXi(on);
    }
    KPX_DEBUG_LOG("USB-NIC is already enabled. Checking for interface status - ESXi");
    KPXInterfaceNameFactory factory;
    factory.getUsbnicInterfaceName(m_interfaceName);
    result = checkUsbnicESXi();
    if (result != 0) return result;
    on = true;
    return 0;
}

int KPXImplUsbnicInterface::enableUsbnicViaIPMIESXi(bool& on) {
    on = false;
    bool linkOn = false;
    int result = 0;
    // Up to three IPMI attempts. Even after three failures the daemon configuration is still
    // tried, and the remaining IPMI failure then becomes RF_USB_LINK_SOCKET_FAILED.
    for (int count = kEnableAttempts; count > 0; --count) {
        KPX_DEBUG_LOG("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: %d",
                      count);
        result = enableUsbnicIfNeeded(linkOn);
        KPX_DEBUG_LOG("IPMI ret value = %d", result);
        if (result == 0) break;
    }
    std::string address;
    if (getBMCAddress(address) != 0) return RF_USB_LINK_IPMI_FAILED;
    KPXESXiVirtualSwitchManager manager(address);
    if (!manager.configureViaDaemon()) {
        KPX_DEBUG_LOG("Error occurred for getting IP mapped to host OS from daemon.");
        return RF_GENERAL_FAILURE;
    }
    // `on` reports the link state from the last IPMI attempt, even when the daemon succeeded after
    // IPMI failures.
    on = linkOn;
    KPX_DEBUG_LOG("Successfully enabled and configured vSwitch");
    return result == 0 ? 0 : RF_USB_LINK_SOCKET_FAILED;
}

int KPXImplUsbnicInterface::checkUsbnicESXi() {
    std::string address;
    // The BMC address is fetched on each check, so the daemon's request file always carries the
    // current address.
    if (getBMCAddress(address) != 0) return RF_USB_LINK_IPMI_FAILED;
    KPXESXiVirtualSwitchManager manager(address);
    if (!manager.configureViaDaemon()) {
        KPX_DEBUG_LOG("Error occured during check vSwitch and other details.");
        return RF_GENERAL_FAILURE;
    }
    deriveHostIPv4Address(address);
    return 0;
}
