/*
 * Small helpers the update-service classes call on BMC answers. They accept a path through
 * PathOnSameBmc and log a refusal, switch a connection to a numeric link address, turn a
 * task-monitor address into a task address, and read the remote generation through
 * KPXImplRedfishSystemInfo with a log line.
 */
#include "RedfishUpdateCommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "KPXImplRedfishSystemInfo.h"
#include "KPXUsbnicIPMIHelper.h"
#include "RedfishUtils.h"

std::string AcceptedBmcPath(const std::string& path, const char* what, const std::string& origin) {
    // An empty path is handed back without a log line, so callers may pass absent members
    // unchecked.
    if (path.empty()) return path;
    std::string accepted = PathOnSameBmc(path, origin);
    if (accepted.empty()) {
        KPX_DEBUG_LOG("Refused the %s the BMC named: not a plain absolute path on the BMC", what);
    }
    return accepted;
}

bool AdoptLinkAddress(RedfishConnectionInfo& connection, const std::string& address) {
    // in6_addr is large enough for the binary form of either family; only inet_pton's verdict is
    // used, not the parsed bytes.
    in6_addr scratch{};
    int family = 0;
    if (inet_pton(AF_INET, address.c_str(), &scratch) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), &scratch) == 1) {
        family = AF_INET6;
    } else {
        KPX_DEBUG_LOG("The link address %s is no IP address; the host stays %s", address.c_str(),
                      connection.host.c_str());
        return false;
    }
    connection.host = address;
    connection.addressFamily = family;
    return true;
}

bool RewriteTaskMonitorToTask(std::string& address) {
    static constexpr std::string_view kMonitors = "TaskMonitors";
    const size_t at = address.find(kMonitors);
    if (at == std::string::npos) return false;
    address.replace(at, kMonitors.size(), "Tasks");
    return true;
}

int QueryRemoteSystemGeneration(const RedfishConnectionInfo& connection) {
    const int generation =
        KPXImplRedfishSystemInfo(connection).QuerytoRedfishServiceSystemGeneration();
    // Only codes from the 12G to the 17G constant count as read; any other value is still
    // returned, and only the log line differs.
    if (generation >= SYSTEM_GENERATION_12G && generation <= SYSTEM_GENERATION_17G) {
        KPX_DEBUG_LOG(" RemoteSystemGeneration: %d ", generation);
    } else {
        KPX_DEBUG_LOG("Failed to retreive Remote system generation type.");
    }
    return generation;
}
