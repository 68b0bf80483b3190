// Records: the process-wide registry where services publish their handles under
// fixed names and others find them, waiting until they exist. Any thread; never in
// interrupts. The registry is guarded by its own mutex.
#pragma once

#include <stdbool.h>

void mivo_record_init(void);
void mivo_record_create(const char* name, void* data);
void* mivo_record_open(const char* name);
void mivo_record_close(const char* name);
bool mivo_record_destroy(const char* name);
bool mivo_record_exists(const char* name);
