// MivoEventFlag: 24 event bits. Set, clear and get are interrupt-safe; wait is not.
// Watchable by an event loop.
#pragma once

#include "mivo/core/base.h"
#include "mivo/core/thread.h"

typedef struct MivoEventFlag MivoEventFlag;

#define MIVO_EVENT_FLAG_BITS 0xFFFFFFU

MivoEventFlag* mivo_event_flag_alloc(void);
void mivo_event_flag_free(MivoEventFlag* flag);
uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t bits);
uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t bits);
uint32_t mivo_event_flag_get(MivoEventFlag* flag);
uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t bits, uint32_t options, uint32_t timeout);
