// Test-only: the queries' process-wide state back to its first state: the library instance
// destroyed (ending every session and closing the IPMI library's logs), the lockdown pair
// cleared, the IPMI settings file and the levelled logger reset.
#pragma once

void ResetIPMIBrandDetailsForTesting();
