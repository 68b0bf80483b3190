// Host kernel port. Simulates the real-time kernel with host threads:
// - every task is a host thread; priorities are stored and reported, not enforced;
// - one global kernel lock stands for critical sections, scheduler suspension and
//   interrupt masking; wait queues are condition variables on that lock;
// - the tick is the monotonic clock in milliseconds, or a manual test clock;
// - interrupt context is a thread-local flag set while a simulated handler runs.
#include "mivo/core/port.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/check.h"

// Every wait and wake on a queue happens under the kernel lock; the condition variable is always
// paired with kernel_mutex, which port_wait_until hands to it while the task sleeps.
struct PortWaitQueue {
    std::condition_variable cv;
    // Tasks asleep on this queue; a wake marks them Ready at once (kernel lock).
    std::vector<PortTask*> waiters;
};

// One per task, whether started by port_task_run or adopted by port_task_current; state, priority,
// notify and first_blocked change only under the kernel lock.
struct PortTask {
    std::string name;
    // Stored and reported only; the host scheduler decides when threads run.
    uint32_t priority = 0;
    // Nothing is allocated from it: the thread runs on a host stack, and this value is reported
    // back as the free minimum.
    size_t stack_size = 0;
    PortTaskEntry entry = nullptr;
    void* argument = nullptr;
    std::thread thread;
    // Adopted tasks have no joinable thread, so port_task_delete refuses them and the thread-local
    // guard frees them instead.
    bool adopted = false;
    // Read by the thread list while the reaper clears them.
    std::atomic<void*> locals[2] = {nullptr, nullptr};
    // One bit word per slot; bits accumulate by OR until a waiter or port_notify_clear removes
    // them.
    uint32_t notify[PORT_NOTIFY_SLOTS] = {};
    PortWaitQueue notify_queue;
    PortWaitQueue sleep_queue;
    // Set the first time the task enters port_wait_until, or when its entry returns, and never
    // cleared; port_task_wait_first_block watches it through first_block_queue.
    bool first_blocked = false;
    PortWaitQueue first_block_queue;
    PortTaskState state = PortTaskStateReady;
    // Read by port_task_snapshot for runtime; cpu_clock_valid is false when pthread_getcpuclockid
    // failed.
    clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID;
    bool cpu_clock_valid = false;
};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex kernel_mutex;
// Relaxed ordering is enough: a thread only compares it with its own id, and only that thread ever
// stores its own id there.
std::atomic<std::thread::id> kernel_owner;
int kernel_depth; // touched only by the owner

std::atomic<bool> kernel_running;
// Zero of the real tick; moved when leaving manual mode so the tick continues from the manual
// value.
Clock::time_point clock_base = Clock::now();
std::atomic<bool> clock_manual;
std::atomic<uint64_t> clock_manual_now;
// Added only to the 32-bit tick, never to the 64-bit tick that deadlines use.
std::atomic<uint32_t> tick_offset;

// Guarded by the kernel lock.
std::vector<PortTask*> tasks;
// Used only in manual-clock mode: a condition variable's own timeout follows the real clock, so
// these entries let port_clock_advance wake tasks whose manual deadline has passed.
struct TimedWaiter {
    PortWaitQueue* queue;
    PortTask* task;
    uint64_t deadline;
};
std::vector<TimedWaiter> timed_waiters;

// Null until the thread runs a task entry or is adopted by port_task_current.
thread_local PortTask* current_task;
thread_local bool in_isr;
thread_local const char* isr_name;

// Adopted tasks (host threads the port did not create) leave the registry when their
// thread ends.
struct AdoptedTaskGuard {
    PortTask* task = nullptr;
    // task stays null on threads started by port_task_run, whose PortTask is freed by
    // port_task_delete instead.
    ~AdoptedTaskGuard() {
        if(task == nullptr) return;
        port_kernel_lock();
        tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
        port_kernel_unlock();
        delete task;
    }
};
thread_local AdoptedTaskGuard adopted_guard;

