/*
 * Switches the BMC's USB NIC on and off over IPMI and reports the BMC's address and HTTPS port on
 * the link, choosing between two IPMI command sets through is17GTrovik. enableInterface and
 * forceEnableInterface both go through enableRoad, which gives up once the run is stopping and
 * otherwise takes the ESXi or Linux road; finishEnable then reads the address and port.
 * m_enabledByThis is set by setUsbnicState(true) before it asks and cleared only by a successful
 * switch-off, and it decides whether disableInterface and the destructor switch the link back off.
 * The force variants save and restore that flag, so ownership is left as it was.
 */
#include "KPXImplUsbnicInterface.h"

#include <arpa/inet.h>

#include <chrono>
#include <optional>

#include "KPXUsbnicIPMIHelper.h"
#include "RedfishCommon.h"
#include "RedfishUtils.h"
#include "platform.h"

namespace {

// Used by finishEnable when the port cannot be read or reads as 0.
constexpr uint32_t kDefaultHttpsPort = 443;
// Pause after a successful switch-off in disableInterface and forceDisableInterface; the
// destructor does not wait.
constexpr std::chrono::seconds kAfterSwitchingOff{10};

// The text up to the first '#'.
std::string beforeHash(const std::string& text) { return text.substr(0, text.find('#')); }

}  // namespace

KPXImplUsbnicInterface::KPXImplUsbnicInterface(KPXUsbnicIPMIHelper* ipmi) : m_ipmi(ipmi) {
    int kind = 0;
    m_ipmi->GetConnectedBMCType(kind);
    // The kind read above goes only into a local, so m_bmcType is 2 here and is17GTrovik, which
    // needs kind 1, is false while it stays 2.
    m_bmcType = 2;
    m_ipmi->GetSystemGeneration();
}

KPXImplUsbnicInterface::~KPXImplUsbnicInterface() {
    // The host interface is put back first, whether or not this object switched the link on.
    restoreHostInterface();
    if (!m_enabledByThis) return;
    // The channel this object was made over may be gone (the library was finalised): a request
    // through it would reach freed memory.
    if (KPXUsbnicIPMIHelper::GetInstance() != m_ipmi) {
        KPX_DEBUG_LOG("The USB link could not be switched off: the IPMI channel is gone");
        return;
    }
    // No pause follows here, unlike in disableInterface.
    setUsbnicState(false);
}

void KPXImplUsbnicInterface::leaveLinkAsItIs() {
    // With the flag cleared, the destructor and disableInterface skip the switch-off; with the
    // record dropped, restoreHostInterface has nothing to put back.
    m_enabledByThis = false;
    m_hostBefore.reset();
}

bool KPXImplUsbnicInterface::is17GTrovik() const {
    // True only for BMC kind 1 with generation code 6; it selects the alternate IPMI commands in
    // queryNICStatus, getBMCAddress and setUsbnicState.
    return m_bmcType == 1 && m_ipmi->GenerationCode() == 6;
}

int KPXImplUsbnicInterface::queryNICStatus(bool& on) {
    return static_cast<int>(is17GTrovik() ? m_ipmi->GetNICStatus17G(on) : m_ipmi->GetNICStatus(on));
}

int KPXImplUsbnicInterface::getBMCAddress(std::string& text) {
    std::string address;
    const unsigned result =
        is17GTrovik() ? m_ipmi->FormatNICIpv6Addr(address) : m_ipmi->GetNICIpAddr(address);
    // On failure `text` is left as it was.
    if (result != 0) return static_cast<int>(result);
    // Cut at the first '#', so "fe80::1#x" gives "fe80::1"; with no '#', find returns npos and the
    // whole text is kept.
    text = beforeHash(address);
    KPX_DEBUG_LOG("USB-NIC IP Addr = %s", text.c_str());
    return 0;
}

int KPXImplUsbnicInterface::getNICPort(uint32_t& port) {
    const unsigned result = m_ipmi->GetNICPort(port);
    // Logged even when the read failed, so the value shown may be whatever the caller passed in.
    KPX_DEBUG_LOG("NIC Port num = %d", static_cast<int>(port));
    return static_cast<int>(result);
}

