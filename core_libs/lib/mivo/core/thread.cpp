/*
 * Builds the firmware's thread object on a port task layer: a MivoThread record is configured
 * while stopped, and mivo_thread_start creates a task that runs thread_body. thread_body binds the
 * record to the task's local slot, runs the callback, optionally reports the heap balance, flushes
 * stdout, and hands the record to a reaper queue. The reaper, run by mivo_background, deletes the
 * task, marks the record Stopped, and runs the Stopped callback with `reaping` set, so that join
 * and free wait until that callback is done; a free from inside that callback is detected through
 * reaper_current. mivo_thread_init must run before any thread finishes, since thread_body posts to
 * the queue it creates. The file also gives each thread line-buffered stdout, a stdin with
 * pushback, thread flags over task notifications, and one local-storage slot for other users.
 */
#include "mivo/core/thread.h"

#include <atomic>
#include <new>
#include <stdio.h>
#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/log.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/mutex.h"
#include "mivo/core/port.h"

#define TAG "MivoThread"

namespace {

// Thread-local slot 1 of every task holds its MivoThread; slot 0 is for others.
constexpr uint32_t kCurrentThreadSlot = 1;
// Notification index passed to the port_notify calls for thread flags.
constexpr uint32_t kThreadFlagsSlot = 1;
// Capacity in record pointers; thread_body waits forever on a full queue, so a ninth finishing
// thread blocks until the reaper takes one.
constexpr uint32_t kReaperQueueSize = 8;
// Join rechecks at least every 2 ticks, so a missed wake-up delays it by at most that much.
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapTraceSettleMs = 33;
// A line without a line feed is flushed at this size so "\r"-only output cannot
// grow the buffer without bound.
constexpr size_t kStdoutBufferCap = 512;

// Created once by mivo_thread_init; each item is one MivoThread pointer.
MivoMessageQueue* reaper_queue;
// The thread whose Stopped callback the reaper is running, and whether that
// callback freed it (start-up hooks free their own thread there). Reaper thread only.
std::atomic<PortTask*> reaper_task;
MivoThread* reaper_current;
bool reaper_current_freed;

} // namespace

struct MivoThread {
    // Null before start and again after the reaper deletes the task.
    PortTask* task;
    // Atomic because other tasks read it without taking a lock, as in mivo_thread_get_state.
    std::atomic<MivoThreadState> state;
    // Written by thread_body from the callback's result; read only once the thread is Stopped.
    int32_t ret;
    MivoThreadCallback callback;
    void* context;
    MivoThreadStateCallback state_callback;
    void* state_context;
    // Guards the signal callback against being changed while another thread calls it.
    MivoMutex* signal_mutex;
    MivoThreadSignalCallback signal_callback;
    void* signal_context;
    // Owned heap copy made by set_owned_text; the appid field below is handled the same way.
    char* name;
    char* appid;
    MivoThreadPriority priority;
    size_t stack_size;
    // Allocation balance measured when the callback returns; set only when the heap trace is
    // enabled.
    size_t heap_size;
    struct {
        MivoThreadStdoutWriteCallback write_callback;
        // Holds a partial line until a line feed, the size cap or a flush sends it to the sink.
        MivoString* buffer;
        void* context;
    } output;
    struct {
        MivoThreadStdinReadCallback read_callback;
        // Bytes pushed back by mivo_thread_stdin_unread, handed out before the read callback is
        // asked.
        MivoString* unread_buffer;
        void* context;
    } input;
    // Service threads must never return and cannot be joined or freed, nor have their stack size
    // changed.
    bool is_service;
    bool heap_trace_enabled;
    // Set while the reaper runs the Stopped callback; joins and frees wait for it
    // (kernel lock).
    bool reaping;
    // Woken when reaping ends, so joins do not sleep a whole poll period.
    PortWaitQueue* stopped_queue;
};