bool kernel_lock_held_by_self() {
    return kernel_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

uint64_t real_tick64() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clock_base).count();
}

void task_register(PortTask* task) {
    port_kernel_lock();
    tasks.push_back(task);
    port_kernel_unlock();
}

// Entry of every thread made by port_task_run; its first port_kernel_lock waits until
// port_task_run has stored the thread handle.
void task_trampoline(PortTask* task) {
    current_task = task;
    // Linux thread names hold 15 characters plus the terminator, so longer task names are cut.
    pthread_setname_np(pthread_self(), task->name.substr(0, 15).c_str());
    clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID;
    bool cpu_clock_valid = pthread_getcpuclockid(pthread_self(), &cpu_clock) == 0;
    // Under the lock: a thread-list snapshot may read them at any time.
    port_kernel_lock();
    task->cpu_clock = cpu_clock;
    task->cpu_clock_valid = cpu_clock_valid;
    task->state = PortTaskStateRunning;
    port_kernel_unlock();

    task->entry(task->argument);

    port_kernel_lock();
    task->state = PortTaskStateDeleted;
    // Ending counts as a first block, so port_task_wait_first_block on a task that finished
    // without ever blocking returns true at once instead of waiting out its timeout.
    task->first_blocked = true;
    port_wake_all(&task->first_block_queue);
    port_kernel_unlock();
}

} // namespace

// Adopts the calling thread as a task so it shows in snapshots and can wait.
void port_init(void) {
    port_task_current();
}

void port_kernel_start(void) {
    kernel_running = true;
}

bool port_kernel_is_running(void) {
    return kernel_running;
}

// Recursive: a nested call by the owner only raises the depth; each call needs a matching
// port_kernel_unlock, and the mutex is released when the depth returns to zero.
void port_kernel_lock(void) {
    if(kernel_lock_held_by_self()) {
        kernel_depth++;
        return;
    }
    kernel_mutex.lock();
    kernel_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    kernel_depth = 1;
}

bool port_kernel_lock_held(void) {
    return kernel_lock_held_by_self();
}

void port_kernel_unlock(void) {
    mivo_check(kernel_lock_held_by_self());
    if(--kernel_depth == 0) {
        kernel_owner.store(std::thread::id(), std::memory_order_relaxed);
        kernel_mutex.unlock();
    }
}

PortWaitQueue* port_wait_queue_alloc(void) {
    return new PortWaitQueue();
}

void port_wait_queue_free(PortWaitQueue* queue) {
    delete queue;
}

// Returns true when woken before the deadline, false once it has passed; a true return may be a
// spurious wake, so callers recheck their condition in a loop. The caller holds the kernel lock
// exactly once and holds it again on return.
bool port_wait_until(PortWaitQueue* queue, uint64_t deadline) {
    // Waiting with the lock taken twice would keep it held while asleep.
    mivo_check(kernel_lock_held_by_self() && kernel_depth == 1);
    mivo_check(!in_isr);
    PortTask* task = port_task_current();
    // Even a wait that returns at once on a past deadline counts as the first block.
    if(!task->first_blocked) {
        task->first_blocked = true;
        port_wake_all(&task->first_block_queue);
    }
    if(deadline != UINT64_MAX && port_get_tick64() >= deadline) return false;

    task->state = PortTaskStateBlocked;
    queue->waiters.push_back(task);
    // Owner and depth are cleared before the condition variable releases the mutex, because
    // another thread may take the lock while this one sleeps.
    kernel_owner.store(std::thread::id(), std::memory_order_relaxed);
    kernel_depth = 0;
    std::unique_lock<std::mutex> lock(kernel_mutex, std::adopt_lock);
    if(deadline == UINT64_MAX) {
        queue->cv.wait(lock);
    } else if(clock_manual) {
        timed_waiters.push_back({queue, task, deadline});
        queue->cv.wait(lock);
        timed_waiters.erase(std::find_if(timed_waiters.begin(), timed_waiters.end(),
            [task](const TimedWaiter& waiter) { return waiter.task == task; }));
    } else {
        queue->cv.wait_until(lock, clock_base + std::chrono::milliseconds(deadline));
    }
    // release() detaches the unique_lock without unlocking, so the kernel lock stays held and its
    // bookkeeping is restored below.
    lock.release();
    kernel_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    kernel_depth = 1;
    // A wake clears the list, but a timeout or spurious wake leaves this task in it.
    auto self = std::find(queue->waiters.begin(), queue->waiters.end(), task);
    if(self != queue->waiters.end()) queue->waiters.erase(self);
    task->state = PortTaskStateRunning;
    // Judged by the clock, not by the wake: with deadline 1050, a wake at tick 1050 still returns
    // false.
    return deadline == UINT64_MAX || port_get_tick64() < deadline;
}

