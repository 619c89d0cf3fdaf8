/*
 * IsVMkernel compares the system name once under a mutex and keeps the answer until the testing
 * reset; ResolveHostAddressFamily records the family of the resolver's first answer for the
 * record's host.
 */
#include "RedfishCommon.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "RedfishLib_testing.h"
#include "platform.h"

namespace {

struct VMkernelFlag {
    std::mutex mutex;
    bool decided = false;
    bool value = false;
};

VMkernelFlag& vmkernel_flag() {
    // Allocated once and never freed, so the mutex still exists for calls made during static
    // destruction.
    static VMkernelFlag* flag = new VMkernelFlag;
    return *flag;
}

bool equals_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

bool IsVMkernel() {
    VMkernelFlag& flag = vmkernel_flag();
    std::lock_guard<std::mutex> lock(flag.mutex);
    if (!flag.decided) {
        flag.value = equals_ignoring_case(kp::system_name(), "VMkernel");
        flag.decided = true;
    }
    return flag.value;
}

void ResetVMkernelFlagForTesting() {
    VMkernelFlag& flag = vmkernel_flag();
    std::lock_guard<std::mutex> lock(flag.mutex);
    flag.decided = false;
    flag.value = false;
}

bool ResolveHostAddressFamily(RedfishConnectionInfo& connection) {
    if (connection.host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(connection.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    // Only the first answer counts: a host with both kinds of address gets whichever the resolver
    // lists first.
    int family = found->ai_family;
    ::freeaddrinfo(found);
    if (family != AF_INET && family != AF_INET6) return false;
    connection.addressFamily = family;
    // The family is stored even when the record lacks an authentication object and false is
    // returned.
    return connection.auth.authObject != nullptr;
}
