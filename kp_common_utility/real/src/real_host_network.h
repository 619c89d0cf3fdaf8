#pragma once

#include "platform.h"

namespace kp {
// The host's own sockets, netlink messages and interface requests.
HostNetworkBindings real_host_network();
}  // namespace kp
