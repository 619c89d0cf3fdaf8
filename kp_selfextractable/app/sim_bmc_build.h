// The simulated BMC of the test build of the executable.
#pragma once

namespace kp::test {

// Replaces the IPMI device of the installed bindings with a simulated BMC set up from the
// scenario file KP_SIM_BMC_SCENARIO names (an unbranded, unlocked BMC without one), and makes
// a restart of the machine fail. With a USB link named in the scenario, switching the BMC's USB
// NIC adds or removes that veth link in the process's network namespace (never the machine's
// own), where the real host-network bindings find it. False, with a line on standard error,
// when the file is unusable.
bool install_simulated_bmc();
// Writes the requests the BMC received to the scenario's request log, when it names one.
void finish_simulated_bmc();

}  // namespace kp::test
