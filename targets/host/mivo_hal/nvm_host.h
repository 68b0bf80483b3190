// Host-only side of the persistent registers: they are files in the state
// directory (see nvm_host.cpp). Tests use the reload to play a reboot.
#pragma once

// Forgets the registers held in memory; the next call reads them again from the
// state directory (defaults without one), as the next boot would.
void mivo_hal_nvm_host_reload(void);