void port_wake_all(PortWaitQueue* queue) {
    // Woken tasks are Ready before they run, as a kernel would mark them, so a test
    // that drives the clock can tell a task about to run from one still asleep.
    for(PortTask* waiter : queue->waiters) {
        if(waiter->state == PortTaskStateBlocked) waiter->state = PortTaskStateReady;
    }
    queue->waiters.clear();
    queue->cv.notify_all();
}

uint64_t port_get_tick64(void) {
    if(clock_manual) return clock_manual_now;
    return real_tick64();
}

uint32_t port_get_tick(void) {
    // Wraps at 32 bits: tick64 100 with offset 0xFFFFFF00 gives 0xFFFFFF64, which wraps to 0 after
    // another 156 ms.
    return (uint32_t)(port_get_tick64() + tick_offset);
}

// At tick 1000 a timeout of 50 gives deadline 1050; MivoWaitForever maps to UINT64_MAX, which
// port_wait_until treats as no deadline.
uint64_t port_deadline(uint32_t timeout) {
    if(timeout == MivoWaitForever) return UINT64_MAX;
    return port_get_tick64() + timeout;
}

void port_tick_set_offset(uint32_t offset) {
    tick_offset = offset;
}

void port_clock_set_manual(bool manual) {
    port_kernel_lock();
    if(manual && !clock_manual) {
        // The manual clock starts where the real one stands, so switching does not jump the tick.
        clock_manual_now = real_tick64();
        clock_manual = true;
    } else if(!manual && clock_manual) {
        // Continue the real clock from where the manual one stood so time never runs back.
        uint64_t now = clock_manual_now;
        clock_base = Clock::now() - std::chrono::milliseconds(now);
        clock_manual = false;
        // These waiters slept with no real timeout; waking them lets each compare its deadline
        // with the real clock and, if still early, wait again with a real timeout.
        for(TimedWaiter& waiter : timed_waiters) waiter.queue->cv.notify_all();
    }
    port_kernel_unlock();
}

bool port_clock_is_manual(void) {
    return clock_manual;
}

// Precondition: manual mode. Every timed waiter whose deadline is now reached is marked Ready and
// woken, and runs once this call drops the lock; at 1000, advancing 50 wakes deadlines up to 1050.
void port_clock_advance(uint32_t ms) {
    port_kernel_lock();
    mivo_check(clock_manual);
    clock_manual_now += ms;
    for(TimedWaiter& waiter : timed_waiters) {
        if(waiter.deadline <= clock_manual_now) {
            waiter.task->state = PortTaskStateReady;
            waiter.queue->cv.notify_all();
        }
    }
    port_kernel_unlock();
}

PortTask* port_task_alloc(const char* name, uint32_t priority, size_t stack_size, PortTaskEntry entry, void* argument) {
    auto* task = new PortTask();
    task->name = name ? name : "";
    task->priority = priority;
    task->stack_size = stack_size;
    task->entry = entry;
    task->argument = argument;
    return task;
}

