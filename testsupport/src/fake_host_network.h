// A simulated host network behind the platform seam's host-network slots, for the USB link to the
// BMC: the host's interfaces with their flags and addresses, datagram sockets for interface
// requests, and route sockets that take link-up and address messages and deliver link
// notifications to the sockets subscribed to them. It answers like the kernel would, records
// what it was asked and can be told to fail a chosen call. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace kp::test {

class FakeHostNetwork {
public:
    using Bytes = std::vector<uint8_t>;

    struct Link {
        unsigned index = 0;
        std::string name;
        short flags = 0;
        std::string ipv4;               // dotted, set by SIOCSIFADDR; empty when none
        std::vector<std::string> ipv6;  // compressed text, added by address messages
        // Dotted, with the IPv4 address: SIOCSIFADDR sets the address's class mask, as the
        // kernel does, and SIOCSIFNETMASK another.
        std::string netmask = {};
    };

    // Calls that can be made to fail.
    enum class Op {
        InetSocket,   // socket(AF_INET, ...)
        RouteSocket,  // socket(AF_NETLINK, ...)
        Bind,
        Send,
        Receive,
        Wait,
        GetIndex,  // SIOCGIFINDEX
        GetName,   // SIOCGIFNAME
        GetFlags,  // SIOCGIFFLAGS
        SetFlags,  // SIOCSIFFLAGS
        SetAddress,  // SIOCSIFADDR
        GetAddress,  // SIOCGIFADDR
        NameToIndex,
        Interfaces,
    };

    // The host starts with "lo" (1, up) and "eth0" (2, up, with 192.0.2.10).
    FakeHostNetwork();
    FakeHostNetwork(const FakeHostNetwork&) = delete;
    FakeHostNetwork& operator=(const FakeHostNetwork&) = delete;

    // Slots bound to this object, which must outlive them.
    HostNetworkBindings bindings();

    // A new link (down) with the next free index; subscribers get its RTM_NEWLINK.
    unsigned add_link(const std::string& name);
    // The link goes; subscribers get its RTM_DELLINK.
    void remove_link(const std::string& name);
    // An RTM_NEWLINK for a link that is already there (a flapping NIC), to every subscriber.
    void announce(unsigned index);
    // These bytes as one datagram to every subscriber.
    void deliver(Bytes datagram);
    void set_flags(const std::string& name, short flags);

    // What switching the BMC's USB NIC does on the host. By default switching on makes the link
    // named by set_usb_link_name ("trovik") appear when it is not there, and switching off
    // makes it go.
    void usb_nic_switched(bool on);
    void set_usb_link_name(std::string name);
    void set_usb_nic_reaction(std::function<void(FakeHostNetwork&, bool on)> reaction);

    // The call fails with this errno from now on; 0 lets it succeed again.
    void fail(Op op, int error);

    // Records, copied under the lock.
    std::optional<Link> link(const std::string& name) const;
    std::vector<Link> links() const;
    // Every SIOCSIFFLAGS: interface name and flags written.
    std::vector<std::pair<std::string, short>> flag_writes() const;
    // Every netlink message sent to the kernel, whole.
    std::vector<Bytes> netlink_sent() const;
    // Every wait: the limit it was given.
    std::vector<std::chrono::milliseconds> waits() const;
    // One line per call, in order ("socket AF_NETLINK", "SIOCSIFFLAGS trovik 0x41", ...).
    std::vector<std::string> calls() const;
    std::vector<int> open_fds() const;

private:
    struct Socket {
        int domain = 0;
        uint32_t groups = 0;
        bool bound = false;
        std::deque<Bytes> queue;
    };

    int failure(Op op) const;
    void broadcast(const Bytes& datagram);
    Link* find(const std::string& name);
    Link* find(unsigned index);
    int request(int fd, unsigned long code, ifreq* record);
    long take_message(int fd, const uint8_t* data, size_t length);

    mutable std::mutex mutex_;
    std::map<unsigned, Link> links_;
    unsigned next_index_ = 3;
    std::map<int, Socket> sockets_;
    int next_fd_ = 200;
    std::map<Op, int> failures_;
    std::string usb_link_name_ = "trovik";
    std::shared_ptr<std::function<void(FakeHostNetwork&, bool)>> reaction_;
    std::vector<std::pair<std::string, short>> flag_writes_;
    std::vector<Bytes> sent_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<std::string> calls_;
};

}  // namespace kp::test
