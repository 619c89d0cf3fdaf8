/*
 * Builds the HostNetworkBindings table whose entries call straight into the kernel for sockets,
 * netlink binding and sending, receiving, a bounded wait for readability, interface ioctls,
 * closing and interface listing. Each helper returns the system call's own result and leaves errno
 * as the call set it. real_wait_readable is the one helper with an effect beyond its result: it
 * shrinks the caller's remaining time by the time the wait took.
 */
#include "real_host_network.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "process_io.h"

namespace kp {
namespace {

int real_socket(int domain, int type, int protocol) {
    // SOCK_CLOEXEC is added to every type so that programs started through exec do not inherit the
    // socket.
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int real_bind_netlink(int fd, uint32_t groups) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // An nl_pid of 0 lets the kernel assign the port id, and nl_groups selects the multicast
    // groups whose messages this socket receives.
    address.nl_pid = 0;
    address.nl_groups = groups;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

long real_send_netlink(int fd, const void* message, size_t length) {
    // A zeroed address of family AF_NETLINK has nl_pid 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The const_cast is only needed because iovec's base is non-const; sendmsg reads the message
    // and does not write it.
    iovec part{const_cast<void*>(message), length};
    msghdr header{};
    header.msg_name = &kernel;
    header.msg_namelen = sizeof kernel;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    return ::sendmsg(fd, &header, 0);
}

long real_receive(int fd, void* buffer, size_t length) { return ::recv(fd, buffer, length, 0); }

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The seconds and nanoseconds differences are summed as signed durations, so a negative nanosecond
// part borrows from the seconds. For example, 1.9 s to 3.1 s gives 2 s − 0.8 s = 1200 ms,
// truncated to whole milliseconds.
std::chrono::milliseconds since(const timespec& start) {
    timespec now = monotonic_now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(now.tv_sec - start.tv_sec) +
        std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec));
}

// The run's stop ends the wait at once (-1, EINTR); another signal does not.
int real_wait_readable(int fd, std::chrono::milliseconds& remaining) {
    // A negative budget is treated as zero so that the timespec built below is never negative.
    if (remaining.count() < 0) remaining = std::chrono::milliseconds(0);
    const timespec start = monotonic_now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    // Splits the budget into whole seconds and the nanosecond rest; for example, 2500 ms becomes
    // {2, 500000000}.
    timespec limit{static_cast<time_t>(secs.count()),
                   static_cast<long>(std::chrono::nanoseconds(remaining - secs).count())};
    short revents = 0;
    int rc = process::poll_readable_unless_stopped(fd, limit, revents);
    // Saves errno so the clock arithmetic below cannot change the errno a caller reads after a -1.
    const int error = errno;
    // std::min keeps remaining at zero or above when the wait took longer than the budget.
    remaining -= std::min(remaining, since(start));
    // A timeout spends the whole budget even when the measured time came out a little short, so a
    // caller looping on remaining stops.
    if (rc == 0) remaining = std::chrono::milliseconds(0);
    errno = error;
    return rc;
}

int real_interface_request(int fd, unsigned long request, ifreq* record) {
    return ::ioctl(fd, request, record);
}

std::vector<NetworkInterface> real_interfaces() {
    std::vector<NetworkInterface> list;
    struct if_nameindex* all = ::if_nameindex();
    if (all == nullptr) return list;
    // The array ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex* i = all; i->if_index != 0 || i->if_name != nullptr; ++i) {
        list.push_back({i->if_index, i->if_name != nullptr ? i->if_name : ""});
    }
    ::if_freenameindex(all);
    return list;
}

}  // namespace

HostNetworkBindings real_host_network() {
    HostNetworkBindings n;
    n.socket = real_socket;
    n.bind_netlink = real_bind_netlink;
    n.send_netlink = real_send_netlink;
    n.receive = real_receive;
    n.wait_readable = real_wait_readable;
    n.interface_request = real_interface_request;
    n.close = [](int fd) { return ::close(fd); };
    n.interfaces = real_interfaces;
    n.name_to_index = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    return n;
}

}  // namespace kp
