// The network co-processor's reset line and boot pin. Called by the thread that
// owns the co-processor link; blocks for the reset pulse (20 ms, plus 150 ms when
// entering the boot loader).
#pragma once

#include <stdbool.h>

// Resets the co-processor; `to_dfu` holds its boot pin low so it starts its boot
// loader instead of its firmware.
void mivo_hal_power_reset_917(bool to_dfu);
