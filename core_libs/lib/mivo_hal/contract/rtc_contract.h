// What the real-time clock contract test needs from a backend's test code besides
// the seam itself. Every target that implements mivo_hal_rtc.h links
// rtc_contract_test.cpp into a test program with these two.
#pragma once

// A clock in its power-on state with nothing stored from earlier tests.
void rtc_contract_power_on(void);
// Plays a reboot: the clock keeps running on its own while the firmware restarts.
void rtc_contract_reboot(void);
