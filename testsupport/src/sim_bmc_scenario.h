// The simulated BMC of the test build of the executable, set up from a scenario file: one
// "key=value" per line, blank lines and lines starting with '#' ignored.
//
//   pm_status=3             identity-module status (0 default brand ... 4)
//   locked=1                lockdown mode on
//   generation=0x50         the generation byte of the OEM reply
//   product_name=Acme 9000  default_product_name=...   system_id=0x0A1B
//   request_log=/path       where the run's requests go, one per line in hex, at the end
//   usb_ipv6=fd00::1        the BMC's 17G address on the USB link
//   https_port=8443         the port its Redfish service answers on
//   usb_token=...           the bearer token it hands out
//   usb_link=trovik         switching the USB NIC on makes a veth pair with this name (and a
//                           peer of another name) appear in the process's own network
//                           namespace; switching it off removes it. Only a private namespace.
//   extraction_pause_ms=40  not the BMC's: a pause after each piece the package's extraction
//                           writes (through the platform's sleep, which a stop cuts short), so
//                           that a test can signal the run while it extracts
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim_bmc.h"

namespace kp::test {

struct SimBmcScenario {
    SimBmc::State state;
    std::string request_log;  // empty: none
    std::string usb_link;     // empty: switching the NIC changes no network interface
    unsigned extraction_pause_ms = 0;
};

// The scenario of `text`, or the first line it cannot read.
struct ScenarioParse {
    std::optional<SimBmcScenario> scenario;
    std::string error;
};
ScenarioParse parse_sim_bmc_scenario(const std::string& text);

// "06 02" style lines, one per request.
std::string format_requests(const std::vector<SimBmc::Bytes>& requests);

}  // namespace kp::test
