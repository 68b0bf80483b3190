// MivoStreamBuffer: a byte stream with one reader and one writer at a time. A
// blocked reader wakes once the trigger level is reached. Watchable by an event loop.
#pragma once

#include "mivo/core/base.h"

typedef struct MivoStreamBuffer MivoStreamBuffer;

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level);
void mivo_stream_buffer_free(MivoStreamBuffer* buffer);
size_t mivo_stream_buffer_send(MivoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t mivo_stream_buffer_receive(MivoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* buffer);
size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* buffer);
MivoStatus mivo_stream_buffer_reset(MivoStreamBuffer* buffer);