// Stores the state first and then runs the state callback on the calling task; thread_body uses it
// for Running and Stopping.
static void thread_set_state(MivoThread* thread, MivoThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// Maps a task handle to its record through local slot 1, so a task not started by
// mivo_thread_start yields null unless something else filled that slot.
static MivoThread* thread_of(MivoThreadId thread_id) {
    if(thread_id == nullptr) return nullptr;
    return (MivoThread*)port_task_get_local((PortTask*)thread_id, kCurrentThreadSlot);
}

static void thread_body(void* argument) {
    MivoThread* thread = (MivoThread*)argument;
    PortTask* task = port_task_current();
    mivo_check(thread != nullptr);
    // The slot must be empty, so a task can be bound to one record only.
    mivo_check(port_task_get_local(task, kCurrentThreadSlot) == nullptr);
    port_task_set_local(task, kCurrentThreadSlot, thread);

    // mivo_thread_start sets Starting before the task exists, so the body always finds that state.
    mivo_check(thread->state == MivoThreadStateStarting);
    thread_set_state(thread, MivoThreadStateRunning);

    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(task);

    thread->ret = thread->callback(thread->context);

    if(thread->is_service) mivo_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        // Give work handed to other threads a moment to release its memory.
        mivo_delay_ms(kHeapTraceSettleMs);
        thread->heap_size = memmgr_heap_get_thread_memory(task);
        mivo_log_print_format(thread->heap_size ? MivoLogLevelError : MivoLogLevelInfo, TAG,
            "%s allocation balance: %zu", thread->name ? thread->name : "Thread", thread->heap_size);
        memmgr_heap_disable_thread_trace(task);
    }

    mivo_check(thread->state == MivoThreadStateRunning);
    // Flushed while the slot still binds this task to its record, because the flush finds its
    // buffer through the current thread.
    mivo_thread_stdout_flush();
    thread_set_state(thread, MivoThreadStateStopping);

    // Once the record is posted the reaper may mark it Stopped and a Stopped callback may free it,
    // so the body must not touch the record after this call.
    mivo_check(mivo_message_queue_put(reaper_queue, &thread, MivoWaitForever) == MivoStatusOk);
    // Returning ends the host thread; the reaper deletes the task and marks it Stopped.
}

void mivo_thread_init(void) {
    // Calling init twice fails this check.
    mivo_check(reaper_queue == nullptr);
    reaper_queue = mivo_message_queue_alloc(kReaperQueueSize, sizeof(MivoThread*));
}

// Handles one finished thread; returns false if nothing arrives within `timeout`.
bool mivo_thread_reap_one(uint32_t timeout) {
    MivoThread* thread = nullptr;
    if(mivo_message_queue_get(reaper_queue, &thread, timeout) != MivoStatusOk) return false;
    PortTask* task = thread->task;
    mivo_check(port_task_get_local(task, kCurrentThreadSlot) == thread);
    // The slot is cleared before the task is deleted, so the finished task no longer maps to the
    // record.
    port_task_set_local(task, kCurrentThreadSlot, nullptr);
    port_task_delete(task);
    thread->task = nullptr;

    // Setting `reaping` and Stopped in one locked step means a join that sees Stopped also sees
    // `reaping` and keeps waiting until the callback is done.
    port_kernel_lock();
    thread->reaping = true;
    thread->state = MivoThreadStateStopped;
    port_kernel_unlock();
    // Records which task and record are being reaped, so mivo_thread_free called from this
    // callback frees without waiting on `reaping`, which only clears after the callback returns.
    reaper_task = port_task_current();
    reaper_current = thread;
    reaper_current_freed = false;
    if(thread->state_callback) thread->state_callback(thread, MivoThreadStateStopped, thread->state_context);
    // If the callback freed the record, its fields and wait queue are gone, so nothing here may
    // touch them.
    if(!reaper_current_freed) {
        port_kernel_lock();
        thread->reaping = false;
        port_wake_all(thread->stopped_queue);
        port_kernel_unlock();
    }
    reaper_current = nullptr;
    return true;
}

// Never returns; a task running it reaps finished threads for the whole system.
void mivo_background(void) {
    for(;;) {
        mivo_thread_reap_one(MivoWaitForever);
    }
}