// The task is registered before its thread exists, so a snapshot lists it from the start as Ready.
void port_task_run(PortTask* task) {
    // The new thread takes the kernel lock first thing, so it cannot end (and be
    // joined by the reaper) before its std::thread handle is stored here.
    port_kernel_lock();
    tasks.push_back(task);
    task->thread = std::thread(task_trampoline, task);
    port_kernel_unlock();
}

const char* port_task_get_name(PortTask* task) {
    return task->name.c_str();
}

// A host thread not started by port_task_run becomes an adopted task on its first call, named
// after its host thread name.
PortTask* port_task_current(void) {
    if(current_task == nullptr) {
        auto* task = new PortTask();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        task->name = name;
        task->adopted = true;
        task->state = PortTaskStateRunning;
        task->cpu_clock_valid = pthread_getcpuclockid(pthread_self(), &task->cpu_clock) == 0;
        current_task = task;
        adopted_guard.task = task;
        task_register(task);
    }
    return current_task;
}

// Blocks until the task's entry returns; never for the caller's own task or an adopted one.
void port_task_delete(PortTask* task) {
    mivo_check(task != nullptr && task != current_task && !task->adopted);
    task->thread.join();
    port_kernel_lock();
    tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
    port_kernel_unlock();
    delete task;
}

PortTaskState port_task_get_state(PortTask* task) {
    port_kernel_lock();
    PortTaskState state = task->state;
    port_kernel_unlock();
    return state;
}

void* port_task_get_local(PortTask* task, uint32_t index) {
    mivo_check(index < 2);
    return task->locals[index];
}

void port_task_set_local(PortTask* task, uint32_t index, void* value) {
    mivo_check(index < 2);
    task->locals[index] = value;
}

uint32_t port_task_get_priority(PortTask* task) {
    port_kernel_lock();
    uint32_t priority = task->priority;
    port_kernel_unlock();
    return priority;
}

void port_task_set_priority(PortTask* task, uint32_t priority) {
    port_kernel_lock();
    task->priority = priority;
    port_kernel_unlock();
}

size_t port_task_get_stack_min_free(PortTask* task) {
    // Host threads run on large host stacks; usage is not measured, so the whole
    // requested stack is reported free.
    return task->stack_size;
}

void port_task_yield(void) {
    std::this_thread::yield();
}

// Loops because port_wait_until returns true on an early wake; it ends only when the deadline
// passes, so with MivoWaitForever it never returns.
void port_task_sleep(uint32_t ticks) {
    PortTask* task = port_task_current();
    uint64_t deadline = port_deadline(ticks);
    port_kernel_lock();
    while(port_wait_until(&task->sleep_queue, deadline)) {
    }
    port_kernel_unlock();
}

bool port_task_is_idle(void) {
    return false;
}

// Fills at most capacity entries in registry order and returns how many; later tasks are left out.
// Runtime counters and total_runtime are both in microseconds.
size_t port_task_snapshot(PortTaskInfo* info, size_t capacity, uint64_t* total_runtime) {
    port_kernel_lock();
    size_t count = 0;
    for(PortTask* task : tasks) {
        if(count == capacity) break;
        PortTaskInfo& item = info[count++];
        item.task = task;
        item.name = task->name.c_str();
        item.priority = task->priority;
        // The calling thread's own task is reported Running whatever its stored state.
        item.state = task == current_task ? PortTaskStateRunning : task->state;
        item.stack_address = 0;
        item.stack_size = task->stack_size;
        item.stack_min_free = task->stack_size;
        item.runtime_counter = 0;
        timespec ts{};
        // A Deleted task's thread may have ended, so its CPU clock is not read and its runtime
        // stays 0.
        if(task->cpu_clock_valid && task->state != PortTaskStateDeleted && clock_gettime(task->cpu_clock, &ts) == 0) {
            item.runtime_counter = (uint64_t)ts.tv_sec * 1000000U + (uint64_t)ts.tv_nsec / 1000U;
        }
    }
    if(total_runtime) {
        *total_runtime =
            (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - clock_base).count();
    }
    port_kernel_unlock();
    return count;
}

