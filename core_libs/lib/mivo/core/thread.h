// MivoThread: the unit of concurrency. Configured while stopped, started, and handed
// to the reaper (the Init thread) when its entry returns, so its owner can join and
// free it. Also per-thread stdout/stdin redirection, thread flags, signals and the
// thread list behind CPU statistics. Setters are for the owner while the thread is
// stopped; the state field is written only by the thread itself and the reaper.
#pragma once

#include <stdbool.h>

#include "mivo/core/base.h"
#include "mivo/core/kernel.h"
#include "mivo/core/string.h"

// Declares the thread object and everything that goes with it: allocation and setup, start and
// join, the calling thread's priority, flags, local storage and stdio, plus the reaper and the
// thread list behind CPU statistics. A thread is allocated, set up while stopped, started, and
// reported through its state callback as Starting, Running, Stopping and Stopped. The thread
// itself reports Running and Stopping; the reaper reports Stopped after the entry returns, and
// join waits for that. Functions taking a MivoThreadId accept any kernel task, and those with no
// thread argument act on the calling thread.
typedef struct MivoThread MivoThread;
// Opaque id of a kernel task; mivo_thread_get_id yields it for a MivoThread, and the enumeration
// stores the snapshot's task pointer in this type.
typedef void* MivoThreadId;

// The numbers do not follow the life cycle, which runs Starting, Running, Stopping, Stopped;
// compare states by name, not by order.
typedef enum {
    MivoThreadStateStopped = 0,
    MivoThreadStateStopping = 1,
    MivoThreadStateStarting = 2,
    MivoThreadStateRunning = 3,
} MivoThreadState;

typedef enum {
    MivoThreadPriorityNone = 0,
    MivoThreadPriorityIdle = 1,
    MivoThreadPriorityLowest = 14,
    MivoThreadPriorityLow = 15,
    MivoThreadPriorityNormal = 16,
    MivoThreadPriorityHigh = 17,
    MivoThreadPriorityHighest = 18,
    MivoThreadPriorityIsr = 31,
    MivoThreadPriorityInit = 4,
} MivoThreadPriority;

// The value returned becomes the thread's return code, read after join with
// mivo_thread_get_return_code.
typedef int32_t (*MivoThreadCallback)(void* context);
// Called on different threads for different states, so the context must tolerate access from the
// starter, the thread and the reaper.
typedef void (*MivoThreadStateCallback)(MivoThread* thread, MivoThreadState state, void* context);
// Its result is what mivo_thread_signal returns for that signal.
typedef bool (*MivoThreadSignalCallback)(uint32_t signal, void* argument, void* context);
typedef void (*MivoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
// Returns how many bytes were placed in buffer, at most size.
typedef size_t (*MivoThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

#define MivoThreadSignalExit 0

// Thread flag wait options.
#define MivoFlagWaitAny 0U
#define MivoFlagWaitAll 1U
// Without MivoFlagNoClear a successful wait clears the flags it waited for and leaves the others
// set.
#define MivoFlagNoClear 2U

// The largest accepted stack size; a value just above it, zero, or some in-range values such as
// 4098 fail the check.
#define MIVO_THREAD_STACK_SIZE_MAX 0x3FFFCU

void mivo_thread_init(void);

// The new thread takes its app id from the allocating thread.
MivoThread* mivo_thread_alloc(void);
MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context);
// A service entry must never return; if it does, the process crashes with a report naming the
// thread.
MivoThread* mivo_thread_alloc_service(
    const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context);
void mivo_thread_free(MivoThread* thread);

void mivo_thread_set_name(MivoThread* thread, const char* name);
void mivo_thread_set_appid(MivoThread* thread, const char* appid);
void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size);
void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback);
void mivo_thread_set_context(MivoThread* thread, void* context);
void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority);
void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback);
void mivo_thread_set_state_context(MivoThread* thread, void* context);
void mivo_thread_enable_heap_trace(MivoThread* thread);
void mivo_thread_disable_heap_trace(MivoThread* thread);
void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback, void* context);
MivoThreadSignalCallback mivo_thread_get_signal_callback(const MivoThread* thread);

void mivo_thread_start(MivoThread* thread);
// Returns true at once for a thread that was never started.
bool mivo_thread_join(MivoThread* thread);
MivoThreadState mivo_thread_get_state(MivoThread* thread);
int32_t mivo_thread_get_return_code(MivoThread* thread);
size_t mivo_thread_get_heap_size(MivoThread* thread);
MivoThreadId mivo_thread_get_id(MivoThread* thread);
MivoThreadId mivo_thread_get_current_id(void);
MivoThread* mivo_thread_get_current(void);
const char* mivo_thread_get_name(MivoThreadId thread_id);
const char* mivo_thread_get_appid(MivoThreadId thread_id);
size_t mivo_thread_get_stack_space(MivoThreadId thread_id);
bool mivo_thread_is_service(const MivoThread* thread);

void mivo_thread_set_current_priority(MivoThreadPriority priority);
MivoThreadPriority mivo_thread_get_current_priority(void);
void mivo_thread_yield(void);
void mivo_thread_suspend(MivoThreadId thread_id);

bool mivo_thread_signal(MivoThread* thread, uint32_t signal, void* argument);

// Flag functions return the flag word or a MivoStatus error cast to uint32_t; bit 31 is refused as
// a flag, so a result with it set is an error.
uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags);
uint32_t mivo_thread_flags_clear(uint32_t flags);
uint32_t mivo_thread_flags_get(void);
uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

void* mivo_thread_local_storage_pointer_get(uint32_t index);
void mivo_thread_local_storage_pointer_set(uint32_t index, void* value);

// Output is held until a line feed, a size cap, a flush or the end of the thread, then passed to
// the stdout callback.
size_t mivo_thread_stdout_write(const char* data, size_t size);
void mivo_thread_stdout_flush(void);
size_t mivo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);
// Unread bytes are handed out by the next reads before the stdin callback is asked for more.
void mivo_thread_stdin_unread(const char* data, size_t size);
void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context);
void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context);
// Stores the callback's context through context and returns the callback.
MivoThreadStdoutWriteCallback mivo_thread_get_stdout_callback(void** context);
// printf-style output through the calling thread's stdout.
int mivo_thread_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int mivo_thread_vprintf(const char* format, va_list args);
void mivo_thread_puts(const char* text);

// The reaper: the Init thread's endless loop once start-up is over.
[[noreturn]] void mivo_background(void);
// One reaper step; false when nothing arrived within the time-out.
bool mivo_thread_reap_one(uint32_t timeout);

// Boot waits for a started service to block once before starting the next.
bool mivo_thread_wait_first_block(MivoThread* thread, uint32_t timeout_ms);

// One entry of a thread list; the name and app id strings belong to the list, not to the thread.
typedef struct {
    MivoThreadId thread;
    const char* app_id;
    const char* name;
    MivoThreadPriority priority;
    uint32_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint64_t counter_previous;
    uint64_t counter_current;
    uint32_t tick;
} MivoThreadListItem;

typedef struct MivoThreadList MivoThreadList;

MivoThreadList* mivo_thread_list_alloc(void);
void mivo_thread_list_free(MivoThreadList* list);
size_t mivo_thread_list_size(const MivoThreadList* list);
MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* list, size_t index);
MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* list, MivoThreadId thread);
void mivo_thread_list_process(MivoThreadList* list, uint64_t runtime, uint32_t tick);
float mivo_thread_list_get_isr_time(const MivoThreadList* list);
// Refreshes the list from a kernel snapshot, drops tasks that ended, and recomputes each item's
// cpu share.
bool mivo_thread_enumerate(MivoThreadList* list);
