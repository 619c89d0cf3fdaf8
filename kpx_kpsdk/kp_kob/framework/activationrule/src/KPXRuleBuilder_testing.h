// Test-only: forgets the builder's current root rule.
#pragma once

void ResetCurrentRootRuleForTesting();
