// MivoMessageQueue: fixed-size messages copied in and out, first in first out.
// Put and get work from interrupts with time-out 0. Watchable by an event loop.
#pragma once

#include "mivo/core/base.h"

typedef struct MivoMessageQueue MivoMessageQueue;

MivoMessageQueue* mivo_message_queue_alloc(uint32_t capacity, uint32_t message_size);
void mivo_message_queue_free(MivoMessageQueue* queue);
MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* message, uint32_t timeout);
MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* message, uint32_t timeout);
uint32_t mivo_message_queue_get_capacity(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue);
MivoStatus mivo_message_queue_reset(MivoMessageQueue* queue);
