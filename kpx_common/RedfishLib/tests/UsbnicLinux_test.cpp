// The USB-link object on Linux against the simulated BMC and host network: switching the BMC's
// USB NIC, waiting for the kernel's link notification, bringing the interface up and giving the
// host its address on the link.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>

#include "KPXImplUsbnicInterface.h"
#include "usb_link_fixture.h"

namespace {

using namespace redfish_test;
using Reply = SimBmc::Reply;
using Op = FakeHostNetwork::Op;
using std::chrono::seconds;

class UsbnicLinux : public UsbLinkTest {
protected:
    // The BMC is set up before any link object exists; tests that need another kind, generation or
    // address update the state again before calling Link().
    UsbnicLinux() {
        bmc_.update([](SimBmc::State& s) {
            s.kind = SimBmc::Kind::Trovik;
            s.generation = 0x50;
            s.usb.address_text = "169.254.0.1";
        });
    }

    // Each call builds a fresh link object over the fixture's channel, so a test can drop one with
    // reset() to see what its destructor switches back.
    std::unique_ptr<KPXImplUsbnicInterface> Link() {
        return std::make_unique<KPXImplUsbnicInterface>(&Channel());
    }

    // The link is on and the host already has its interface, as an earlier run left it.
    void LinkAlreadyUp(short flags = IFF_BROADCAST | IFF_MULTICAST) {
        // Recreates what an earlier run left behind: the BMC's NIC already on and a host interface
        // "trovik" present. The default flags lack IFF_UP, so bringing the interface up has to
        // write.
        bmc_.update([](SimBmc::State& s) { s.usb.nic_on = true; });
        net_.add_link("trovik");
        net_.set_flags("trovik", flags);
    }

    // Prefix match (rfind at position 0), for messages whose tail varies, such as an errno text or
    // an interface index.
    size_t CountLogStartingWith(const std::string& prefix) const {
        auto all = LogMessages();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }

    // Filters the fake network's recorded calls by prefix; "SIOCS" catches every set request
    // (flags, address and mask).
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : net_.calls()) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
};

TEST_F(UsbnicLinux, SwitchingOnWaitsForTheNewLinkAndConfiguresIt) {
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_EQ(address, "169.254.0.1");
    EXPECT_EQ(port, 443u);
    EXPECT_TRUE(link->enabledByThisObject());
    EXPECT_EQ(link->interfaceName(), "trovik");
    auto trovik = net_.link("trovik");
    ASSERT_TRUE(trovik.has_value());
    EXPECT_EQ(link->interfaceIndex(), static_cast<int>(trovik->index));
    EXPECT_EQ(trovik->ipv4, "169.254.0.2");
    // Flags are set with OR: the address step keeps IFF_UP.
    EXPECT_EQ(trovik->flags, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    // Two flag writes: bringing the interface up, then the address step. 0x1043 is the same four
    // flags by their standard values: IFF_UP 0x1, IFF_BROADCAST 0x2, IFF_RUNNING 0x40 and
    // IFF_MULTICAST 0x1000.
    auto writes = net_.flag_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].second, IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST);
    EXPECT_EQ(writes[1].second, 0x1043);
    // One wait of 45 s; the pauses of a Trovik.
    ASSERT_EQ(net_.waits().size(), 1u);
    EXPECT_EQ(net_.waits()[0], std::chrono::milliseconds(45000));
    // A Trovik pauses 10 s after switching the NIC on, then 5 s and 5 s more while the interface
    // is configured.
    EXPECT_EQ(platform_.sleeps(), (std::vector<std::chrono::milliseconds>{seconds(10), seconds(5),
                                                                          seconds(5)}));
    // Every socket opened during the enable, the notification socket included, must be closed on
    // success too.
    EXPECT_TRUE(net_.open_fds().empty());
    EXPECT_EQ(CountLog("Enabled USBNIC successfully"), 1u);
    EXPECT_EQ(CountLog("Interface Enabled successfully!!"), 1u);
    // The eth0 of the host is untouched.
    EXPECT_EQ(net_.link("eth0")->ipv4, "192.0.2.10");

    // Switching off: the five requests, the link goes, 10 s pause.
    NewRequests();
    EXPECT_EQ(link->disableInterface(), 0);
    // Switching off is five requests to the BMC; with the earlier pause from switching on, the 10
    // s pause is counted twice.
    EXPECT_EQ(NewRequests().size(), 5u);
    EXPECT_FALSE(bmc_.state().usb.nic_on);
    EXPECT_FALSE(net_.link("trovik").has_value());
    EXPECT_FALSE(link->enabledByThisObject());
    EXPECT_EQ(CountSleeps(seconds(10)), 2u);
    EXPECT_EQ(CountLog("Disbled USBNIC successfully"), 1u);
}

