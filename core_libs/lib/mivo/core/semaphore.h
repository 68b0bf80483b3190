// MivoSemaphore: binary (max 1) or counting semaphore. Release is interrupt-safe;
// acquire from an interrupt only with time-out 0. Watchable by an event loop.
#pragma once

#include "mivo/core/base.h"

typedef struct MivoSemaphore MivoSemaphore;

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void mivo_semaphore_free(MivoSemaphore* semaphore);
MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout);
MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore);
