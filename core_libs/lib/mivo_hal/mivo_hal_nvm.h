// Persistent registers of the board: boot mode, debug flag and the last crash
// message. Any thread.
#pragma once

#include <stdbool.h>

typedef enum {
    MivoHalNvmBootModeNormal = 0,
    MivoHalNvmBootModeUpdate = 1,
} MivoHalNvmBootMode;

MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void);
void mivo_hal_nvm_set_boot_mode(MivoHalNvmBootMode mode);
// One-shot requests kept across a reboot.
typedef enum {
    MivoHalNvmFlagRebootIntoShippingMode = 1,
} MivoHalNvmFlag;

bool mivo_hal_nvm_get_flag(MivoHalNvmFlag flag);
void mivo_hal_nvm_set_flag(MivoHalNvmFlag flag, bool set);
bool mivo_hal_nvm_is_debug(void);
void mivo_hal_nvm_set_debug(bool debug);
// The message of the crash that caused the last restart, or null.
const char* mivo_hal_nvm_get_crash_message(void);
void mivo_hal_nvm_set_crash_message(const char* message);
