// Test-only: makes the n-th creation from now (1 = the next one) fail as if memory had run
// out; 0 makes none fail. Creations are counted from this call on.
#pragma once

void FailCreationForTesting(unsigned long nth);
// Creations counted since the last FailCreationForTesting.
unsigned long CreationsForTesting();