// Setters require Stopped, so a record's configuration cannot change while its task runs.
static void check_stopped(MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(thread->state == MivoThreadStateStopped);
}

MivoThread* mivo_thread_alloc(void) {
    MivoThread* thread = (MivoThread*)mivo_malloc(sizeof(MivoThread));
    // The atomic is constructed in place inside the raw allocation; mivo_thread_free destroys it
    // explicitly before freeing.
    new(&thread->state) std::atomic<MivoThreadState>(MivoThreadStateStopped);
    thread->output.buffer = mivo_string_alloc();
    thread->input.unread_buffer = mivo_string_alloc();
    thread->signal_mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    thread->stopped_queue = port_wait_queue_alloc();
    thread->priority = MivoThreadPriorityNormal;

    // Before the kernel runs the thread is tagged "driver"; later it inherits the caller's appid,
    // or "unknown" when the caller has no record or no appid.
    if(!port_kernel_is_running()) {
        mivo_thread_set_appid(thread, "driver");
    } else {
        MivoThread* parent = mivo_thread_get_current();
        mivo_thread_set_appid(thread, parent && parent->appid ? parent->appid : "unknown");
    }
    return thread;
}

MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_name(thread, name);
    mivo_thread_set_stack_size(thread, stack_size);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

MivoThread* mivo_thread_alloc_service(
    const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context) {
    MivoThread* thread = mivo_thread_alloc_ex(name, stack_size, callback, context);
    // Marked as a service only after alloc_ex has set the stack size, because
    // mivo_thread_set_stack_size rejects services.
    thread->is_service = true;
    return thread;
}

void mivo_thread_free(MivoThread* thread) {
    check_stopped(thread);
    mivo_check(!thread->is_service);
    // Freeing from the reaper's own Stopped callback only flags the record as freed, since waiting
    // on `reaping` there would never end; any other caller waits until reaping is over.
    if(port_task_current() == reaper_task.load() && thread == reaper_current) {
        reaper_current_freed = true;
    } else {
        port_kernel_lock();
        while(thread->reaping) port_wait_until(thread->stopped_queue, UINT64_MAX);
        port_kernel_unlock();
    }
    mivo_free(thread->name);
    mivo_free(thread->appid);
    mivo_string_free(thread->output.buffer);
    mivo_string_free(thread->input.unread_buffer);
    mivo_mutex_free(thread->signal_mutex);
    port_wait_queue_free(thread->stopped_queue);
    // Matches the placement construction in mivo_thread_alloc.
    thread->state.~atomic();
    mivo_free(thread);
}

// Frees the old text and stores a duplicate of the new one; a null text leaves the field null.
static void set_owned_text(char** field, const char* text) {
    mivo_free(*field);
    *field = text ? mivo_strdup(text) : nullptr;
}

void mivo_thread_set_name(MivoThread* thread, const char* name) {
    check_stopped(thread);
    set_owned_text(&thread->name, name);
}

void mivo_thread_set_appid(MivoThread* thread, const char* appid) {
    check_stopped(thread);
    set_owned_text(&thread->appid, appid);
}

void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size) {
    check_stopped(thread);
    // The size must be positive, within the maximum and a multiple of 4: 1024 passes, 1022 fails.
    mivo_check(stack_size > 0 && stack_size <= MIVO_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    mivo_check(!thread->is_service);
    thread->stack_size = stack_size;
}

void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback) {
    check_stopped(thread);
    thread->callback = callback;
}

void mivo_thread_set_context(MivoThread* thread, void* context) {
    check_stopped(thread);
    thread->context = context;
}

void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority) {
    check_stopped(thread);
    // Priorities above MivoThreadPriorityIsr are rejected.
    mivo_check((uint32_t)priority <= MivoThreadPriorityIsr);
    thread->priority = priority;
}

void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback) {
    check_stopped(thread);
    thread->state_callback = callback;
}

