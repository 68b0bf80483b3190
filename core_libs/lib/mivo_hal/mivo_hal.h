// Board bring-up. mivo_hal_init_early runs before the kernel (persistent flags,
// log level); mivo_hal_init runs in the Init thread (log sinks and the rest).
#pragma once

#include <stdbool.h>
#include <stdint.h>

void mivo_hal_init_early(void);
void mivo_hal_init(void);
// Resets the board. On the host the launcher starts the program again.
[[noreturn]] void mivo_hal_reset(void);
// Leaves the firmware for the processor's built-in boot loader. On the host there is
// none: the launcher starts the program again, as after a reset.
[[noreturn]] void mivo_hal_enter_boot_loader(void);
// Cuts the power (ship mode). On the host the program ends for good.
[[noreturn]] void mivo_hal_power_off(void);
