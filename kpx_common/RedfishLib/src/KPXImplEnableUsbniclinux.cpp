// The Linux road of the USB link: switch the BMC's USB NIC on, wait for the kernel's link
// notification of the new interface, bring it up and give the host its address on the link.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "KPXImplUsbnicInterface.h"
#include "KPXInterfaceNameFactory.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishCommon.h"
#include "RedfishUtils.h"
#include "platform.h"

namespace {

// Three tries to switch the link on. The pause after the tries is 10 s for BMC type 1 and 20 s for
// any other type, and the notification wait gets 45 s. The later pauses space out the flag,
// address and IPv6 steps in configureHostInterface.
constexpr int kEnableAttempts = 3;
constexpr std::chrono::seconds kTrovikLinkPause{10};
constexpr std::chrono::seconds kOtherLinkPause{20};
constexpr std::chrono::seconds kLinkNotificationWait{45};
constexpr std::chrono::seconds kAfterFlags{5};
constexpr std::chrono::seconds kBeforeIPv6{2};
constexpr std::chrono::seconds kAfterAddress{5};
// One read of link notifications may carry several netlink messages, which findTrovikInterface
// walks; the reply to set_interface_up needs room for only one acknowledgement.
constexpr size_t kNotificationBytes = 4096;
constexpr size_t kReplyBytes = 2048;
constexpr short kUpAndRunning = IFF_UP | IFF_RUNNING;  // 0x41
constexpr short kAddressFlags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043
constexpr uint8_t kIPv6PrefixLength = 64;

static_assert(kUpAndRunning == 0x41 && kAddressFlags == 0x1043);

// The call used returns a pointer to the text rather than a status; the text is copied into the
// returned string before the local buffer goes out of scope.
std::string errorText(int error) {
    char buffer[256] = {};
    return strerror_r(error, buffer, sizeof buffer);
}

// An interface request record naming the interface (cut to 15 characters).
ifreq namedRequest(const std::string& name) {
    ifreq r{};
    // At most IFNAMSIZ - 1 bytes are copied into the zeroed record, so the name always ends in a
    // NUL; a 20-character name keeps its first 15.
    std::memcpy(r.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
    return r;
}

// The kernel's name may fill all IFNAMSIZ bytes without a NUL, so strnlen bounds the length
// instead of reading up to a terminator.
std::string nameOf(const ifreq& r) { return std::string(r.ifr_name, strnlen(r.ifr_name, IFNAMSIZ)); }

// The IPv4 address an interface request carries, and the other way round.
in_addr addressIn(const sockaddr& from) {
    // Copied with memcpy rather than through a pointer cast, so the generic sockaddr is read as
    // sockaddr_in without breaking aliasing rules; the port and padding are ignored.
    sockaddr_in held{};
    std::memcpy(&held, &from, sizeof held);
    return held.sin_addr;
}

sockaddr addressAsSocket(in_addr address) {
    sockaddr_in value{};
    value.sin_family = AF_INET;
    value.sin_addr = address;
    sockaddr out{};
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Closes the descriptor when it goes out of scope.
class Socket {
public:
    // Takes ownership of the descriptor. A negative value, as a failed socket call returns, is
    // held but never closed, and copying is deleted so only one object closes the descriptor.
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) kp::net_close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool startsWith(const std::string& text, const std::string& prefix) {
    // An empty prefix matches nothing, so when the interface name factory gives no name, no
    // interface counts as named in findTrovikInterface.
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

struct LinkUpRequest {
    nlmsghdr header;
    ifinfomsg link;
};
// 16 bytes of header and 16 of ifinfomsg with no padding, so nlmsg_len = sizeof request is exactly
// the message the kernel parses.
static_assert(sizeof(LinkUpRequest) == 32);

struct AddressRequest {
    nlmsghdr header;
    ifaddrmsg address;
    rtattr attribute;
    uint8_t local[16];
};
// 16 + 8 + 4 + 16 bytes with no padding: the rtattr starts right after the ifaddrmsg at a 4-byte
// boundary, and the 16 address bytes follow its header, as RTA_LENGTH(16) = 20 in setIPtoUsbnic17G
// expects.
static_assert(sizeof(AddressRequest) == 44);

}  // namespace

// Reports through on whether the link is usable. For BMC types other than 2, a link that is
// already on is reused as it is. For type 2 it is switched off first and then enabled afresh
// through waitForInterface. A failure to read the BMC type returns 1, not an RF_ code.
int KPXImplUsbnicInterface::enableUsbnicLinux(bool& on) {
    on = false;
    int kind = 0;
    if (m_ipmi->GetConnectedBMCType(kind) != 0) {
        KPX_DEBUG_LOG("Failed to retreive BMC type.");
        return 1;
    }
    // Stored before the status query, since the reuse decision below and the pause length in
    // waitForInterface both read m_bmcType.
    m_bmcType = kind;
    bool linkOn = false;
    int result = queryNICStatus(linkOn);
    if (result != 0) return result;
    if (linkOn && m_bmcType != 2) {
        KPX_DEBUG_LOG("USB-NIC is already enabled. Checking for interface status.");
        KPXInterfaceNameFactory factory;
        // Here the interface is found by the factory's name rather than by a notification, since
        // no new link will be announced.
        factory.getUsbnicInterfaceName(m_interfaceName);
        result = getInterfaceIndex();
        if (result == 0) result = configureHostInterface();
        if (result != 0) return result;
        on = true;
        return 0;
    }
    // m_enabledByThis is raised only around this call, so that disableInterface, which switches
    // off only a link this object switched on, acts on the link.
    if (linkOn) {
        KPX_DEBUG_LOG("USB-NIC is already enabled. Disabling usbnic for OpenBMC.");
        m_enabledByThis = true;
        disableInterface();
        m_enabledByThis = false;
    }
    KPX_DEBUG_LOG("Preparing to enable USB-NIC");
    return waitForInterface(on);
}

int KPXImplUsbnicInterface::waitForInterface(bool& on) {
    on = false;
    // The notification socket is opened and bound to the link group before the link is switched
    // on, so the kernel's announcement of the new interface cannot be missed.
    Socket socket(kp::net_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!socket.valid() || kp::net_bind_netlink(socket.get(), RTMGRP_LINK) != 0) {
        KPX_DEBUG_LOG("Failed to open the link notification socket: %s", errorText(errno).c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    // The interface indexes present before the switch; findTrovikInterface uses them to tell the
    // new interface from old ones that are merely announced again.
    m_indexesBeforeLink.clear();
    for (const auto& entry : kp::net_interfaces()) m_indexesBeforeLink.push_back(entry.index);

    int result = 0;
    bool linkOn = false;
    // Up to three tries, ending at the first that returns 0; linkOn holds what that try reported.
    for (int attempt = 0; attempt < kEnableAttempts; ++attempt) {
        result = enableUsbnicIfNeeded(linkOn);
        if (result == 0) break;
    }
    // The pause runs even when every try failed, before the failure is returned.
    kp::sleep_for(m_bmcType == 1 ? kTrovikLinkPause : kOtherLinkPause);
    // A try that succeeded but left the link off also counts as an IPMI failure.
    if (result != 0 || !linkOn) return RF_USB_LINK_IPMI_FAILED;

    // Notifications of other links may arrive first; they do not end the wait. A stop does
    // (the wait is woken by it).
    std::chrono::milliseconds remaining = kLinkNotificationWait;
    int index = 0;
    for (;;) {
        if (RedfishStopping("The wait for the link's interface")) return RF_USB_LINK_SOCKET_FAILED;
        KPX_DEBUG_LOG("waiting for interface information");
        const int ready = kp::net_wait_readable(socket.get(), remaining);
        // errno is read at once, before logging can change it; a return of 0 means the wait timed
        // out and is reported as ETIMEDOUT.
        const int error = ready == 0 ? ETIMEDOUT : errno;
        if (ready <= 0) {
            KPX_DEBUG_LOG("Error encountered with value = [%d] [%s]", ready,
                          errorText(error).c_str());
            return RF_USB_LINK_SOCKET_FAILED;
        }
        bool received = false;
        // A notification that names no fitting interface does not end the wait as long as a
        // datagram arrived and time remains. A failed receive, or spent time, returns the failure
        // code.
        result = findTrovikInterface(socket.get(), index, received);
        if (result == 0) break;
        if (!received || remaining.count() <= 0) return result;
    }
    // The name is then fetched for the found index, since the later ioctl requests address the
    // interface by the kernel's name.
    m_interfaceIndex = index;
    result = getInterfaceName();
    if (result == 0) result = configureHostInterface();
    if (result != 0) return result;
    on = linkOn;
    return 0;
}

// For callers that do not need to know whether a datagram arrived.
int KPXImplUsbnicInterface::findTrovikInterface(int socket, int& index) {
    bool received = false;
    return findTrovikInterface(socket, index, received);
}

// Scans one received datagram for RTM_NEWLINK messages and picks the interface from the current
// interface list, not from the message's attributes; index changes only when a match is found.
int KPXImplUsbnicInterface::findTrovikInterface(int socket, int& index, bool& datagram) {
    std::array<uint8_t, kNotificationBytes> buffer{};
    const long received = kp::net_receive(socket, buffer.data(), buffer.size());
    KPX_DEBUG_LOG("Netlink message length = %d", static_cast<int>(received));
    // A failed receive would fail again at once: only a datagram may prolong the wait.
    datagram = received >= 0;
    // Too short to hold even one header: there is no message to walk, so the result is not found.
    if (received < static_cast<long>(sizeof(nlmsghdr))) return RF_USB_LINK_SOCKET_FAILED;
    KPXInterfaceNameFactory factory;
    std::string prefix;
    // The factory's name serves as a prefix: "abc" would match both "abc0" and "abc1".
    factory.getUsbnicInterfaceName(prefix);
    bool found = false;
    size_t at = 0;
    const auto total = static_cast<size_t>(received);
    // total - at stays valid because the walk stops once at reaches total.
    while (total - at >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, buffer.data() + at, sizeof header);
        // A length below the header size would not advance the walk, and one past the received
        // data would read beyond it; either ends the walk.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > total - at) break;
        KPX_DEBUG_LOG("Netlink message Type = %d", header.nlmsg_type);
        // Only link announcements long enough to carry an ifinfomsg are read; messages of other
        // types are skipped by their length.
        if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            ifinfomsg link{};
            std::memcpy(&link, buffer.data() + at + NLMSG_HDRLEN, sizeof link);
            KPX_DEBUG_LOG("Interface Index: %d", link.ifi_index);
            for (const auto& entry : kp::net_interfaces()) {
                KPX_DEBUG_LOG("Interface Index: %d, interface name: %s",
                              static_cast<int>(entry.index), entry.name.c_str());
                const bool named = startsWith(entry.name, prefix);
                const bool announced = static_cast<int>(entry.index) == link.ifi_index;
                const bool known = std::find(m_indexesBeforeLink.begin(), m_indexesBeforeLink.end(),
                                             entry.index) != m_indexesBeforeLink.end();
                if (announced && !named && known) {
                    KPX_DEBUG_LOG("Interface %s was there before the link was switched on; "
                                  "not the link's interface",
                                  entry.name.c_str());
                }
                // Chosen when the name carries the prefix, even for an interface that existed
                // before, or when it is the announced index and was not in the earlier snapshot.
                // Example: with snapshot {1, 2}, an announcement of index 3 picks index 3 whatever
                // its name; an announcement of index 2 picks something only if some interface
                // carries the prefix. A later matching message in the same datagram replaces
                // index.
                if (named || (announced && !known)) {
                    index = static_cast<int>(entry.index);
                    found = true;
                    break;
                }
            }
        }
        // Messages start at 4-byte boundaries: a 30-byte message moves at on by 32.
        at += NLMSG_ALIGN(header.nlmsg_len);
        // Stops before at can pass total, which would make total - at wrap around as an unsigned
        // value.
        if (at >= total) break;
    }
    return found ? 0 : RF_USB_LINK_SOCKET_FAILED;
}

// Resolves m_interfaceName to its kernel index; used when the link was already on and only its
// name is known.
int KPXImplUsbnicInterface::getInterfaceIndex() {
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("Failed to create scoket to get interface name %s", m_interfaceName.c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    ifreq r = namedRequest(m_interfaceName);
    if (kp::net_interface_request(socket.get(), SIOCGIFINDEX, &r) != 0) {
        KPX_DEBUG_LOG("Error occurred while fetching interface index for name : %s",
                      m_interfaceName.c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    m_interfaceIndex = r.ifr_ifindex;
    KPX_DEBUG_LOG("Fetched interface index %d for name %s", m_interfaceIndex,
                  m_interfaceName.c_str());
    return 0;
}

// The reverse of getInterfaceIndex: the index found in the notification yields the name.
int KPXImplUsbnicInterface::getInterfaceName() {
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("Failed to create scoket to get interface index %d", m_interfaceIndex);
        return RF_USB_LINK_SOCKET_FAILED;
    }
    ifreq r{};
    r.ifr_ifindex = m_interfaceIndex;
    if (kp::net_interface_request(socket.get(), SIOCGIFNAME, &r) != 0) {
        KPX_DEBUG_LOG("Error occurred while fetching interface name for index : %d",
                      m_interfaceIndex);
        return RF_USB_LINK_SOCKET_FAILED;
    }
    m_interfaceName = nameOf(r);
    KPX_DEBUG_LOG("Fetched interface name %s for index %d", m_interfaceName.c_str(),
                  m_interfaceIndex);
    return 0;
}

// Saves the interface's state before any change so that restoreHostInterface can put it back. Then
// it raises the flags, sets an address, and pauses between the steps. A stop request returns a
// socket failure before anything is touched.
int KPXImplUsbnicInterface::configureHostInterface() {
    if (RedfishStopping("Configuring the host's interface")) return RF_USB_LINK_SOCKET_FAILED;
    rememberHostInterface();
    if (bringInterfaceUp() != 0) return RF_USB_LINK_SOCKET_FAILED;
    kp::sleep_for(kAfterFlags);
    // A second check after the pause: if IFF_UP is still not set, or the check itself failed (-1),
    // the netlink path is tried; its result does not decide the return value.
    if (is_interface_up(m_interfaceName) != 1) {
        KPX_DEBUG_LOG("Interface is not 'UP' yet, let try to bring it up with netlink");
        set_interface_up(m_interfaceName);
    }
    // Sets either an IPv6 address derived from the BMC's IPMI-formatted address or an IPv4 address
    // derived from the BMC's address. Failing to get the BMC address counts as an IPMI failure;
    // failing to set the host address counts as a socket failure.
    if (is17GTrovik()) {
        kp::sleep_for(kBeforeIPv6);
        std::string bmc;
        if (m_ipmi->FormatNICIpv6Addr(bmc) != 0) return RF_USB_LINK_IPMI_FAILED;
        if (setIPtoUsbnic17G(m_interfaceName, deriveHostIPv6Address(bmc)) != 0) {
            return RF_USB_LINK_SOCKET_FAILED;
        }
    } else {
        std::string bmc;
        if (getBMCAddress(bmc) != 0) return RF_USB_LINK_IPMI_FAILED;
        if (setHostIPv4Address(m_interfaceName, deriveHostIPv4Address(bmc)) != 0) {
            return RF_USB_LINK_SOCKET_FAILED;
        }
    }
    kp::sleep_for(kAfterAddress);
    return 0;
}

// Saves the name, flags, and IPv4 address and mask of the interface at m_interfaceIndex. Skipped
// when this object switched the link on, and when a snapshot is already held, so the first state
// seen is the one kept.
void KPXImplUsbnicInterface::rememberHostInterface() {
    if (m_enabledByThis || m_hostBefore) return;
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) return;
    ifreq byIndex{};
    byIndex.ifr_ifindex = m_interfaceIndex;
    if (kp::net_interface_request(socket.get(), SIOCGIFNAME, &byIndex) != 0) return;
    HostInterfaceBefore before;
    before.name = nameOf(byIndex);
    ifreq flags = namedRequest(before.name);
    if (kp::net_interface_request(socket.get(), SIOCGIFFLAGS, &flags) != 0) return;
    before.flags = flags.ifr_flags;
    ifreq address = namedRequest(before.name);
    // EADDRNOTAVAIL means the interface has no IPv4 address: the snapshot is kept with no address,
    // which restoreHostInterface later turns into removing one. Any other error drops the
    // snapshot.
    if (kp::net_interface_request(socket.get(), SIOCGIFADDR, &address) == 0) {
        before.address = addressIn(address.ifr_addr);
        ifreq netmask = namedRequest(before.name);
        // The mask is read only when there is an address; a failed read leaves netmask empty, and
        // the mask is then not restored.
        if (kp::net_interface_request(socket.get(), SIOCGIFNETMASK, &netmask) == 0) {
            before.netmask = addressIn(netmask.ifr_netmask);
        }
    } else if (errno != EADDRNOTAVAIL) {
        return;
    }
    // Stored only after every required read succeeded, so a partial snapshot is never kept.
    m_hostBefore = before;
}

// The IPv4 address first, then the flags: the reverse of how they were set. What an address
// this run set replaced comes back, with the mask it had (setting an address gives it the mask
// of its class); an address where there was none goes again (0.0.0.0 removes it).
void KPXImplUsbnicInterface::restoreHostInterface() {
    if (!m_hostBefore) return;
    const HostInterfaceBefore before = *m_hostBefore;
    // Cleared first, so a second call does nothing even when some of the steps below fail.
    m_hostBefore.reset();
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("Interface %s could not be put back as it was", before.name.c_str());
        return;
    }
    ifreq now = namedRequest(before.name);
    const bool hasAddress = kp::net_interface_request(socket.get(), SIOCGIFADDR, &now) == 0;
    const in_addr wanted = before.address.value_or(in_addr{INADDR_ANY});
    if (hasAddress != before.address.has_value() ||
        (hasAddress && addressIn(now.ifr_addr).s_addr != wanted.s_addr)) {
        ifreq address = namedRequest(before.name);
        address.ifr_addr = addressAsSocket(wanted);
        if (kp::net_interface_request(socket.get(), SIOCSIFADDR, &address) != 0) {
            KPX_DEBUG_LOG("The IPv4 address of %s could not be put back", before.name.c_str());
        }
    }
    ifreq mask = namedRequest(before.name);
    // Read after the address step, since setting the address may change the mask; the saved mask
    // is written back only when it differs from the current one.
    if (before.address && before.netmask &&
        kp::net_interface_request(socket.get(), SIOCGIFNETMASK, &mask) == 0 &&
        addressIn(mask.ifr_netmask).s_addr != before.netmask->s_addr) {
        // A fresh record, so only the name and the new mask are sent.
        mask = namedRequest(before.name);
        mask.ifr_netmask = addressAsSocket(*before.netmask);
        if (kp::net_interface_request(socket.get(), SIOCSIFNETMASK, &mask) != 0) {
            KPX_DEBUG_LOG("The IPv4 mask of %s could not be put back", before.name.c_str());
        }
    }
    // Flags go last, and the saved value is written whole, so bits raised by bringInterfaceUp and
    // setHostIPv4Address are cleared again.
    ifreq flags = namedRequest(before.name);
    if (kp::net_interface_request(socket.get(), SIOCGIFFLAGS, &flags) == 0 &&
        flags.ifr_flags != before.flags) {
        flags.ifr_flags = before.flags;
        if (kp::net_interface_request(socket.get(), SIOCSIFFLAGS, &flags) != 0) {
            KPX_DEBUG_LOG("The flags of %s could not be put back", before.name.c_str());
        }
    }
    KPX_DEBUG_LOG("Interface %s put back as it was", before.name.c_str());
}

// Makes sure the interface at m_interfaceIndex is up, returning 0 without changes when it already
// was.
int KPXImplUsbnicInterface::bringInterfaceUp() {
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("Error for creating scoket for interface Name: %s", m_interfaceName.c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    ifreq byIndex{};
    byIndex.ifr_ifindex = m_interfaceIndex;
    // When the index now carries a different name, that name replaces m_interfaceName for this and
    // every later step; a failed lookup keeps the stored name.
    if (kp::net_interface_request(socket.get(), SIOCGIFNAME, &byIndex) == 0 &&
        nameOf(byIndex) != m_interfaceName) {
        KPX_DEBUG_LOG("Interface Name: %s, alternate interface name %s", nameOf(byIndex).c_str(),
                      m_interfaceName.c_str());
        m_interfaceName = nameOf(byIndex);
    }
    ifreq r = namedRequest(m_interfaceName);
    const int got = kp::net_interface_request(socket.get(), SIOCGIFFLAGS, &r);
    if (got != 0) {
        KPX_DEBUG_LOG("Error (%d) for getting the interface status : %d (index), %s", got,
                      m_interfaceIndex, m_interfaceName.c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    KPX_DEBUG_LOG("Interface %s status flags: %d", m_interfaceName.c_str(), r.ifr_flags);
    if ((r.ifr_flags & IFF_UP) != 0) {
        KPX_DEBUG_LOG("Interface name %s status is UP", m_interfaceName.c_str());
        return 0;
    }
    KPX_DEBUG_LOG("Interface name %s status is DOWN. Bring interface is UP.",
                  m_interfaceName.c_str());
    // Set, not added: added to flags that hold some of these bits it would clear others.
    r.ifr_flags = static_cast<short>(r.ifr_flags | kUpAndRunning);
    if (kp::net_interface_request(socket.get(), SIOCSIFFLAGS, &r) != 0) {
        KPX_DEBUG_LOG("Error for setting the status as running for interface %s",
                      m_interfaceName.c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    KPX_DEBUG_LOG("Set the status for %s as 'UP'", m_interfaceName.c_str());
    return 0;
}

// Returns 1 when IFF_UP is set, 0 when it is not, and -1 when the socket or the ioctl fails.
int is_interface_up(const std::string& name) {
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("socket : %s", errorText(errno).c_str());
        return -1;
    }
    ifreq r = namedRequest(name);
    if (kp::net_interface_request(socket.get(), SIOCGIFFLAGS, &r) != 0) {
        KPX_DEBUG_LOG("ioctl : %s", errorText(errno).c_str());
        return -1;
    }
    const int up = (r.ifr_flags & IFF_UP) != 0 ? 1 : 0;
    KPX_DEBUG_LOG("is_interface_up result : [%d]", up);
    return up;
}

// Raises IFF_UP over rtnetlink instead of an ioctl. Returns -1 when the socket, bind, name lookup,
// send or receive fails, and 0 once a reply has been read.
int set_interface_up(const std::string& name) {
    Socket socket(kp::net_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("socket : %s", errorText(errno).c_str());
        return -1;
    }
    // Bound with no multicast groups: this socket only sends the request and reads the reply to
    // it.
    if (kp::net_bind_netlink(socket.get(), 0) != 0) {
        KPX_DEBUG_LOG("bind : %s", errorText(errno).c_str());
        return -1;
    }
    const unsigned index = kp::net_name_to_index(name);
    // 0 means no interface has that name.
    if (index == 0) {
        KPX_DEBUG_LOG("if_nametoindex : %s", errorText(errno).c_str());
        return -1;
    }
    LinkUpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_NEWLINK;
    // NLM_F_ACK asks the kernel for the NLMSG_ERROR reply read below, whose error field is 0 on
    // success.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 0;
    request.header.nlmsg_pid = static_cast<uint32_t>(::getpid());
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_type = 0;
    request.link.ifi_index = static_cast<int>(index);
    request.link.ifi_flags = IFF_UP;
    // ifi_change is the mask of bits to change, and 1 equals IFF_UP, so only the up bit is set and
    // every other flag stays as it is.
    request.link.ifi_change = 1;
    if (kp::net_send_netlink(socket.get(), &request, sizeof request) < 0) {
        KPX_DEBUG_LOG("sendmsg : %s", errorText(errno).c_str());
        return -1;
    }
    std::array<uint8_t, kReplyBytes> reply{};
    const long received = kp::net_receive(socket.get(), reply.data(), reply.size());
    if (received < 0) {
        const int error = errno;
        std::fprintf(stderr, "recv: %s\n", errorText(error).c_str());
        KPX_DEBUG_LOG("recv : %s", errorText(error).c_str());
        return -1;
    }
    nlmsghdr header{};
    // The header is read only when the reply can hold both a header and an nlmsgerr; a shorter
    // reply is not inspected.
    if (static_cast<size_t>(received) >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        std::memcpy(&header, reply.data(), sizeof header);
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            std::memcpy(&error, reply.data() + NLMSG_HDRLEN, sizeof error);
            if (error.error < 0) KPX_DEBUG_LOG("error : %s", errorText(-error.error).c_str());
        }
    }
    KPX_DEBUG_LOG("set_interface_up is successful");
    return 0;
}

// Gives the host the address after the BMC's by adding 1 to the last byte: 2001:db8::10 becomes
// 2001:db8::11. A last byte of 0xff becomes 0x00 with no carry into byte 14. Text that is not IPv6
// gives an empty string, which setIPtoUsbnic17G then rejects at inet_pton.
std::string deriveHostIPv6Address(const std::string& bmcAddress) {
    in6_addr address{};
    if (inet_pton(AF_INET6, bmcAddress.c_str(), &address) != 1) {
        KPX_DEBUG_LOG("The BMC address %s is not an IPv6 address", bmcAddress.c_str());
        return std::string();
    }
    address.s6_addr[15] = static_cast<uint8_t>(address.s6_addr[15] + 1);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    KPX_DEBUG_LOG("assigning host IP6 address as [%s]", text);
    return text;
}

// Sets the host's IPv4 address by interface name, then ORs the up, broadcast, running and
// multicast bits into the current flags; any failed step returns a socket failure.
int setHostIPv4Address(const std::string& name, const std::string& host) {
    Socket socket(kp::net_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("Socket open to fail");
        return RF_USB_LINK_SOCKET_FAILED;
    }
    ifreq r = namedRequest(name);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        KPX_DEBUG_LOG("Unable to set IP addr to Trovik usbnic interface");
        return RF_USB_LINK_SOCKET_FAILED;
    }
    std::memcpy(&r.ifr_addr, &address, sizeof address);
    if (kp::net_interface_request(socket.get(), SIOCSIFADDR, &r) != 0) {
        KPX_DEBUG_LOG("Unable to set IP addr to Trovik usbnic interface");
        return RF_USB_LINK_SOCKET_FAILED;
    }
    ifreq flags = namedRequest(name);
    if (kp::net_interface_request(socket.get(), SIOCGIFFLAGS, &flags) != 0) {
        KPX_DEBUG_LOG("Unable to get IF flags of Trovik usbnic interface");
        return RF_USB_LINK_SOCKET_FAILED;
    }
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | kAddressFlags);
    if (kp::net_interface_request(socket.get(), SIOCSIFFLAGS, &flags) != 0) {
        KPX_DEBUG_LOG("Unable to set IF flags of Trovik usbnic interface");
        return RF_USB_LINK_SOCKET_FAILED;
    }
    KPX_DEBUG_LOG("Set usbnic host address and IF flags to interface name %s", name.c_str());
    return 0;
}

// Adds or replaces a permanent IPv6 address with a /64 prefix on the named interface through one
// RTM_NEWADDR message; success means only that the send succeeded.
int setIPtoUsbnic17G(const std::string& name, const std::string& host) {
    KPX_DEBUG_LOG("setIPtoUsbnic17G");
    Socket socket(kp::net_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!socket.valid()) {
        KPX_DEBUG_LOG("socket : %s", errorText(errno).c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    AddressRequest request{};
    if (inet_pton(AF_INET6, host.c_str(), request.local) != 1) {
        // inet_pton leaves errno unchanged for text that is not an address, so EINVAL is reported
        // when errno is 0.
        KPX_DEBUG_LOG("inet_pton : %s", errorText(errno == 0 ? EINVAL : errno).c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    // Without the interface the kernel refuses the request, and nobody reads its answer.
    const unsigned index = kp::net_name_to_index(name);
    if (index == 0) {
        KPX_DEBUG_LOG("if_nametoindex : %s", errorText(errno).c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_NEWADDR;
    // NLM_F_CREATE together with NLM_F_REPLACE creates the address or replaces an existing one;
    // without NLM_F_ACK the kernel replies only on error.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_CREATE;
    request.header.nlmsg_seq = 0;
    request.header.nlmsg_pid = 0;
    request.address.ifa_family = AF_INET6;
    request.address.ifa_prefixlen = kIPv6PrefixLength;
    request.address.ifa_flags = IFA_F_PERMANENT;
    // Scope 0 is RT_SCOPE_UNIVERSE, that of a global address.
    request.address.ifa_scope = 0;
    request.address.ifa_index = index;
    // The attribute's length covers its 4-byte header and the 16 address bytes, RTA_LENGTH(16) =
    // 20, which ends exactly at the end of the request.
    request.attribute.rta_len = RTA_LENGTH(sizeof request.local);
    request.attribute.rta_type = IFA_LOCAL;
    if (kp::net_send_netlink(socket.get(), &request, sizeof request) < 0) {
        KPX_DEBUG_LOG("sendmsg : %s", errorText(errno).c_str());
        return RF_USB_LINK_SOCKET_FAILED;
    }
    KPX_DEBUG_LOG("IPv6 address %s set on interface %s ", host.c_str(), name.c_str());
    return 0;
}
