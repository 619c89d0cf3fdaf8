// Test-only access to the Redfish permission flags.
#pragma once

#include <cstdint>

// The six flags as a mask, without a query.
uint32_t RedfishPMFlagsForTesting();
// All six flags set again, and the Redfish library's IPMI channel destroyed.
void ResetRedfishPMDetailsForTesting();