// A Trovik whose NIC is already on and whose interface is up is used as found: no set request, no
// wait for a notification, and the object does not own the switch-on.
TEST_F(UsbnicLinux, ATrovikLinkThatIsOnIsUsedWithoutSwitching) {
    LinkAlreadyUp(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    auto link = Link();
    NewRequests();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_FALSE(NewSetRequests());
    EXPECT_TRUE(net_.waits().empty());
    EXPECT_FALSE(link->enabledByThisObject());
    EXPECT_EQ(net_.link("trovik")->ipv4, "169.254.0.2");
    // Already up: bringing it up writes nothing; only the address step writes, keeping IFF_UP.
    auto writes = net_.flag_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].second & IFF_UP, 0);
    EXPECT_EQ(CountLog("Interface name trovik status is UP"), 1u);
    EXPECT_EQ(CountLog("USB-NIC is already enabled. Checking for interface status."), 1u);
    // Not switched on by this object: switching off sends nothing.
    NewRequests();
    EXPECT_EQ(link->disableInterface(), 0);
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_TRUE(bmc_.state().usb.nic_on);
}

// A Ymb whose NIC is already on is switched off and on again: two set requests, and the interface
// comes back with a new index.
TEST_F(UsbnicLinux, AYmbLinkThatIsOnIsSwitchedOffAndOnAgain) {
    bmc_.update([](SimBmc::State& s) { s.kind = SimBmc::Kind::Ymb; });
    LinkAlreadyUp();
    // Kept before enabling, so the test can prove the interface was removed and created again
    // rather than reused.
    const unsigned old_index = net_.link("trovik")->index;
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_EQ(CountRequests(kSetPtMode), 2u);
    EXPECT_EQ(CountLog("USB-NIC is already enabled. Disabling usbnic for OpenBMC."), 1u);
    auto trovik = net_.link("trovik");
    ASSERT_TRUE(trovik.has_value());
    EXPECT_NE(trovik->index, old_index);
    EXPECT_EQ(link->interfaceIndex(), static_cast<int>(trovik->index));
    // 10 s after switching off, 20 s after switching on (not a Trovik), then 5 and 5.
    EXPECT_EQ(platform_.sleeps(), (std::vector<std::chrono::milliseconds>{
                                      seconds(10), seconds(20), seconds(5), seconds(5)}));
    EXPECT_TRUE(link->enabledByThisObject());
}

// Either way enableInterface fails with the IPMI error before any notification wait and leaves the
// address empty.
TEST_F(UsbnicLinux, ALinkStillOffAfterEnablingFailsWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void()> script;
        size_t set_attempts;
    };
    const std::vector<Case> cases = {
        {"set request refused", [&] { bmc_.script(kSetPtMode, {Reply::code(0xCC)}); }, 3},
        {"status stays off",
         [&] {
             // A status reply of nine zero bytes reads as the NIC being off.
             bmc_.script(kNicStatus, {Reply::bytes(Bytes(9, 0))});
         },
         1},
    };
    for (const auto& c : cases) {
        // Scripts from the previous case are cleared so each case sees only its own failure.
        bmc_.clear_scripts();
        c.script();
        // Requests are counted from here because the cumulative count still holds the earlier
        // case's attempts.
        size_t before = CountRequests(kSetPtMode);
        auto link = Link();
        std::string address;
        uint32_t port = 0;
        EXPECT_EQ(link->enableInterface(&address, &port), RF_USB_LINK_IPMI_FAILED) << c.name;
        EXPECT_EQ(CountRequests(kSetPtMode) - before, c.set_attempts) << c.name;
        EXPECT_TRUE(net_.waits().empty()) << c.name;
        EXPECT_TRUE(net_.open_fds().empty()) << c.name;
        EXPECT_EQ(address, "") << c.name;
    }
    // Both cases end in the same logged message, so it appears twice.
    EXPECT_EQ(CountLog("Error encountered while enabling interface!! Error Code = 0xe002"), 2u);
}

