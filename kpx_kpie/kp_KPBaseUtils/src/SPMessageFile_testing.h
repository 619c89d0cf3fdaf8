// Test-only access to the process-wide message cache.
#pragma once

#include <optional>
#include <string>

#include "SPMessageFile.h"

// Forgets every cached catalogue.
void ResetMessageCacheForTesting();
// The cached messages under a key ("mc.txt_en"); nullopt when the key has no entry.
std::optional<SPMessageMap> MessageCacheEntryForTesting(const std::string& key);
