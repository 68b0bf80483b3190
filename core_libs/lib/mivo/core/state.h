// MivoState: a fixed-size observable value. Anyone may read it; subscribers are
// called, in subscription order, on every change, in the changing thread and under
// the state's lock (they must not touch the same state).
#pragma once

#include "mivo/core/base.h"

typedef struct MivoState MivoState;
typedef struct MivoStateSub MivoStateSub;
typedef void (*MivoStateCallback)(const void* value, void* context);

MivoState* mivo_state_alloc(size_t item_size);
void mivo_state_set(MivoState* state, const void* value);
void mivo_state_get(MivoState* state, void* value);
void* mivo_state_acquire(MivoState* state);
void mivo_state_release(MivoState* state);
MivoStateSub* mivo_state_subscribe(MivoState* state, MivoStateCallback callback, void* context);
MivoStateSub* mivo_state_get_subscribe(MivoState* state, void* value, MivoStateCallback callback, void* context);
void mivo_state_unsubscribe(MivoStateSub* subscription);
// The lock time-out after which a wedged state is a crash (host tests shorten it).
void mivo_state_set_lock_timeout(uint32_t timeout_ms);