// The NIC is switched on but no interface ever appears, so the wait times out. The log carries the
// wait's result of 0 with the timeout text.
TEST_F(UsbnicLinux, NoNotificationWithinTheWaitFails) {
    net_.set_usb_nic_reaction([](FakeHostNetwork&, bool) {});
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    EXPECT_EQ(link->enableInterface(&address, &port), RF_USB_LINK_SOCKET_FAILED);
    EXPECT_EQ(CountLog("Error encountered with value = [0] [Connection timed out]"), 1u);
    EXPECT_TRUE(net_.open_fds().empty());
    // It did switch the link on, so it switches it off again.
    EXPECT_TRUE(link->enabledByThisObject());
}

// A notification for an interface that existed before the NIC was switched on is rejected and the
// wait starts again; the new interface may have any name.
TEST_F(UsbnicLinux, ANotificationForAnotherNicIsIgnoredAndTheWaitGoesOn) {
    // eth0 flaps while the link comes up; the USB link's interface has a name of its own.
    net_.set_usb_nic_reaction([](FakeHostNetwork& net, bool on) {
        if (!on) return;
        // Announces index 2, eth0, which already existed, before the USB interface is added.
        net.announce(2);
        net.add_link("enx0a1b2c3d4e5f");
    });
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_EQ(link->interfaceName(), "enx0a1b2c3d4e5f");
    EXPECT_EQ(net_.link("enx0a1b2c3d4e5f")->ipv4, "169.254.0.2");
    EXPECT_EQ(net_.link("eth0")->ipv4, "192.0.2.10");
    EXPECT_TRUE(CallsStartingWith("SIOCSIFADDR eth0").empty());
    // Two waits: the first ends on eth0's notification and is rejected, the second catches the new
    // link.
    EXPECT_EQ(net_.waits().size(), 2u);
    EXPECT_EQ(CountLog("Interface eth0 was there before the link was switched on; not the link's "
                       "interface"),
              1u);

    // Only the flap, and the wait ends without touching eth0.
    net_.set_usb_nic_reaction([](FakeHostNetwork& net, bool on) {
        if (on) net.announce(2);
    });
    // The NIC is turned off so the second object switches it on again and has to wait; only eth0's
    // notification comes, so the wait fails with eth0 left as it was.
    bmc_.update([](SimBmc::State& s) { s.usb.nic_on = false; });
    auto second = Link();
    EXPECT_EQ(second->enableInterface(&address, &port), RF_USB_LINK_SOCKET_FAILED);
    EXPECT_EQ(net_.link("eth0")->ipv4, "192.0.2.10");
    EXPECT_EQ(net_.link("eth0")->flags, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
}

// A datagram too short to parse (logged with its length of 10) and a link removed before it can be
// used must not end the wait; only the later "trovik" does.
TEST_F(UsbnicLinux, DatagramsWithoutAUsableLinkKeepTheWaitGoing) {
    // A cut datagram and a deleted link before the real notification.
    net_.set_usb_nic_reaction([](FakeHostNetwork& net, bool on) {
        if (!on) return;
        net.deliver(Bytes(10, 0));
        net.add_link("scratch");
        net.remove_link("scratch");
        net.add_link("trovik");
    });
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_EQ(link->interfaceName(), "trovik");
    EXPECT_EQ(CountLog("Netlink message length = 10"), 1u);
}

// Each host-network step is failed in turn with an errno; every failure ends enableInterface with
// the socket error, logs a message identifying the step, and leaves no socket open.
TEST_F(UsbnicLinux, EveryHostNetworkFailureEndsTheRoadAndClosesItsSockets) {
    struct Case {
        Op op;
        int error;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Op::RouteSocket, EMFILE, "Failed to open the link notification socket: Too many open files"},
        {Op::Bind, EPERM, "Failed to open the link notification socket: Operation not permitted"},
        {Op::Wait, EINTR, "Error encountered with value = [-1] [Interrupted system call]"},
        {Op::Receive, ENOBUFS, "Netlink message length = -1"},
        {Op::GetName, ENODEV, "Error occurred while fetching interface name for index : "},
        {Op::GetFlags, EIO, "Error (-1) for getting the interface status : "},
        {Op::SetFlags, EPERM, "Error for setting the status as running for interface trovik"},
        {Op::SetAddress, EADDRNOTAVAIL, "Unable to set IP addr to Trovik usbnic interface"},
    };
    for (const auto& c : cases) {
        // Each case starts with the NIC off and no "trovik" interface, so enableInterface goes
        // through every step up to the failing one.
        bmc_.update([](SimBmc::State& s) { s.usb.nic_on = false; });
        net_.remove_link("trovik");
        net_.fail(c.op, c.error);
        auto link = Link();
        std::string address;
        uint32_t port = 0;
        EXPECT_EQ(link->enableInterface(&address, &port), RF_USB_LINK_SOCKET_FAILED) << c.message;
        EXPECT_EQ(CountLogStartingWith(c.message), 1u) << c.message;
        EXPECT_TRUE(net_.open_fds().empty()) << c.message;
        // An error of 0 clears the injected failure. disableInterface then switches back the NIC
        // this object turned on; its result is not checked.
        net_.fail(c.op, 0);
        link->disableInterface();
    }
}

