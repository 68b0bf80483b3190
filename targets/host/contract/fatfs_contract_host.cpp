// The host's FAT volumes under their contract test: each card is a pair of empty
// directories in a fresh state directory, with the default card and partition sizes.
#include <filesystem>
#include <string>

#include "contract/contract_host.h"
#include "mivo_hal/contract/fatfs_contract.h"
#include "mivo_hal/fatfs/fat_host.h"
#include "mivo_hal/host_config.h"

void fat_contract_insert_blank_card(void) {
    contract_host_fresh_state_dir();
    std::string card = std::string(host_config.state_dir) + "/sd";
    std::filesystem::create_directories(card + "/bkp");
    std::filesystem::create_directories(card + "/ext");
    fat_host_configure(nullptr);
}

void fat_contract_remove_card(void) {
    fat_host_configure(nullptr);
}
