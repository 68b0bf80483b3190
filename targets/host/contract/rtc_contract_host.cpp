// The host's real-time clock under its contract test: power-on is an empty state
// directory (no stored offset, so the host clock), and a reboot drops the offset
// held in memory so it is read back from the state directory.
#include "contract/contract_host.h"
#include "mivo_hal/contract/rtc_contract.h"
#include "mivo_hal/rtc/mivo_hal_rtc_host.h"

void rtc_contract_power_on(void) {
    contract_host_fresh_state_dir();
    mivo_hal_rtc_test_release();
}

void rtc_contract_reboot(void) {
    mivo_hal_rtc_test_release();
}