// Generation 0x60 takes the 17G path: a separate set request, an IPv6 BMC address and a host
// address added over netlink instead of by ioctl.
TEST_F(UsbnicLinux, A17GTrovikGetsAnIPv6HostAddressByNetlink) {
    bmc_.update([](SimBmc::State& s) {
        s.generation = 0x60;
        s.usb.address = ipv6_bytes("fde1:53ba:e9a0:de11::1");
        s.usb.subnet = {255, 255, 255, 0};
    });
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    // The caller gets the BMC's address written in full, eight groups of four digits; the host
    // gets the same prefix ending in ::2.
    EXPECT_EQ(address, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    EXPECT_EQ(CountRequests(kSetPtMode17G), 1u);
    EXPECT_EQ(CountRequests(kSetPtMode), 0u);
    auto trovik = net_.link("trovik");
    ASSERT_TRUE(trovik.has_value());
    EXPECT_EQ(trovik->ipv6, (std::vector<std::string>{"fde1:53ba:e9a0:de11::2"}));
    EXPECT_EQ(trovik->ipv4, "");
    // The address request as the kernel reads it.
    auto sent = net_.netlink_sent();
    // 44 bytes: a 16-byte nlmsghdr, an 8-byte ifaddrmsg, and a 20-byte IFA_LOCAL attribute (a
    // 4-byte rtattr header plus a 16-byte IPv6 address).
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 44u);
    nlmsghdr h{};
    std::memcpy(&h, sent[0].data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, 44u);
    EXPECT_EQ(h.nlmsg_type, RTM_NEWADDR);
    // 0x501 is NLM_F_REQUEST (0x1), NLM_F_REPLACE (0x100) and NLM_F_CREATE (0x400) by their
    // standard netlink values.
    EXPECT_EQ(h.nlmsg_flags, 0x501);
    ifaddrmsg a{};
    // The ifaddrmsg follows straight after the 16-byte header, and the attribute at offset 24
    // after the 8-byte ifaddrmsg.
    std::memcpy(&a, sent[0].data() + 16, sizeof a);
    EXPECT_EQ(a.ifa_family, AF_INET6);
    EXPECT_EQ(a.ifa_prefixlen, 64);
    EXPECT_EQ(a.ifa_flags, IFA_F_PERMANENT);
    EXPECT_EQ(a.ifa_index, trovik->index);
    rtattr attr{};
    std::memcpy(&attr, sent[0].data() + 24, sizeof attr);
    EXPECT_EQ(attr.rta_len, 20);
    EXPECT_EQ(attr.rta_type, IFA_LOCAL);
    // A single 2 s pause follows the IPv6 address.
    EXPECT_EQ(CountSleeps(seconds(2)), 1u);
    EXPECT_EQ(CountLog("IPv6 address fde1:53ba:e9a0:de11::2 set on interface trovik "), 1u);
    // Switching off is the one 17G request.
    NewRequests();
    EXPECT_EQ(link->disableInterface(), 0);
    auto off = NewRequests();
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0][11], 0x00);
}

