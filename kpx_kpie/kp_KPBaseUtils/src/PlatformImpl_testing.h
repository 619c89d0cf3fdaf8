// Test-only: lets a test put its own platform object in the process's place, and puts the
// Linux implementation's process-wide Zuno and USB values back to their first state.
#pragma once

#include "PlatformImpl.h"

// Makes `impl` the process-wide instance and returns the one it replaces; null returns to the
// process's own CLinuxImpl.
IPlatformImpl* SetPlatformImplForTesting(IPlatformImpl* impl);

// Zuno use count and "already installed", USB "checked", "loaded by us" and result: all 0/false.
void ResetLinuxImplStateForTesting();
