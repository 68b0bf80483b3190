// Kernel port: the one seam between the core runtime and the kernel beneath it.
// Every blocking primitive of the runtime is built from the kernel lock, wait queues,
// the tick and tasks declared here. One implementation per target (the host one
// lives in targets/host/kernel). Callable from any thread; functions that take the
// kernel lock are marked.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"

typedef struct PortTask PortTask;
typedef struct PortWaitQueue PortWaitQueue;
typedef void (*PortTaskEntry)(void* argument);

// Kernel-side task states, as the thread list reports them.
typedef enum {
    PortTaskStateRunning,
    PortTaskStateReady,
    PortTaskStateBlocked,
    PortTaskStateSuspended,
    PortTaskStateDeleted,
    PortTaskStateInvalid,
} PortTaskState;

typedef struct {
    PortTask* task;
    const char* name;
    uint32_t priority;
    PortTaskState state;
    uintptr_t stack_address;
    size_t stack_size;
    size_t stack_min_free;
    uint64_t runtime_counter;
} PortTaskInfo;

void port_init(void);
void port_kernel_start(void);
// Runs the kernel; on the host the calling thread waits for the end of the program.
void port_kernel_run(void);
bool port_kernel_is_running(void);

// The global kernel lock stands for critical sections and scheduler suspension.
// It is recursive; simulated interrupts hold it while they run.
void port_kernel_lock(void);
void port_kernel_unlock(void);
bool port_kernel_lock_held(void);

// Wait queues. port_wait_until must be called with the kernel lock held exactly once;
// it drops the lock while asleep. Returns false when the deadline passed.
PortWaitQueue* port_wait_queue_alloc(void);
void port_wait_queue_free(PortWaitQueue* queue);
bool port_wait_until(PortWaitQueue* queue, uint64_t deadline);
void port_wake_all(PortWaitQueue* queue);

// Tick: milliseconds. The 64-bit count never wraps and is what deadlines use; the
// 32-bit tick the firmware sees starts at a configurable offset so wrap-around can
// be tested.
uint64_t port_get_tick64(void);
uint32_t port_get_tick(void);
// Deadline for a time-out in ticks; MivoWaitForever gives UINT64_MAX.
uint64_t port_deadline(uint32_t timeout);
void port_tick_set_offset(uint32_t offset);

// Test clock: while manual, time moves only through port_clock_advance, which also
// wakes every timed waiter whose deadline it passes.
void port_clock_set_manual(bool manual);
bool port_clock_is_manual(void);
void port_clock_advance(uint32_t ms);

// Tasks.
// Created tasks start only on port_task_run, so the caller can store the handle first.
PortTask* port_task_alloc(const char* name, uint32_t priority, size_t stack_size, PortTaskEntry entry, void* argument);
void port_task_run(PortTask* task);
// The calling task; host threads the kernel did not create are adopted on first use.
PortTask* port_task_current(void);
// Waits until the task's entry has returned and releases it. Not on itself.
void port_task_delete(PortTask* task);
const char* port_task_get_name(PortTask* task);
PortTaskState port_task_get_state(PortTask* task);
void* port_task_get_local(PortTask* task, uint32_t index);
void port_task_set_local(PortTask* task, uint32_t index, void* value);
uint32_t port_task_get_priority(PortTask* task);
void port_task_set_priority(PortTask* task, uint32_t priority);
size_t port_task_get_stack_min_free(PortTask* task);
void port_task_yield(void);
void port_task_sleep(uint32_t ticks);
bool port_task_is_idle(void);
size_t port_task_snapshot(PortTaskInfo* info, size_t capacity, uint64_t* total_runtime);

// Boot starts the next service only after the previous one first blocked. Every
// wait path marks the calling task; returns false when the bound passed first.
bool port_task_wait_first_block(PortTask* task, uint32_t timeout_ms);

// Notification slots (0: kernel, 1: thread flags, 2: event loop wake-ups).
#define PORT_NOTIFY_SLOTS 3
uint32_t port_notify_set(PortTask* task, uint32_t slot, uint32_t bits);
uint32_t port_notify_clear(PortTask* task, uint32_t slot, uint32_t bits);
uint32_t port_notify_get(PortTask* task, uint32_t slot);
// Waits on the calling task's slot until any (or all) of `bits` are set. On success
// stores the value seen in *value and clears the awaited bits when `clear` is set.
// Returns Ok, ErrorResource (timeout 0) or ErrorTimeout.
MivoStatus port_notify_wait(uint32_t slot, uint32_t bits, bool all, bool clear, uint32_t timeout, uint32_t* value);

// Simulated interrupt context: a thread-local flag set while an "interrupt handler"
// runs with the kernel lock held.
bool port_in_isr(void);
const char* port_isr_name(void);
void port_isr_enter(const char* name);
void port_isr_exit(void);

void port_delay_us(uint32_t us);

// End of a crash report: halt (debugger attached or persistent debug flag) or
// restart. The message is kept for the next boot.
bool port_crash_should_halt(void);
[[noreturn]] void port_crash_halt(void);
[[noreturn]] void port_crash_restart(const char* message);
