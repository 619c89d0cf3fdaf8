// Test-only: the permission collector's process-wide state back to its first state: the
// facade destroyed (ending every IPMI session), the command context and shared request record
// cleared, all four permission bytes 1.
#pragma once

void ResetPMDetailsForTesting();
// Only the four permission bytes back to 1.
void ResetPMPermissionsForTesting();
