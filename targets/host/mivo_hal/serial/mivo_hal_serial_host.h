// Host-only side of the serial seam: the co-processor port is a pair of Unix
// stream sockets served by the co-processor simulator. The data socket carries the
// exact line bytes; the pin socket carries the reset line, the boot pin and CTS as
// text lines ("reset 0|1", "boot 0|1", "release" out; "cts 0|1" in).
#pragma once

#include "mivo_hal/mivo_hal_serial.h"

#define MIVO_HAL_SERIAL_HOST_DATA_SOCKET "coproc.sock"
#define MIVO_HAL_SERIAL_HOST_PIN_SOCKET "coproc_pins.sock"

// A port on explicit socket paths (tests); free it with mivo_hal_serial_release.
MivoHalSerial* mivo_hal_serial_host_open(const char* data_path, const char* pin_path);
// The reset pulse on this port's pin socket, as mivo_hal_power_reset_917 does for
// the acquired co-processor port.
void mivo_hal_serial_host_reset_peer(MivoHalSerial* serial, bool to_dfu);