// Returns true once the task has blocked or ended, waiting up to timeout_ms; the caller itself
// sleeps on the task's first_block_queue.
bool port_task_wait_first_block(PortTask* task, uint32_t timeout_ms) {
    uint64_t deadline = port_deadline(timeout_ms);
    port_kernel_lock();
    bool blocked = task->first_blocked;
    while(!blocked) {
        bool in_time = port_wait_until(&task->first_block_queue, deadline);
        blocked = task->first_blocked;
        // first_blocked is read again after a timeout, so a block right at the deadline still
        // counts.
        if(!in_time) break;
    }
    port_kernel_unlock();
    return blocked;
}

// Returns the value after the bits are added; every waiter on the task wakes and rechecks its own
// condition.
uint32_t port_notify_set(PortTask* task, uint32_t slot, uint32_t bits) {
    mivo_check(task != nullptr && slot < PORT_NOTIFY_SLOTS);
    port_kernel_lock();
    task->notify[slot] |= bits;
    uint32_t value = task->notify[slot];
    port_wake_all(&task->notify_queue);
    port_kernel_unlock();
    return value;
}

// Returns the value from before the bits were cleared.
uint32_t port_notify_clear(PortTask* task, uint32_t slot, uint32_t bits) {
    mivo_check(task != nullptr && slot < PORT_NOTIFY_SLOTS);
    port_kernel_lock();
    uint32_t value = task->notify[slot];
    task->notify[slot] &= ~bits;
    port_kernel_unlock();
    return value;
}

uint32_t port_notify_get(PortTask* task, uint32_t slot) {
    mivo_check(task != nullptr && slot < PORT_NOTIFY_SLOTS);
    port_kernel_lock();
    uint32_t value = task->notify[slot];
    port_kernel_unlock();
    return value;
}

// With all, every bit must be set, otherwise any one: against 0b0100, bits 0b0110 satisfies any
// but not all. value gets the word before clear removes the waited bits. Timeout 0 polls and fails
// with ErrorResource; an expired wait fails with ErrorTimeout.
MivoStatus port_notify_wait(uint32_t slot, uint32_t bits, bool all, bool clear, uint32_t timeout, uint32_t* value) {
    mivo_check(slot < PORT_NOTIFY_SLOTS);
    PortTask* task = port_task_current();
    uint64_t deadline = port_deadline(timeout);
    port_kernel_lock();
    MivoStatus status = MivoStatusOk;
    for(;;) {
        uint32_t now = task->notify[slot];
        bool satisfied = all ? (now & bits) == bits : (now & bits) != 0;
        if(satisfied) {
            if(clear) task->notify[slot] &= ~bits;
            if(value) *value = now;
            break;
        }
        if(timeout == 0) {
            status = MivoStatusErrorResource;
            break;
        }
        if(!port_wait_until(&task->notify_queue, deadline)) {
            now = task->notify[slot];
            satisfied = all ? (now & bits) == bits : (now & bits) != 0;
            // Bits that arrived with the timeout still count as a success on the next pass.
            if(satisfied) continue;
            status = MivoStatusErrorTimeout;
            break;
        }
    }
    port_kernel_unlock();
    return status;
}

bool port_in_isr(void) {
    return in_isr;
}

const char* port_isr_name(void) {
    return isr_name;
}

// The kernel lock is held from enter to exit, so a simulated handler excludes every task as masked
// interrupts would, and port_wait_until refuses to block inside it.
void port_isr_enter(const char* name) {
    port_kernel_lock();
    mivo_check(!in_isr);
    in_isr = true;
    isr_name = name;
}

void port_isr_exit(void) {
    mivo_check(in_isr);
    in_isr = false;
    isr_name = nullptr;
    port_kernel_unlock();
}

// Spins on the real clock without yielding or releasing the kernel lock, even in manual mode.
void port_delay_us(uint32_t us) {
    auto until = Clock::now() + std::chrono::microseconds(us);
    while(Clock::now() < until) {
    }
}