// Each case checks how the address text and the port request reach the caller; the outputs are
// preset to "unset" and 1 to prove both are overwritten.
TEST_F(UsbnicLinux, AddressAndPortAsTheCallerGetsThem) {
    struct Case {
        std::string text;
        std::function<void()> port;
        std::string address;
        uint32_t expected_port;
        size_t fallback_lines;
    };
    const std::vector<Case> cases = {
        {"169.254.0.1#x", [] {}, "169.254.0.1", 8443, 0},
        {"169.254.0.1", [&] { bmc_.script(kNicPort, {Reply::code(0xC1)}); }, "169.254.0.1", 443, 1},
        {"169.254.0.1", [&] { bmc_.update([](SimBmc::State& s) { s.usb.https_port = 0; }); },
         "169.254.0.1", 443, 1},
    };
    for (const auto& c : cases) {
        bmc_.clear_scripts();
        bmc_.update([&](SimBmc::State& s) {
            s.usb.address_text = c.text;
            s.usb.https_port = 8443;
        });
        c.port();
        LinkAlreadyUp();
        auto link = Link();
        std::string address = "unset";
        uint32_t port = 1;
        ASSERT_EQ(link->enableInterface(&address, &port), 0) << c.text;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.expected_port);
        EXPECT_EQ(CountLog("Error encountered while getPort Num, switching to default HTTPS Port: 443"),
                  c.fallback_lines);
        // Removed so the next case's LinkAlreadyUp creates the interface afresh.
        net_.remove_link("trovik");
    }
}

// Pins the derivation by example: for IPv4 the last octet changes (.1 gives .2, .254 gives .253,
// .255 gives .254). An IPv6 string, or IPv4 text with a trailing space, gives an empty result.
TEST_F(UsbnicLinux, HostAddressesFollowTheBmcs) {
    const std::vector<std::pair<std::string, std::string>> v4 = {
        {"169.254.0.1", "169.254.0.2"}, {"10.1.2.2", "10.1.2.5"}, {"10.1.2.254", "10.1.2.253"},
        {"10.1.2.255", "10.1.2.254"},   {"10.1.2.9", "10.1.2.10"}, {"fe80::1", ""},
        {"169.254.0.1 ", ""}};
    for (const auto& [bmc, host] : v4) {
        EXPECT_EQ(KPXImplUsbnicInterface::deriveHostIPv4Address(bmc), host) << bmc;
    }
    const std::vector<std::pair<std::string, std::string>> v6 = {
        {"fde1:53ba::12ff", "fde1:53ba::1200"},
        {"a9fe:0101:0000:0000:0000:0000:0000:0000", "a9fe:101::1"},
        {"169.254.0.1", ""}};
    // IPv6 results come back in compressed form; IPv4 text gives an empty string.
    for (const auto& [bmc, host] : v6) EXPECT_EQ(deriveHostIPv6Address(bmc), host) << bmc;
}

