// MivoApiLock: the one-shot latch a caller waits on after posting a request until
// the service has filled in the answer.
#pragma once

#include "mivo/core/event_flag.h"

typedef MivoEventFlag* MivoApiLock;

MivoApiLock mivo_api_lock_alloc(void);
void mivo_api_lock_release(MivoApiLock lock);
void mivo_api_lock_wait_and_free(MivoApiLock lock);
