/*
 * Implements a byte stream over a ring whose head and tail move modulo length, with all state
 * under the kernel lock. send waits for room for the whole write, capped at the capacity, then
 * writes whatever fits. receive blocks only on an empty ring, until the trigger level is reached
 * or its deadline passes. Each side wakes the other's wait queue and notifies the event-loop link.
 * The blocked counter lets reset refuse while any task waits.
 */
#include "mivo/core/stream_buffer.h"

#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/event_loop_contract.h"
#include "mivo/core/heap.h"
#include "mivo/core/port.h"

// A ring of size + 1 bytes, one always kept free as on the device. State guarded by
// the kernel lock.
struct MivoStreamBuffer {
    MivoEventLoopLink link;
    // Because one byte stays free, head == tail always means empty. For size 4, length is 5 and
    // the ring is full at 4 bytes used.
    size_t length; // ring size: requested size + 1
    size_t trigger_level;
    size_t head;
    size_t tail;
    // The number of tasks sleeping in send or receive right now.
    uint32_t blocked;
    PortWaitQueue* readers;
    PortWaitQueue* writers;
    uint8_t storage[];
};

static size_t used(const MivoStreamBuffer* buffer) {
    // Adding length keeps the subtraction from wrapping; for length 5, head 3 and tail 1 this
    // gives (1 + 5 - 3) % 5 = 3.
    return (buffer->tail + buffer->length - buffer->head) % buffer->length;
}

static size_t space(const MivoStreamBuffer* buffer) {
    return buffer->length - 1 - used(buffer);
}

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    mivo_check(!port_in_isr());
    mivo_check(size > 0);
    // A trigger level of 0 is treated as 1, so a reader wakes on the first byte.
    if(trigger_level == 0) trigger_level = 1;
    mivo_check(trigger_level <= size);
    MivoStreamBuffer* buffer = (MivoStreamBuffer*)mivo_malloc(sizeof(MivoStreamBuffer) + size + 1);
    buffer->length = size + 1;
    buffer->trigger_level = trigger_level;
    buffer->readers = port_wait_queue_alloc();
    buffer->writers = port_wait_queue_alloc();
    return buffer;
}

void mivo_stream_buffer_free(MivoStreamBuffer* buffer) {
    mivo_check(buffer != nullptr);
    mivo_check(!port_in_isr());
    mivo_check(buffer->link.item_in == nullptr && buffer->link.item_out == nullptr);
    port_wait_queue_free(buffer->readers);
    port_wait_queue_free(buffer->writers);
    mivo_free(buffer);
}

size_t mivo_stream_buffer_send(MivoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    mivo_check(buffer != nullptr);
    mivo_check(data != nullptr || length == 0);
    // From an interrupt, send never blocks.
    if(port_in_isr()) timeout = 0;
    uint64_t deadline = port_deadline(timeout);
    port_kernel_lock();
    // Wait for room for the whole write, then write what fits.
    size_t wanted = length < buffer->length - 1 ? length : buffer->length - 1;
    while(space(buffer) < wanted && timeout != 0) {
        buffer->blocked++;
        bool in_time = port_wait_until(buffer->writers, deadline);
        buffer->blocked--;
        // On time-out the write still goes ahead with whatever room there is, which may be zero.
        if(!in_time) break;
    }
    size_t count = space(buffer);
    if(count > length) count = length;
    const uint8_t* bytes = (const uint8_t*)data;
    for(size_t i = 0; i < count; i++) {
        buffer->storage[buffer->tail] = bytes[i];
        buffer->tail = (buffer->tail + 1) % buffer->length;
    }
    // Readers are woken only once the fill reaches the trigger level, not on every byte.
    if(count > 0 && used(buffer) >= buffer->trigger_level) {
        port_wake_all(buffer->readers);
        mivo_event_loop_link_notify(&buffer->link, MivoEventLoopEventIn);
    }
    port_kernel_unlock();
    return count;
}

size_t mivo_stream_buffer_receive(MivoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    mivo_check(buffer != nullptr);
    mivo_check(data != nullptr || length == 0);
    if(port_in_isr()) timeout = 0;
    uint64_t deadline = port_deadline(timeout);
    port_kernel_lock();
    // A reader blocks only on an empty buffer and wakes at the trigger level.
    if(used(buffer) == 0) {
        while(used(buffer) < buffer->trigger_level && timeout != 0) {
            buffer->blocked++;
            bool in_time = port_wait_until(buffer->readers, deadline);
            buffer->blocked--;
            if(!in_time) break;
        }
    }
    // A read that times out returns whatever arrived, which may be 0.
    size_t count = used(buffer);
    if(count > length) count = length;
    uint8_t* bytes = (uint8_t*)data;
    for(size_t i = 0; i < count; i++) {
        bytes[i] = buffer->storage[buffer->head];
        buffer->head = (buffer->head + 1) % buffer->length;
    }
    // Any byte consumed wakes the writers; each one re-checks space in its own loop.
    if(count > 0) {
        port_wake_all(buffer->writers);
        mivo_event_loop_link_notify(&buffer->link, MivoEventLoopEventOut);
    }
    port_kernel_unlock();
    return count;
}

size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* buffer) {
    mivo_check(buffer != nullptr);
    port_kernel_lock();
    size_t count = used(buffer);
    port_kernel_unlock();
    return count;
}

size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* buffer) {
    mivo_check(buffer != nullptr);
    port_kernel_lock();
    size_t count = space(buffer);
    port_kernel_unlock();
    return count;
}

MivoStatus mivo_stream_buffer_reset(MivoStreamBuffer* buffer) {
    mivo_check(buffer != nullptr);
    port_kernel_lock();
    // Reset is refused while a reader or writer sleeps on the buffer.
    if(buffer->blocked) {
        port_kernel_unlock();
        return MivoStatusError;
    }
    buffer->head = 0;
    buffer->tail = 0;
    // Emptying the ring gives writers room; readers are not woken because there is nothing to
    // read.
    port_wake_all(buffer->writers);
    mivo_event_loop_link_notify(&buffer->link, MivoEventLoopEventOut);
    port_kernel_unlock();
    return MivoStatusOk;
}

static MivoEventLoopLink* stream_get_link(void* object) {
    return &((MivoStreamBuffer*)object)->link;
}

static bool stream_get_level(void* object, MivoEventLoopEvent event) {
    MivoStreamBuffer* buffer = (MivoStreamBuffer*)object;
    // In reports any byte present, not the trigger level.
    if(event == MivoEventLoopEventIn) return used(buffer) > 0;
    return space(buffer) > 0;
}

const MivoEventLoopContract mivo_stream_buffer_contract = {stream_get_link, stream_get_level};
