// Test-only hooks of the rule builder.
#pragma once

// Forgets the builder's current root rule.
void ResetCurrentRootRuleForTesting();

// Whether BuildRuleList may read a plain document's elements in place (the default) instead of
// serialising and parsing each one on its own; both give the same rules.
void ReadRulesInPlaceForTesting(bool allowed);
