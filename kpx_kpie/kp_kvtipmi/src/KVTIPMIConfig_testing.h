// Test-only: the process-wide settings-file object back to its first state.
#pragma once

#include "KVTIPMIConfig.h"

// Frees a parsed document and names "KVTIPMIConfig.xml" again.
void ResetKVTIPMIConfigForTesting();
