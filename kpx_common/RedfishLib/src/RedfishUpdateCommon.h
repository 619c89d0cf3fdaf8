// What the update-service classes share: the check of every path a BMC answer hands out, the
// adoption of a new link address after the USB link was switched again, and the process-wide
// state they keep.
#pragma once

#include <cstdint>
#include <string>

#include "RedfishCommon.h"

// The path when the transport would send a request to it; otherwise empty, and the refusal is
// logged with `what` naming where the path came from. An empty path stays empty silently. With
// the connection's `origin` (BmcOrigin) an absolute https URI on that same BMC gives its path.
std::string AcceptedBmcPath(const std::string& path, const char* what,
                            const std::string& origin = std::string());

// Takes an address the BMC reported for the USB link as the connection's host, with the
// address family its text shows. False, and the record unchanged, for anything but a numeric
// IPv4 or IPv6 address.
bool AdoptLinkAddress(RedfishConnectionInfo& connection, const std::string& address);

// The generation code a BMC reached with user name and password reports over Redfish, logged;
// kept whatever it is.
int QueryRemoteSystemGeneration(const RedfishConnectionInfo& connection);

// The first occurrence of "TaskMonitors" replaced by "Tasks": where a Trovik keeps the task that
// a task monitor reports. True when something was replaced.
bool RewriteTaskMonitorToTask(std::string& address);
