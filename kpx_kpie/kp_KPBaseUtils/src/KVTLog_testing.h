// Test-only: puts the levelled logger back into its first state: both logs closed (a user log
// on standard error forgotten) and an empty configuration.
#pragma once

#include "KVTLog.h"

void ResetLevelledLoggerForTesting();
