// The processor's boot loader on the host: there is none, so entering it restarts the
// program, the nearest thing a launcher can offer.
#include "mivo_hal/mivo_hal.h"

void mivo_hal_enter_boot_loader(void) {
    mivo_hal_reset();
}