// Returns 1 for any failing IPMI set command; otherwise the 17G path sends one mode command, and
// the other path sends the mode, clears the BMC and host addresses, sets the subnet, then sets the
// VLAN.
int KPXImplUsbnicInterface::setUsbnicState(bool on) {
    // Switching off undoes: it goes out whether or not the run is stopping.
    std::optional<KPXUsbnicIPMIHelper::Undoing> undoing;
    if (!on) undoing.emplace();
    // Switching on registers its undo before it asks: a request that failed, or a check after it
    // that failed, may still have left the link on.
    if (on) m_enabledByThis = true;
    if (is17GTrovik()) {
        if (!on) {
            if (m_ipmi->SetIPandPTMode17G(0) != 0) return 1;
            KPX_DEBUG_LOG("Disbled USBNIC successfully");
            m_enabledByThis = false;
            return 0;
        }
        // After a successful mode set, the status, address and port are read; the first failure
        // among them is returned, while a link that reads off or an empty address still gives 0.
        if (m_ipmi->SetIPandPTMode17G(1) != 0) return 1;
        bool linkOn = false;
        std::string address;
        uint32_t port = 0;
        int result = queryNICStatus(linkOn);
        if (result == 0) result = getBMCAddress(address);
        if (result == 0) {
            result = static_cast<int>(m_ipmi->GetNICPort(port));
            KPX_DEBUG_LOG("NIC Port num = %d", static_cast<int>(port));
        }
        if (result != 0 || (linkOn && !address.empty())) {
            KPX_DEBUG_LOG("Enabled USBNIC successfully");
        }
        return result;
    }
    if (m_ipmi->SetIPandPTMode(on) != 0 || m_ipmi->SetTrovikIPAddr("") != 0 ||
        m_ipmi->SetHostIPAddr("") != 0 || m_ipmi->SetIPSubnetAddr() != 0) {
        return 1;
    }
    if (!on) {
        if (m_ipmi->SetVLANId() != 0) return 1;
        KPX_DEBUG_LOG("Disbled USBNIC successfully");
        m_enabledByThis = false;
        return 0;
    }
    // A successful VLAN set ends the switch-on at once; when it fails, the result comes from the
    // status, address and port reads instead, 0 when all three succeed.
    if (m_ipmi->SetVLANId() == 0) {
        KPX_DEBUG_LOG("Enabled USBNIC successfully");
        return 0;
    }
    bool linkOn = false;
    std::string address;
    uint32_t port = 0;
    int result = queryNICStatus(linkOn);
    if (result == 0) result = getBMCAddress(address);
    if (result == 0) result = getNICPort(port);
    if (result != 0) return result;
    if (linkOn && !address.empty()) {
        KPX_DEBUG_LOG("Enabled USBNIC successfully");
    }
    return 0;
}

// Switches on only when the status reads off. `on` is true only when the last status read
// succeeded and said on: read off, switch-on 0, re-read on gives on=true and 0. A failing
// switch-on returns its code with on=false.
int KPXImplUsbnicInterface::enableUsbnicIfNeeded(bool& on) {
    bool status = false;
    bool read = false;
    int result = queryNICStatus(status);
    read = result == 0;
    if (result == 0 && !status) {
        result = setUsbnicState(true);
        if (result == 0) {
            status = false;
            result = queryNICStatus(status);
            read = result == 0;
        }
    }
    on = read && status;
    KPX_DEBUG_LOG("USBNIC Enable status = %d, ret = %d", on ? 1 : 0, result);
    return result;
}

std::string KPXImplUsbnicInterface::deriveHostIPv4Address(const std::string& bmcAddress) {
    in_addr address{};
    if (inet_pton(AF_INET, bmcAddress.c_str(), &address) != 1) {
        KPX_DEBUG_LOG("The BMC address %s is not an IPv4 address", bmcAddress.c_str());
        return std::string();
    }
    uint32_t host = ntohl(address.s_addr);
    const uint32_t last = host & 0xFFU;
    if (last == 254 || last == 255) {
        host -= 1;
    } else if (last == 2) {
        host += 3;
    } else {
        host += 1;
    }
    address.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    KPX_DEBUG_LOG("Read USBNIC host IP address: %s", text);
    return text;
}

