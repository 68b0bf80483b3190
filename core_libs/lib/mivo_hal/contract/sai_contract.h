// What the serial audio output contract test needs from a backend's test code
// besides the seam itself. Every target that implements mivo_hal_sai.h links
// sai_contract_test.cpp into a test program with these two.
#pragma once

// The output stopped, the amplifier off, no callback.
void sai_contract_reset(void);
// Lets the time of one half-buffer pass; returns once its event (if any) was raised.
void sai_contract_pass_half(void);
