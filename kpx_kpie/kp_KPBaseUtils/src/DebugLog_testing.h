// Test-only: puts the process-wide debug log back into its first state (closed, not enabled,
// named "debug.log"), closing a file a previous test left open.
#pragma once

#include "DebugLog.h"

void ResetDebugLogForTesting();
