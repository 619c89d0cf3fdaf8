// Test-only: makes `message` (a copy; null for none) the kept message, as a matching rule
// would, without evaluating any rules.
#pragma once

void SetActivationRuleMessageForTesting(const char* message);