int KPXImplUsbnicInterface::enableRoad(bool& on) {
    // Checked before either road, so nothing is switched on after a stop request; `on` is then
    // false and the result is failure.
    if (RedfishStopping("Switching the USB link on")) {
        on = false;
        return RF_GENERAL_FAILURE;
    }
    if (IsVMkernel()) {
        KPX_DEBUG_LOG("Found ESXi Kernel");
        return enableUsbnicESXi(on);
    }
    return enableUsbnicLinux(on);
}

int KPXImplUsbnicInterface::finishEnable(int roadResult, std::string* address, uint32_t* port) {
    // A failed road is passed through with address and port untouched.
    if (roadResult != 0) {
        KPX_DEBUG_LOG("Error encountered while enabling interface!! Error Code = 0x%02x",
                      roadResult);
        return roadResult;
    }
    KPX_DEBUG_LOG("Interface Enabled successfully!!");
    // After success, a failed address read is returned, but a failed or zero port read falls back
    // to 443 and still returns 0.
    int result = getBMCAddress(*address);
    if (result != 0) return result;
    const unsigned portResult = m_ipmi->GetNICPort(*port);
    KPX_DEBUG_LOG("NIC Port num = %d", static_cast<int>(*port));
    if (portResult != 0) {
        KPX_DEBUG_LOG("Error encountered while getPort Num, switching to default HTTPS Port: 443");
        *port = kDefaultHttpsPort;
    } else if (*port == 0) {
        *port = kDefaultHttpsPort;
    }
    return 0;
}

int KPXImplUsbnicInterface::enableInterface(std::string* address, uint32_t* port) {
    if (address == nullptr || port == nullptr) {
        KPX_DEBUG_LOG("NULL ! Invalid Input");
        return RF_GENERAL_FAILURE;
    }
    bool on = false;
    // The road's `on` is not used: only its result code is judged.
    return finishEnable(enableRoad(on), address, port);
}

int KPXImplUsbnicInterface::forceEnableInterface(std::string* address, uint32_t* port) {
    if (address == nullptr || port == nullptr) {
        KPX_DEBUG_LOG("NULL ! Invalid Input");
        return RF_GENERAL_FAILURE;
    }
    // The flag and the host record are copied before the road and put back after it, so whatever
    // this call switches on or changes is not undone by disableInterface or the destructor.
    const bool before = m_enabledByThis;
    const std::optional<HostInterfaceBefore> hostBefore = m_hostBefore;
    bool on = false;
    int result = enableRoad(on);
    m_enabledByThis = before;
    m_hostBefore = hostBefore;
    KPX_DEBUG_LOG("Force Enabled USBNIC");
    return finishEnable(result, address, port);
}

int KPXImplUsbnicInterface::disableInterface() {
    restoreHostInterface();
    if (!m_enabledByThis) return 0;
    // On failure m_enabledByThis stays true, so the destructor tries the switch-off again.
    if (setUsbnicState(false) != 0) return RF_USB_LINK_IPMI_FAILED;
    kp::sleep_for(kAfterSwitchingOff);
    return 0;
}

int KPXImplUsbnicInterface::forceDisableInterface() {
    // Switches off whatever the flag says, then puts the flag back, so a link this object switched
    // on still counts as its own; the host interface is not restored here.
    const bool before = m_enabledByThis;
    int result = setUsbnicState(false);
    KPX_DEBUG_LOG("Force Disabled USBNIC");
    m_enabledByThis = before;
    if (result != 0) return RF_USB_LINK_IPMI_FAILED;
    kp::sleep_for(kAfterSwitchingOff);
    return 0;
}

int KPXImplUsbnicInterface::getInterfaceStatus(bool* on) {
    if (on == nullptr) return RF_INVALID_PARAMETER;
    // Any failing status read maps to RF_USB_LINK_IPMI_FAILED rather than the IPMI code.
    if (queryNICStatus(*on) != 0) return RF_USB_LINK_IPMI_FAILED;
    return 0;
}
