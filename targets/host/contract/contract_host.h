// Shared pieces of the host bindings of the seams' contract tests.
#pragma once

// Points the host board at a new, empty state directory; the previous one is
// removed, and so is the last one when the test program ends.
void contract_host_fresh_state_dir(void);