void mivo_thread_set_state_context(MivoThread* thread, void* context) {
    check_stopped(thread);
    thread->state_context = context;
}

void mivo_thread_enable_heap_trace(MivoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void mivo_thread_disable_heap_trace(MivoThread* thread) {
    check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback, void* context) {
    mivo_check(thread != nullptr);
    // Only a stopped thread or the thread itself may change its signal callback.
    mivo_check(thread->state == MivoThreadStateStopped || thread == mivo_thread_get_current());
    // The mutex is recursive, so a signal callback that changes the callback of the thread whose
    // mutex is held, on the same task, does not deadlock.
    mivo_check(mivo_mutex_acquire(thread->signal_mutex, MivoWaitForever) == MivoStatusOk);
    thread->signal_callback = callback;
    thread->signal_context = context;
    mivo_mutex_release(thread->signal_mutex);
}

MivoThreadSignalCallback mivo_thread_get_signal_callback(const MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(mivo_mutex_acquire(thread->signal_mutex, MivoWaitForever) == MivoStatusOk);
    MivoThreadSignalCallback callback = thread->signal_callback;
    mivo_mutex_release(thread->signal_mutex);
    return callback;
}

// The callback runs on the signalling task while the mutex is held; with no callback the signal
// counts as not handled.
bool mivo_thread_signal(MivoThread* thread, uint32_t signal, void* argument) {
    mivo_check(thread != nullptr);
    mivo_check(mivo_mutex_acquire(thread->signal_mutex, MivoWaitForever) == MivoStatusOk);
    bool handled = false;
    if(thread->signal_callback) handled = thread->signal_callback(signal, argument, thread->signal_context);
    mivo_mutex_release(thread->signal_mutex);
    return handled;
}

void mivo_thread_start(MivoThread* thread) {
    check_stopped(thread);
    mivo_check(thread->callback != nullptr);
    mivo_check(thread->stack_size != 0);
    // Starting is set before the task is created, so thread_body's state check holds however soon
    // the task runs.
    thread->state = MivoThreadStateStarting;
    if(thread->state_callback) thread->state_callback(thread, MivoThreadStateStarting, thread->state_context);
    thread->task = port_task_alloc(thread->name, thread->priority, thread->stack_size, thread_body, thread);
    port_task_run(thread->task);
}

// Returns only once the thread is Stopped and its Stopped callback has finished; a service or the
// calling thread itself would never reach that, so both fail the checks.
bool mivo_thread_join(MivoThread* thread) {
    mivo_check(thread != nullptr);
    mivo_check(!thread->is_service);
    mivo_check(thread != mivo_thread_get_current());
    port_kernel_lock();
    while(thread->state != MivoThreadStateStopped || thread->reaping) {
        port_wait_until(thread->stopped_queue, port_deadline(kJoinPollTicks));
    }
    port_kernel_unlock();
    return true;
}

MivoThreadState mivo_thread_get_state(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread->state;
}

int32_t mivo_thread_get_return_code(MivoThread* thread) {
    check_stopped(thread);
    return thread->ret;
}

size_t mivo_thread_get_heap_size(MivoThread* thread) {
    check_stopped(thread);
    return thread->heap_size;
}

// The task handle, null before start and after reaping.
MivoThreadId mivo_thread_get_id(MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread->task;
}

MivoThreadId mivo_thread_get_current_id(void) {
    return port_task_current();
}

MivoThread* mivo_thread_get_current(void) {
    return thread_of(port_task_current());
}

// Null inside an interrupt or for a null id; otherwise the record's name, or the port task's own
// name for a task with no record.
const char* mivo_thread_get_name(MivoThreadId thread_id) {
    if(port_in_isr() || thread_id == nullptr) return nullptr;
    MivoThread* thread = thread_of(thread_id);
    if(thread) return thread->name;
    return port_task_get_name((PortTask*)thread_id);
}

// "system" is reported inside an interrupt and for tasks with no record or no appid.
const char* mivo_thread_get_appid(MivoThreadId thread_id) {
    if(port_in_isr()) return "system";
    MivoThread* thread = thread_of(thread_id);
    if(thread == nullptr || thread->appid == nullptr) return "system";
    return thread->appid;
}

size_t mivo_thread_get_stack_space(MivoThreadId thread_id) {
    if(port_in_isr() || thread_id == nullptr) return 0;
    return port_task_get_stack_min_free((PortTask*)thread_id);
}

bool mivo_thread_is_service(const MivoThread* thread) {
    mivo_check(thread != nullptr);
    return thread->is_service;
}

void mivo_thread_set_current_priority(MivoThreadPriority priority) {
    mivo_check((uint32_t)priority <= MivoThreadPriorityIsr);
    port_task_set_priority(port_task_current(), priority);
}

MivoThreadPriority mivo_thread_get_current_priority(void) {
    return (MivoThreadPriority)port_task_get_priority(port_task_current());
}

void mivo_thread_yield(void) {
    mivo_check(!port_in_isr());
    port_task_yield();
}

// Waits forever, under the kernel lock, on a wait queue that is never woken, so the call never
// returns.
void mivo_thread_suspend(MivoThreadId thread_id) {
    // Host threads can only suspend themselves; the runtime never suspends others.
    mivo_check(thread_id == port_task_current());
    PortWaitQueue* never = port_wait_queue_alloc();
    port_kernel_lock();
    for(;;) port_wait_until(never, UINT64_MAX);
}

bool mivo_thread_wait_first_block(MivoThread* thread, uint32_t timeout_ms) {
    // The thread must have been started and not yet reaped, because the task handle is needed.
    mivo_check(thread != nullptr && thread->task != nullptr);
    return port_task_wait_first_block(thread->task, timeout_ms);
}

uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags) {
    // Flags with bit 31 set are refused, and the error status is returned cast into the same value
    // that otherwise carries flags.
    if(thread_id == nullptr || (flags & 0x80000000U)) return (uint32_t)MivoStatusErrorParameter;
    return port_notify_set((PortTask*)thread_id, kThreadFlagsSlot, flags);
}

