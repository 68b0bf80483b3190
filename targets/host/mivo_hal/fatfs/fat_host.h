// Host controls of the simulated SD card: where its volumes live, how big they
// pretend to be, a clock override, and fault injection for power-cut tests. Tests
// call these directly; the firmware configures the card from the state directory
// and the board control socket reaches the same knobs ("sd_capacity", "sd_fault").
#pragma once

#include <stdint.h>

#include "mivo_hal/mivo_hal_fatfs.h"

typedef struct {
    // Directory holding "bkp" and "ext" (one per volume) and their label files.
    // Null: "<state>/sd", or no card at all without a state directory.
    const char* card_dir;
    uint64_t card_bytes; // 0: 8 GiB
    // Size of the first partition when the card has no partition file yet
    // (0: 256 MiB). The second partition gets the rest of the card.
    uint64_t first_partition_bytes;
} FatHostConfig;

typedef enum {
    FatHostFaultNone = 0,
    FatHostFaultFail = 1, // the step fails; a write stores half of its data first
    FatHostFaultKill = 2, // the power goes: half a write, then the program ends
} FatHostFault;

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every volume, open object and override, then takes the new card.
void fat_host_configure(const FatHostConfig* config);
// Pretends the volume holds `bytes` in total (0: back to the partition size).
void fat_host_set_capacity(uint8_t volume, uint64_t bytes);
// Stops the clock at `seconds` (0: the host clock again).
void fat_host_set_time(uint32_t seconds);

// Modifying steps (creating or truncating opens, writes, truncates, syncs, removes,
// mkdirs, renames) are counted from the last arm; step `step` (1 = the next one)
// gets `fault`. The fault fires once.
void fat_host_fault_arm(uint32_t step, FatHostFault fault);
uint32_t fat_host_fault_steps(void);

#ifdef __cplusplus
}
#endif
