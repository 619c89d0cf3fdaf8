/*
 * Simulates the host's links and sockets in memory. links_ maps an index to a Link, sockets_ maps
 * an invented descriptor to a Socket with a queue of pending datagrams, and failures_ maps an Op
 * to the errno it should fail with. The slots from bindings() take mutex_, log a line in calls_,
 * consult failures_ and then act; interface requests go through request and netlink sends through
 * take_message, both of which expect the lock to be held. Test-side changes such as add_link build
 * kernel-shaped link messages and broadcast them to subscribed route sockets, whose queues receive
 * empties one datagram per call.
 */
#include "fake_host_network.h"

#include "stop_latch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace kp::test {
namespace {

using Bytes = FakeHostNetwork::Bytes;

// Sets errno after every lock is gone: unlocking must not be able to overwrite it.
int fail_with(int error) {
    errno = error;
    return -1;
}

// Grows the buffer when needed and copies the value's bytes in at offset at, so headers can be
// placed without any alignment requirement on the buffer.
template <typename T>
void put(Bytes& out, size_t at, const T& value) {
    if (out.size() < at + sizeof value) out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// RTM_NEWLINK or RTM_DELLINK of one link, with its name, as the kernel announces it.
Bytes link_message(uint16_t type, unsigned index, short flags, const std::string& name) {
    // Layout: nlmsghdr, ifinfomsg, then one IFLA_IFNAME attribute carrying the name with its
    // terminating NUL. For "eth0" on Linux that is 16 + 16 = 32 bytes of header, plus
    // RTA_LENGTH(5) = 9 rounded up to 12, for 44 in all; zero-filling the buffer clears the
    // padding.
    const size_t head = NLMSG_LENGTH(sizeof(ifinfomsg));
    const auto attribute_length = static_cast<uint16_t>(RTA_LENGTH(name.size() + 1));
    Bytes out(head + RTA_ALIGN(attribute_length), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    h.nlmsg_type = type;
    put(out, 0, h);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = static_cast<int>(index);
    // Going through unsigned short keeps a short with its top bit set from sign-extending, so
    // -32768 becomes 0x8000 rather than 0xFFFF8000.
    info.ifi_flags = static_cast<unsigned>(static_cast<unsigned short>(flags));
    // Marks every flag as changed.
    info.ifi_change = 0xFFFFFFFFU;
    put(out, NLMSG_HDRLEN, info);
    rtattr attribute{attribute_length, IFLA_IFNAME};
    put(out, head, attribute);
    std::memcpy(out.data() + head + RTA_LENGTH(0), name.c_str(), name.size() + 1);
    return out;
}

// The kernel's answer to a request: NLMSG_ERROR with the code (0 is the acknowledgement).
Bytes error_message(const nlmsghdr& request, int code) {
    // The reply copies the request's sequence number and header, so a receiver can match it to the
    // request it answers.
    Bytes out(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(out.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_seq = request.nlmsg_seq;
    put(out, 0, h);
    nlmsgerr e{};
    e.error = code;
    e.msg = request;
    put(out, NLMSG_HDRLEN, e);
    return out;
}

std::string hex(unsigned v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

std::string request_name(unsigned long code) {
    switch (code) {
        case SIOCGIFINDEX: return "SIOCGIFINDEX";
        case SIOCGIFNAME: return "SIOCGIFNAME";
        case SIOCGIFFLAGS: return "SIOCGIFFLAGS";
        case SIOCSIFFLAGS: return "SIOCSIFFLAGS";
        case SIOCSIFADDR: return "SIOCSIFADDR";
        // Any code without a name is shown in hex, for example 35111 becomes "ioctl 0x8927".
        default: return "ioctl " + hex(static_cast<unsigned>(code));
    }
}

// strnlen stops at IFNAMSIZ, so a name that fills the array without a terminator is not read past
// its end.
std::string name_of(const ifreq& r) { return std::string(r.ifr_name, strnlen(r.ifr_name, IFNAMSIZ)); }

std::string dotted(const sockaddr& from) {
    sockaddr_in address{};
    // The family in from is not checked; the bytes are read as an IPv4 address whatever it says.
    std::memcpy(&address, &from, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

void put_dotted(sockaddr& to, const std::string& text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &address.sin_addr);
    std::memcpy(&to, &address, sizeof address);
}

// The mask SIOCSIFADDR gives an address: that of its class (A, B or C).
std::string class_mask(const std::string& text) {
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    const uint32_t first = ntohl(address.s_addr) >> 24;
    if (first < 128) return "255.0.0.0";
    if (first < 192) return "255.255.0.0";
    return "255.255.255.0";
}

}  // namespace

FakeHostNetwork::FakeHostNetwork() {
    links_[1] =
        Link{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1", {"::1"}, "255.0.0.0"};
    links_[2] = Link{2, "eth0", IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST,
                     "192.0.2.10", {}, "255.255.255.0"};
}

// 0 means no failure is scripted for op.
int FakeHostNetwork::failure(Op op) const {
    auto it = failures_.find(op);
    return it == failures_.end() ? 0 : it->second;
}

// Scans in index order and returns the first link with that name. The caller holds mutex_, and the
// pointer stays valid only until that link is erased.
FakeHostNetwork::Link* FakeHostNetwork::find(const std::string& name) {
    for (auto& [index, l] : links_) {
        if (l.name == name) return &l;
    }
    return nullptr;
}

FakeHostNetwork::Link* FakeHostNetwork::find(unsigned index) {
    auto it = links_.find(index);
    return it == links_.end() ? nullptr : &it->second;
}

// The caller holds mutex_. Only netlink sockets that were bound with the RTMGRP_LINK bit in their
// groups get a copy; unbound sockets get nothing.
void FakeHostNetwork::broadcast(const Bytes& datagram) {
    for (auto& [fd, s] : sockets_) {
        if (s.domain == AF_NETLINK && s.bound && (s.groups & RTMGRP_LINK) != 0) {
            s.queue.push_back(datagram);
        }
    }
}

// The new link is down (no IFF_UP) and has no address. next_index_ only grows, so a removed link's
// index is never handed out again.
unsigned FakeHostNetwork::add_link(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned index = next_index_++;
    links_[index] = Link{index, name, IFF_BROADCAST | IFF_MULTICAST, "", {}};
    broadcast(link_message(RTM_NEWLINK, index, links_[index].flags, name));
    return index;
}

// The message is built before the erase because it needs the link's index, flags and name. An
// unknown name changes nothing and announces nothing.
void FakeHostNetwork::remove_link(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Link* l = find(name);
    if (l == nullptr) return;
    broadcast(link_message(RTM_DELLINK, l->index, l->flags, l->name));
    links_.erase(l->index);
}

void FakeHostNetwork::announce(unsigned index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Link* l = find(index)) broadcast(link_message(RTM_NEWLINK, index, l->flags, l->name));
}

void FakeHostNetwork::deliver(Bytes datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcast(datagram);
}

// Unlike add_link, this sends no message to subscribers.
void FakeHostNetwork::set_flags(const std::string& name, short flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Link* l = find(name)) l->flags = flags;
}

// Copies the reaction and the link name under the lock, then releases it before acting, because a
// reaction gets *this and add_link or remove_link take the non-recursive mutex_ again. The
// shared_ptr copy keeps the function alive even if set_usb_nic_reaction replaces it meanwhile. A
// reaction set to an empty function falls back to the default behaviour.
void FakeHostNetwork::usb_nic_switched(bool on) {
    std::shared_ptr<std::function<void(FakeHostNetwork&, bool)>> reaction;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reaction = reaction_;
        name = usb_link_name_;
    }
    if (reaction && *reaction) {
        (*reaction)(*this, on);
        return;
    }
    if (!on) {
        remove_link(name);
        return;
    }
    // Switching on while the link is already present adds nothing, so repeated switch-ons leave
    // exactly one link.
    bool present = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        present = find(name) != nullptr;
    }
    if (!present) add_link(name);
}

void FakeHostNetwork::set_usb_link_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    usb_link_name_ = std::move(name);
}

void FakeHostNetwork::set_usb_nic_reaction(
    std::function<void(FakeHostNetwork&, bool on)> reaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    reaction_ = std::make_shared<std::function<void(FakeHostNetwork&, bool)>>(std::move(reaction));
}

// Error 0 erases the entry, so failure() returns 0 for that op again.
void FakeHostNetwork::fail(Op op, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0) {
        failures_.erase(op);
    } else {
        failures_[op] = error;
    }
}

// The caller holds mutex_. Returns an errno value, or 0 on success, which the slot converts into
// -1 and errno. Checks run in order: an unknown fd gives EBADF, a non-AF_INET socket ENOTTY, and a
// null record EFAULT. Each case logs its call before checking failures_, so failed calls still
// appear in calls().
int FakeHostNetwork::request(int fd, unsigned long code, ifreq* r) {
    auto s = sockets_.find(fd);
    if (s == sockets_.end()) return EBADF;
    if (s->second.domain != AF_INET) return ENOTTY;
    if (r == nullptr) return EFAULT;
    switch (code) {
        case SIOCGIFINDEX: {
            calls_.push_back("SIOCGIFINDEX " + name_of(*r));
            if (int e = failure(Op::GetIndex)) return e;
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            r->ifr_ifindex = static_cast<int>(l->index);
            return 0;
        }
        case SIOCGIFNAME: {
            calls_.push_back("SIOCGIFNAME " + std::to_string(r->ifr_ifindex));
            if (int e = failure(Op::GetName)) return e;
            // Indexes of 0 or below never match. The name is zero-filled and cut to IFNAMSIZ - 1
            // characters, so it always ends in a NUL.
            Link* l = r->ifr_ifindex > 0 ? find(static_cast<unsigned>(r->ifr_ifindex)) : nullptr;
            if (l == nullptr) return ENODEV;
            std::memset(r->ifr_name, 0, IFNAMSIZ);
            std::memcpy(r->ifr_name, l->name.c_str(), std::min<size_t>(l->name.size(), IFNAMSIZ - 1));
            return 0;
        }
        case SIOCGIFFLAGS: {
            calls_.push_back("SIOCGIFFLAGS " + name_of(*r));
            if (int e = failure(Op::GetFlags)) return e;
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            r->ifr_flags = l->flags;
            return 0;
        }
        case SIOCSIFFLAGS: {
            calls_.push_back("SIOCSIFFLAGS " + name_of(*r) + " " +
                             hex(static_cast<unsigned short>(r->ifr_flags)));
            if (int e = failure(Op::SetFlags)) return e;
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            // flag_writes_ grows only when the write succeeds.
            l->flags = r->ifr_flags;
            flag_writes_.emplace_back(l->name, r->ifr_flags);
            return 0;
        }
        case SIOCSIFADDR: {
            // The address is turned into text before the failure check, so calls() shows it even
            // when the call fails. An unknown link gives ENODEV before a bad family gives EINVAL.
            char text[INET_ADDRSTRLEN] = {};
            sockaddr_in address{};
            std::memcpy(&address, &r->ifr_addr, sizeof address);
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            calls_.push_back("SIOCSIFADDR " + name_of(*r) + " " + text);
            if (int e = failure(Op::SetAddress)) return e;
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            if (address.sin_family != AF_INET) return EINVAL;
            // As the kernel does: the address it has already changes nothing, the any-address
            // removes the interface's IPv4 address.
            if (l->ipv4 == text) return 0;
            l->ipv4 = address.sin_addr.s_addr == INADDR_ANY ? std::string() : std::string(text);
            l->netmask = l->ipv4.empty() ? std::string() : class_mask(l->ipv4);
            return 0;
        }
        case SIOCGIFADDR: {
            calls_.push_back("SIOCGIFADDR " + name_of(*r));
            if (int e = failure(Op::GetAddress)) return e;
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            // A link without an IPv4 address answers EADDRNOTAVAIL rather than 0.0.0.0.
            if (l->ipv4.empty()) return EADDRNOTAVAIL;
            put_dotted(r->ifr_addr, l->ipv4);
            return 0;
        }
        case SIOCGIFNETMASK: {
            calls_.push_back("SIOCGIFNETMASK " + name_of(*r));
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            if (l->ipv4.empty()) return EADDRNOTAVAIL;
            put_dotted(r->ifr_netmask, l->netmask);
            return 0;
        }
        case SIOCSIFNETMASK: {
            // The mask text is stored as given, without checking it; a link without an address
            // refuses it with EADDRNOTAVAIL.
            const std::string text = dotted(r->ifr_netmask);
            calls_.push_back("SIOCSIFNETMASK " + name_of(*r) + " " + text);
            Link* l = find(name_of(*r));
            if (l == nullptr) return ENODEV;
            if (l->ipv4.empty()) return EADDRNOTAVAIL;
            l->netmask = text;
            return 0;
        }
        default:
            // Codes handled by no case are logged and refused with EINVAL.
            calls_.push_back(request_name(code));
            return EINVAL;
    }
}

// A request to the kernel: link flags or an IPv6 address. Errors and asked-for
// acknowledgements come back on the sending socket.
long FakeHostNetwork::take_message(int fd, const uint8_t* data, size_t length) {
    // The caller holds mutex_ and has checked that fd is a netlink socket. A malformed header
    // returns a negative errno and queues no reply; any other message returns its full length, and
    // its outcome travels back as an NLMSG_ERROR reply.
    Socket& socket = sockets_.at(fd);
    // Recorded before validation, so netlink_sent() also holds messages that are then rejected.
    sent_.emplace_back(data, data + length);
    nlmsghdr h{};
    if (length < sizeof h) return -EINVAL;
    std::memcpy(&h, data, sizeof h);
    // nlmsg_len must cover at least the header and must not run past the bytes actually passed in.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > length) return -EINVAL;
    int code = 0;
    if (h.nlmsg_type == RTM_NEWLINK && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        ifinfomsg info{};
        std::memcpy(&info, data + NLMSG_HDRLEN, sizeof info);
        calls_.push_back("RTM_NEWLINK " + std::to_string(info.ifi_index) + " " + hex(info.ifi_flags));
        Link* l = info.ifi_index > 0 ? find(static_cast<unsigned>(info.ifi_index)) : nullptr;
        if (l == nullptr) {
            code = -ENODEV;
        } else {
            // A change mask of 0 replaces every flag. For example, flags 0x1002 with ifi_flags 1
            // and change 1 become 0x1003, while change 0 makes them just 0x0001.
            const unsigned change = info.ifi_change == 0 ? 0xFFFFFFFFU : info.ifi_change;
            const unsigned flags = (static_cast<unsigned short>(l->flags) & ~change) |
                                   (info.ifi_flags & change);
            l->flags = static_cast<short>(flags & 0xFFFFU);
        }
    } else if (h.nlmsg_type == RTM_NEWADDR && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        ifaddrmsg info{};
        std::memcpy(&info, data + NLMSG_HDRLEN, sizeof info);
        std::string address;
        size_t at = NLMSG_LENGTH(sizeof(ifaddrmsg));
        // Walks the attributes and stops at one shorter than its own header or running past the
        // message. Only 16-byte IFA_LOCAL or IFA_ADDRESS payloads on AF_INET6 are read, and the
        // last one found wins.
        while (at + sizeof(rtattr) <= h.nlmsg_len) {
            rtattr a{};
            std::memcpy(&a, data + at, sizeof a);
            if (a.rta_len < sizeof a || at + a.rta_len > h.nlmsg_len) break;
            if ((a.rta_type == IFA_LOCAL || a.rta_type == IFA_ADDRESS) &&
                a.rta_len == RTA_LENGTH(16) && info.ifa_family == AF_INET6) {
                char text[INET6_ADDRSTRLEN] = {};
                inet_ntop(AF_INET6, data + at + RTA_LENGTH(0), text, sizeof text);
                address = text;
            }
            at += RTA_ALIGN(a.rta_len);
        }
        calls_.push_back("RTM_NEWADDR " + std::to_string(info.ifa_index) + " " + address);
        Link* l = find(info.ifa_index);
        if (l == nullptr) {
            code = -ENODEV;
        } else if (address.empty()) {
            code = -EINVAL;
        } else if (std::find(l->ipv6.begin(), l->ipv6.end(), address) == l->ipv6.end()) {
            l->ipv6.push_back(address);
        }
    } else {
        calls_.push_back("netlink type " + std::to_string(h.nlmsg_type));
        code = -EOPNOTSUPP;
    }
    // A failure always gets a reply on the sending socket; a success gets one only when NLM_F_ACK
    // was set, with code 0.
    if (code != 0 || (h.nlmsg_flags & NLM_F_ACK) != 0) socket.queue.push_back(error_message(h, code));
    return static_cast<long>(length);
}

// Every slot captures this. On failure each returns -1 and sets errno through fail_with, after its
// lock scope has ended.
HostNetworkBindings FakeHostNetwork::bindings() {
    HostNetworkBindings n;
    n.socket = [this](int domain, int type, int protocol) {
        int error = 0;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // SOCK_CLOEXEC and SOCK_NONBLOCK are masked off before matching. Any other domain,
            // type or protocol gives EAFNOSUPPORT without consulting failures_. Descriptors count
            // up from 200 and are never reused.
            const int plain_type = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
            calls_.push_back(domain == AF_INET ? "socket AF_INET"
                             : domain == AF_NETLINK ? "socket AF_NETLINK"
                                                    : "socket " + std::to_string(domain));
            if (domain == AF_INET && plain_type == SOCK_DGRAM) {
                error = failure(Op::InetSocket);
            } else if (domain == AF_NETLINK && plain_type == SOCK_RAW && protocol == NETLINK_ROUTE) {
                error = failure(Op::RouteSocket);
            } else {
                error = EAFNOSUPPORT;
            }
            if (error == 0) {
                fd = next_fd_++;
                sockets_[fd].domain = domain;
            }
        }
        return error != 0 ? fail_with(error) : fd;
    };
    n.bind_netlink = [this](int fd, uint32_t groups) {
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back("bind " + hex(groups));
            auto s = sockets_.find(fd);
            // A scripted failure is looked up first, but EBADF and EINVAL replace it. On any
            // failure the socket's groups and bound state stay unchanged.
            error = failure(Op::Bind);
            if (s == sockets_.end()) {
                error = EBADF;
            } else if (s->second.domain != AF_NETLINK) {
                error = EINVAL;
            } else if (error == 0) {
                s->second.groups = groups;
                s->second.bound = true;
            }
        }
        return error != 0 ? fail_with(error) : 0;
    };
    n.send_netlink = [this](int fd, const void* message, size_t length) -> long {
        long result = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto s = sockets_.find(fd);
            // take_message logs the call itself, so a send rejected here leaves no line in
            // calls().
            error = failure(Op::Send);
            if (s == sockets_.end() || s->second.domain != AF_NETLINK) {
                error = EBADF;
            } else if (error == 0) {
                result = take_message(fd, static_cast<const uint8_t*>(message), length);
                if (result < 0) error = static_cast<int>(-result);
            }
        }
        return error != 0 ? fail_with(error) : result;
    };
    n.receive = [this](int fd, void* buffer, size_t length) -> long {
        long result = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back("recv");
            auto s = sockets_.find(fd);
            error = failure(Op::Receive);
            if (s == sockets_.end()) {
                error = EBADF;
            } else if (error == 0 && s->second.queue.empty()) {
                // A real socket would block here; no test may wait on one.
                error = EAGAIN;
            } else if (error == 0) {
                Bytes d = std::move(s->second.queue.front());
                s->second.queue.pop_front();
                // One datagram per call; if the buffer is shorter, the datagram is cut to fit and
                // the rest is dropped.
                const size_t copied = std::min(length, d.size());
                std::memcpy(buffer, d.data(), copied);
                result = static_cast<long>(copied);
            }
        }
        return error != 0 ? fail_with(error) : result;
    };
    n.wait_readable = [this](int fd, std::chrono::milliseconds& remaining) {
        int result = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The limit is recorded before any check, so waits() shows failed waits as well.
            waits_.push_back(remaining);
            auto s = sockets_.find(fd);
            error = failure(Op::Wait);
            if (s == sockets_.end()) {
                error = EBADF;
            } else if (error == 0 && kp::stop_requested()) {
                // As the real wait, woken by the stop.
                error = EINTR;
            } else if (error == 0 && !s->second.queue.empty()) {
                result = 1;
            } else if (error == 0) {
                // Nothing is queued, so the wait reports a timeout at once and marks the whole
                // limit as spent.
                remaining = std::chrono::milliseconds(0);
            }
        }
        return error != 0 ? fail_with(error) : result;
    };
    n.interface_request = [this](int fd, unsigned long code, ifreq* record) {
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error = request(fd, code, record);
        }
        return error != 0 ? fail_with(error) : 0;
    };
    n.close = [this](int fd) {
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Any datagrams still queued on the socket are discarded with it.
            if (sockets_.erase(fd) == 0) error = EBADF;
        }
        return error != 0 ? fail_with(error) : 0;
    };
    // On failure the list is empty and errno holds the scripted error. Otherwise the links come in
    // index order.
    n.interfaces = [this] {
        std::vector<NetworkInterface> list;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back("if_nameindex");
            error = failure(Op::Interfaces);
            if (error == 0) {
                for (const auto& [index, l] : links_) list.push_back({index, l.name});
            }
        }
        if (error != 0) errno = error;
        return list;
    };
    // Returns 0 with errno set, either to ENODEV for an unknown name or to the scripted error.
    n.name_to_index = [this](const std::string& name) {
        unsigned index = 0;
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back("if_nametoindex " + name);
            error = failure(Op::NameToIndex);
            Link* l = error == 0 ? find(name) : nullptr;
            if (l != nullptr) {
                index = l->index;
            } else if (error == 0) {
                error = ENODEV;
            }
        }
        if (error != 0) errno = error;
        return index;
    };
    return n;
}

std::optional<FakeHostNetwork::Link> FakeHostNetwork::link(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [index, l] : links_) {
        if (l.name == name) return l;
    }
    return std::nullopt;
}

std::vector<FakeHostNetwork::Link> FakeHostNetwork::links() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Link> out;
    for (const auto& [index, l] : links_) out.push_back(l);
    return out;
}

std::vector<std::pair<std::string, short>> FakeHostNetwork::flag_writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_writes_;
}

std::vector<Bytes> FakeHostNetwork::netlink_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<std::chrono::milliseconds> FakeHostNetwork::waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}

std::vector<std::string> FakeHostNetwork::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Descriptors opened and not yet closed, in ascending order.
std::vector<int> FakeHostNetwork::open_fds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& [fd, s] : sockets_) out.push_back(fd);
    return out;
}

}  // namespace kp::test