TEST_F(UsbnicLinux, TheLinkUpRequestAsTheKernelReadsIt) {
    net_.add_link("trovik");
    EXPECT_EQ(is_interface_up("trovik"), 0);
    EXPECT_EQ(set_interface_up("trovik"), 0);
    EXPECT_EQ(is_interface_up("trovik"), 1);
    auto sent = net_.netlink_sent();
    ASSERT_EQ(sent.size(), 1u);
    // 32 bytes: a 16-byte nlmsghdr and a 16-byte ifinfomsg, with no attributes.
    ASSERT_EQ(sent[0].size(), 32u);
    nlmsghdr h{};
    std::memcpy(&h, sent[0].data(), sizeof h);
    EXPECT_EQ(h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(h.nlmsg_pid, static_cast<uint32_t>(::getpid()));
    ifinfomsg i{};
    std::memcpy(&i, sent[0].data() + 16, sizeof i);
    EXPECT_EQ(i.ifi_index, static_cast<int>(net_.link("trovik")->index));
    // Both flags and change are 1, IFF_UP alone, so only the up bit is changed and the other flags
    // are kept.
    EXPECT_EQ(i.ifi_flags, 1u);
    EXPECT_EQ(i.ifi_change, 1u);
    EXPECT_EQ(CountLog("set_interface_up is successful"), 1u);
    // An unknown interface, and a route socket that cannot be had.
    EXPECT_EQ(set_interface_up("nosuch"), -1);
    EXPECT_EQ(CountLog("if_nametoindex : No such device"), 1u);
    net_.fail(Op::RouteSocket, EMFILE);
    EXPECT_EQ(set_interface_up("trovik"), -1);
    EXPECT_EQ(is_interface_up("nosuch"), -1);
    EXPECT_TRUE(net_.open_fds().empty());
}

// Null outputs fail before any request goes to the BMC; a refused status request gives the IPMI
// error.
TEST_F(UsbnicLinux, StatusForceAndNullParameters) {
    auto link = Link();
    NewRequests();
    EXPECT_EQ(link->getInterfaceStatus(nullptr), RF_INVALID_PARAMETER);
    EXPECT_EQ(link->enableInterface(nullptr, nullptr), RF_GENERAL_FAILURE);
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_EQ(CountLog("NULL ! Invalid Input"), 1u);
    bool on = true;
    EXPECT_EQ(link->getInterfaceStatus(&on), 0);
    EXPECT_FALSE(on);
    bmc_.script(kNicStatus, {Reply::code(0xCC)});
    EXPECT_EQ(link->getInterfaceStatus(&on), RF_USB_LINK_IPMI_FAILED);
    bmc_.clear_scripts();

    // Force: the link comes up but this object does not count as having switched it on, and a
    // forced switch-off goes out all the same.
    std::string address;
    uint32_t port = 0;
    // A forced enable brings the link up without making this object its owner, so a plain disable
    // sends nothing and only forceDisableInterface sends the five switch-off requests.
    ASSERT_EQ(link->forceEnableInterface(&address, &port), 0);
    EXPECT_FALSE(link->enabledByThisObject());
    EXPECT_EQ(CountLog("Force Enabled USBNIC"), 1u);
    NewRequests();
    EXPECT_EQ(link->disableInterface(), 0);
    EXPECT_TRUE(NewRequests().empty());
    EXPECT_EQ(link->forceDisableInterface(), 0);
    EXPECT_EQ(NewRequests().size(), 5u);
    EXPECT_FALSE(bmc_.state().usb.nic_on);
    // A refused set request makes the forced switch-off fail with the IPMI error.
    bmc_.script(kSetPtMode, {Reply::code(0xCC)});
    EXPECT_EQ(link->forceDisableInterface(), RF_USB_LINK_IPMI_FAILED);
}

// A refused VLAN request does not fail the enable: the link's state is read afterwards and decides
// the result.
TEST_F(UsbnicLinux, AFailingVlanRequestIsCheckedByTheLinksState) {
    bmc_.script(kVlan, {Reply::code(0xCC)});
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    ASSERT_EQ(link->enableInterface(&address, &port), 0);
    EXPECT_TRUE(link->enabledByThisObject());
    // A check that fails is the result; the link it asked on is still this object's to switch
    // back, and it is switched back when the object goes.
    link.reset();
    // The first object is gone; the NIC is marked off so the second has to switch it on itself.
    bmc_.update([](SimBmc::State& s) { s.usb.nic_on = false; });
    bmc_.script(kNicPort, {Reply::code(0xCC)});
    auto second = Link();
    // The refused port request's code comes back, yet the NIC is on and the object owns it, so its
    // destructor still switches the NIC off.
    EXPECT_EQ(second->setUsbnicState(true), 0xCC);
    EXPECT_TRUE(second->enabledByThisObject());
    EXPECT_TRUE(bmc_.state().usb.nic_on);
    // Scripts are cleared first so the destructor's switch-off requests are answered normally.
    bmc_.clear_scripts();
    second.reset();
    EXPECT_FALSE(bmc_.state().usb.nic_on);
}

// A TERM while the new link is awaited (in the pause after switching it on; the kernel's
// notification never comes) ends the wait at once; the link, switched on already, is switched
// back when the object goes, though the run is stopping.
TEST_F(UsbnicLinux, ATermDuringTheLinkWaitEndsItAndTheLinkIsSwitchedBack) {
    // No interface ever appears, and every pause requests a stop with SIGTERM; the first pause,
    // just after switching on, stops the run before any wait starts.
    net_.set_usb_nic_reaction([](FakeHostNetwork&, bool) {});
    platform_.on_sleep([](std::chrono::milliseconds) { kp::request_stop(SIGTERM); });
    auto link = Link();
    std::string address;
    uint32_t port = 0;
    EXPECT_EQ(link->enableInterface(&address, &port), RF_USB_LINK_SOCKET_FAILED);
    EXPECT_TRUE(net_.waits().empty());
    EXPECT_EQ(platform_.sleeps().size(), 1u);
    EXPECT_EQ(CountLog("The wait for the link's interface given up: the run is stopping"), 1u);
    EXPECT_TRUE(bmc_.state().usb.nic_on);
    NewRequests();
    // Dropping the object sends the five switch-off requests even though the run is stopping.
    link.reset();
    EXPECT_FALSE(bmc_.state().usb.nic_on);
    EXPECT_EQ(NewRequests().size(), 5u);
    EXPECT_TRUE(net_.open_fds().empty());
    // Nothing else goes out once the run stops.
    auto next = Link();
    // Once stopped, a new enable fails at once and sends nothing to the BMC.
    EXPECT_EQ(next->enableInterface(&address, &port), RF_GENERAL_FAILURE);
    EXPECT_TRUE(NewRequests().empty());
}

// A link that was on already: the host's interface this run brought up or gave an address is
// put back as it was found (flags, address and the address's mask), by disableInterface or when
// the object goes; one found as the run needs it is not touched.
TEST_F(UsbnicLinux, AnInterfaceFoundOnTheLinkIsPutBackAsItWas) {
    struct Case {
        const char* name;
        short flags;
        std::string ipv4;
        std::string netmask;  // empty: the one the address gets by itself
        bool by_disable;
        size_t writes_back;  // flag, address and mask writes of the undo
    };
    // The four flags a configured interface shows.
    const short up = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    const std::vector<Case> cases = {
        {"down, without address", IFF_BROADCAST | IFF_MULTICAST, "", "", true, 2},
        {"down, another address", IFF_BROADCAST | IFF_MULTICAST, "10.9.8.7", "", false, 2},
        {"up, another address", up, "10.9.8.7", "", true, 1},
        {"up, another address with a mask of its own", up, "10.9.8.7", "255.255.255.0", true, 2},
        {"up, the address the run gives", up, "169.254.0.2", "", true, 0},
        {"up, the address the run gives with a mask of its own", up, "169.254.0.2", "255.255.255.0",
         false, 0},
    };
    // Sets the interface's starting address or mask through the platform's socket calls, so the
    // fake sees it as an earlier run would leave it. The address goes into ifr_addr for
    // SIOCSIFADDR, otherwise into ifr_netmask.
    auto set = [](unsigned long request, const std::string& text) {
        int fd = kp::net_socket(AF_INET, SOCK_DGRAM, 0);
        ifreq r{};
        std::strncpy(r.ifr_name, "trovik", IFNAMSIZ - 1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &a.sin_addr);
        std::memcpy(request == SIOCSIFADDR ? &r.ifr_addr : &r.ifr_netmask, &a, sizeof a);
        EXPECT_EQ(kp::net_interface_request(fd, request, &r), 0);
        kp::net_close(fd);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkAlreadyUp(c.flags);
        if (!c.ipv4.empty()) set(SIOCSIFADDR, c.ipv4);
        if (!c.netmask.empty()) set(SIOCSIFNETMASK, c.netmask);
        // Snapshot of the found interface; the undo must restore exactly these flags, address and
        // mask.
        const FakeHostNetwork::Link found = *net_.link("trovik");
        auto link = Link();
        std::string address;
        uint32_t port = 0;
        ASSERT_EQ(link->enableInterface(&address, &port), 0);
        EXPECT_EQ(net_.link("trovik")->ipv4, "169.254.0.2");
        EXPECT_NE(net_.link("trovik")->flags & IFF_UP, 0);
        // Set calls are counted from here so that only the undo's writes are compared with
        // writes_back.
        const size_t writes = CallsStartingWith("SIOCS").size();
        NewRequests();
        if (c.by_disable) {
            EXPECT_EQ(link->disableInterface(), 0);
        } else {
            link.reset();
        }
        EXPECT_TRUE(NewRequests().empty());  // the link stays on
        EXPECT_EQ(net_.link("trovik")->flags, found.flags);
        EXPECT_EQ(net_.link("trovik")->ipv4, found.ipv4);
        EXPECT_EQ(net_.link("trovik")->netmask, found.netmask);
        EXPECT_EQ(CallsStartingWith("SIOCS").size() - writes, c.writes_back);
        // A second teardown after the undo adds no writes, so the undo runs only once.
        link.reset();
        EXPECT_EQ(CallsStartingWith("SIOCS").size() - writes, c.writes_back);
        net_.remove_link("trovik");
    }
}

}  // namespace
