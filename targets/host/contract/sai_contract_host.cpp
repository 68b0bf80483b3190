// The host's audio output under its contract test: step mode, where one step is
// the time of one half-buffer.
#include "mivo_hal/audio/mivo_hal_sai_host.h"
#include "mivo_hal/contract/sai_contract.h"
#include "mivo_hal/mivo_hal_sai.h"

void sai_contract_reset(void) {
    mivo_hal_sai_test_set_step_mode(true);
    mivo_hal_sai_test_reset();
    mivo_hal_sai_set_callback(nullptr, nullptr);
}

void sai_contract_pass_half(void) {
    mivo_hal_sai_test_step();
}