uint32_t mivo_thread_flags_clear(uint32_t flags) {
    if(port_in_isr()) return (uint32_t)MivoStatusErrorISR;
    if(flags & 0x80000000U) return (uint32_t)MivoStatusErrorParameter;
    return port_notify_clear(port_task_current(), kThreadFlagsSlot, flags);
}

uint32_t mivo_thread_flags_get(void) {
    if(port_in_isr()) return (uint32_t)MivoStatusErrorISR;
    return port_notify_get(port_task_current(), kThreadFlagsSlot);
}

uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(port_in_isr()) return (uint32_t)MivoStatusErrorISR;
    if(flags & 0x80000000U) return (uint32_t)MivoStatusErrorParameter;
    uint32_t value = 0;
    // MivoFlagWaitAll selects waiting for all the requested flags, and the flags are cleared on
    // return unless MivoFlagNoClear is given; the result is the flag value or the failing status.
    MivoStatus status = port_notify_wait(
        kThreadFlagsSlot, flags, (options & MivoFlagWaitAll) != 0, (options & MivoFlagNoClear) == 0, timeout, &value);
    if(status != MivoStatusOk) return (uint32_t)status;
    return value;
}

void* mivo_thread_local_storage_pointer_get(uint32_t index) {
    // Only slot 0 is offered, because slot 1 binds each task to its MivoThread.
    mivo_check(index == 0);
    return port_task_get_local(port_task_current(), index);
}

void mivo_thread_local_storage_pointer_set(uint32_t index, void* value) {
    mivo_check(index == 0);
    port_task_set_local(port_task_current(), index, value);
}

// The stream functions require the caller to be a started MivoThread, and a plain task fails this
// check.
static MivoThread* current_for_streams(void) {
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread != nullptr);
    return thread;
}

// Output goes to the thread's write callback if one is set, otherwise to the log transmitter;
// empty output is dropped.
static void stdout_sink(MivoThread* thread, const char* data, size_t size) {
    if(size == 0) return;
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        mivo_log_tx((const uint8_t*)data, size);
    }
}

