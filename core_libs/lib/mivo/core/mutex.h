// MivoMutex: normal or recursive lock with an owner. Any thread; never in interrupts.
#pragma once

#include "mivo/core/base.h"
#include "mivo/core/thread.h"

typedef enum {
    MivoMutexTypeNormal = 0,
    MivoMutexTypeRecursive = 1,
} MivoMutexType;

typedef struct MivoMutex MivoMutex;

MivoMutex* mivo_mutex_alloc(MivoMutexType type);
void mivo_mutex_free(MivoMutex* mutex);
MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout);
MivoStatus mivo_mutex_release(MivoMutex* mutex);
MivoThreadId mivo_mutex_get_owner(MivoMutex* mutex);
