// The kernel's IPMI user interface as the device seam and its users see it. The request codes
// are checked here so that a header of another layout fails the build instead of sending the
// driver records it reads differently.
#pragma once

#include <linux/ipmi.h>
#include <sys/ioctl.h>

static_assert(IPMICTL_SEND_COMMAND == 0x8028690DU, "IPMICTL_SEND_COMMAND of another layout");
static_assert(IPMICTL_RECEIVE_MSG_TRUNC == 0xC030690BU,
              "IPMICTL_RECEIVE_MSG_TRUNC of another layout");
static_assert(sizeof(ipmi_system_interface_addr) == 8, "system-interface address of 8 bytes");

namespace kp {

// The BMC's own system interface.
inline constexpr int kIpmiSystemInterfaceAddrType = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
inline constexpr short kIpmiBmcChannel = IPMI_BMC_CHANNEL;

}  // namespace kp
