// What the power service needs from the board besides the charger: files on the
// SD card (until the storage service takes over), and the processor and
// co-processor resets. One implementation per target; power service thread only.
#pragma once

#include <stdbool.h>
#include <stddef.h>

typedef struct PowerFile PowerFile;

// Opens a file by its device path ("/bkp/...", "/ext/..."); null when missing.
PowerFile* power_file_open(const char* path);
// Up to `size` bytes; fewer at the end of the file or on an error.
size_t power_file_read(PowerFile* file, void* buffer, size_t size);
void power_file_close(PowerFile* file);

// Restarts the network co-processor, into its boot loader when asked.
void power_platform_coprocessor_reset(bool boot_loader);
// Resets this processor.
[[noreturn]] void power_platform_reset(void);
// Leaves the firmware for this processor's built-in boot loader.
[[noreturn]] void power_platform_enter_boot_loader(void);