static void stdout_flush_buffer(MivoThread* thread) {
    MivoString* buffer = thread->output.buffer;
    if(mivo_string_size(buffer) == 0) return;
    stdout_sink(thread, mivo_string_get_cstr(buffer), mivo_string_size(buffer));
    mivo_string_reset(buffer);
}

// Null or empty data only flushes. Data ending in a line feed flushes the buffer and is then sent
// whole, keeping the order. Other data is buffered byte by byte and flushed at each line feed or
// at the cap, so "ab\ncd" sends "ab\n" and keeps "cd".
size_t mivo_thread_stdout_write(const char* data, size_t size) {
    MivoThread* thread = current_for_streams();
    if(data == nullptr || size == 0) {
        stdout_flush_buffer(thread);
        return 0;
    }
    if(data[size - 1] == '\n') {
        stdout_flush_buffer(thread);
        stdout_sink(thread, data, size);
        return size;
    }
    for(size_t i = 0; i < size; i++) {
        mivo_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n' || mivo_string_size(thread->output.buffer) >= kStdoutBufferCap) {
            stdout_flush_buffer(thread);
        }
    }
    return size;
}

void mivo_thread_stdout_flush(void) {
    stdout_flush_buffer(current_for_streams());
}

void mivo_thread_set_stdout_callback(MivoThreadStdoutWriteCallback callback, void* context) {
    MivoThread* thread = current_for_streams();
    // Pending output is flushed first, so it goes to the old sink rather than the new one.
    stdout_flush_buffer(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

MivoThreadStdoutWriteCallback mivo_thread_get_stdout_callback(void** context) {
    MivoThread* thread = current_for_streams();
    if(context) *context = thread->output.context;
    return thread->output.write_callback;
}

void mivo_thread_set_stdin_callback(MivoThreadStdinReadCallback callback, void* context) {
    MivoThread* thread = current_for_streams();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

// Pushed-back bytes are served first, then the callback is asked for the rest. With 3 bytes pushed
// back and size 5, the 3 are copied, right() empties the pushback buffer, and the callback is
// asked for 2. The total is returned.
size_t mivo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    MivoThread* thread = current_for_streams();
    MivoString* unread = thread->input.unread_buffer;
    size_t taken = mivo_string_size(unread);
    if(taken > size) taken = size;
    if(taken) {
        memcpy(buffer, mivo_string_get_cstr(unread), taken);
        mivo_string_right(unread, taken);
    }
    if(taken < size && thread->input.read_callback) {
        taken += thread->input.read_callback(buffer + taken, size - taken, timeout, thread->input.context);
    }
    return taken;
}

// The new bytes are placed before any earlier pushback, so the most recent unread is read first;
// they are copied by count, not up to a terminator.
void mivo_thread_stdin_unread(const char* data, size_t size) {
    MivoThread* thread = current_for_streams();
    MivoString* pushed = mivo_string_alloc();
    for(size_t i = 0; i < size; i++) mivo_string_push_back(pushed, data[i]);
    mivo_string_cat(pushed, thread->input.unread_buffer);
    // move frees `pushed` after handing its contents over.
    mivo_string_move(thread->input.unread_buffer, pushed);
}

// Formats into a temporary string, writes it through the line buffer and returns its byte count.
int mivo_thread_vprintf(const char* format, va_list args) {
    MivoString* text = mivo_string_alloc_vprintf(format, args);
    int size = (int)mivo_string_size(text);
    mivo_thread_stdout_write(mivo_string_get_cstr(text), mivo_string_size(text));
    mivo_string_free(text);
    return size;
}

int mivo_thread_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int size = mivo_thread_vprintf(format, args);
    va_end(args);
    return size;
}

// The second write ends in a line feed, so it flushes the buffered text and then sends the
// newline.
void mivo_thread_puts(const char* text) {
    mivo_thread_stdout_write(text, strlen(text));
    mivo_thread_stdout_write("\n", 1);
}
