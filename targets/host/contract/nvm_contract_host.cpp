// The host's persistent registers under their contract test: each erase gives them
// a fresh, empty state directory, and a reboot drops what the board file cached.
#include "contract/contract_host.h"
#include "mivo_hal/contract/nvm_contract.h"
#include "mivo_hal/nvm_host.h"

void nvm_contract_erase(void) {
    contract_host_fresh_state_dir();
    mivo_hal_nvm_host_reload();
}

void nvm_contract_reboot(void) {
    mivo_hal_nvm_host_reload();
}
