// What the persistent-register contract test needs from a backend's test code
// besides the seam itself. Every target that implements mivo_hal_nvm.h links
// nvm_contract_test.cpp into a test program with these two.
#pragma once

// Erased registers: every value at its default, no crash message.
void nvm_contract_erase(void);
// Plays a reboot: whatever the backend caches is dropped and read back.
void nvm_contract_reboot(void);
