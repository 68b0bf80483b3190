// The thread list behind CPU statistics: one item per kernel task, refreshed by
// mivo_thread_enumerate and kept between enumerations for the CPU deltas.
#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/heap.h"
#include "mivo/core/port.h"
#include "mivo/core/thread.h"

namespace {
// Capacity handed to the task snapshot; at most this many tasks are read per enumeration.
constexpr size_t kMaxTasks = 128;
// A task whose counter grew by more than this share of the total is a counter
// glitch, not real load.
constexpr float kCpuPercentLimit = 200.0f;

// Gives "?" for any value outside the enum.
const char* state_name(PortTaskState state) {
    switch(state) {
    case PortTaskStateRunning:
        return "Running";
    case PortTaskStateReady:
        return "Ready";
    case PortTaskStateBlocked:
        return "Blocked";
    case PortTaskStateSuspended:
        return "Suspended";
    case PortTaskStateDeleted:
        return "Deleted";
    case PortTaskStateInvalid:
        return "Invalid";
    }
    return "?";
}

constexpr size_t kTextSize = 32;

// An item with its own copies of the names: taken while the kernel is locked, they
// stay readable after the thread ended and freed its strings.
struct OwnedItem {
    // Must stay the first member: list items are allocated as OwnedItem and cast back to it by the
    // enumeration.
    MivoThreadListItem item;
    char app_id[kTextSize];
    char name[kTextSize];
};

// A null text becomes the empty string; longer texts keep their first 31 characters and the copy
// is always terminated.
const char* copy_text(char (&out)[kTextSize], const char* text) {
    if(text == nullptr) text = "";
    strncpy(out, text, sizeof(out) - 1);
    out[sizeof(out) - 1] = '\0';
    return out;
}
} // namespace

struct MivoThreadList {
    MivoThreadListItem** items;
    size_t size;
    size_t capacity;
    uint64_t runtime_previous;
    uint64_t runtime_current;
    uint64_t isr_previous;
    uint64_t isr_current;
};

// The list starts with no items; the item array is allocated on the first insert.
MivoThreadList* mivo_thread_list_alloc(void) {
    return (MivoThreadList*)mivo_malloc(sizeof(MivoThreadList));
}

void mivo_thread_list_free(MivoThreadList* list) {
    mivo_check(list != nullptr);
    // Items are owned by the list, so each is freed before the pointer array.
    for(size_t i = 0; i < list->size; i++) mivo_free(list->items[i]);
    mivo_free(list->items);
    mivo_free(list);
}

size_t mivo_thread_list_size(const MivoThreadList* list) {
    mivo_check(list != nullptr);
    return list->size;
}

MivoThreadListItem* mivo_thread_list_get_at(MivoThreadList* list, size_t index) {
    mivo_check(list != nullptr && index < list->size);
    return list->items[index];
}

// Linear search by task id; only a missing id allocates a new item, whose fields other than thread
// are for the caller to fill.
MivoThreadListItem* mivo_thread_list_get_or_insert(MivoThreadList* list, MivoThreadId thread) {
    mivo_check(list != nullptr);
    for(size_t i = 0; i < list->size; i++) {
        if(list->items[i]->thread == thread) return list->items[i];
    }
    if(list->size == list->capacity) {
        // Capacity grows 0, 16, 32, 64, so inserts cost amortised constant time apart from the
        // search.
        list->capacity = list->capacity ? list->capacity * 2 : 16;
        list->items = (MivoThreadListItem**)mivo_realloc(list->items, list->capacity * sizeof(MivoThreadListItem*));
    }
    // Sized as OwnedItem so the enumeration has room for its own copies of the names.
    MivoThreadListItem* item = (MivoThreadListItem*)mivo_malloc(sizeof(OwnedItem));
    item->thread = thread;
    list->items[list->size++] = item;
    return item;
}

// Expects every item seen in this enumeration to carry tick; any other tick marks a task that has
// ended.
void mivo_thread_list_process(MivoThreadList* list, uint64_t runtime, uint32_t tick) {
    mivo_check(list != nullptr);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    // Unsigned, so a counter that wrapped still gives the right difference.
    uint64_t runtime_delta = list->runtime_current - list->runtime_previous;

    size_t kept = 0;
    for(size_t i = 0; i < list->size; i++) {
        MivoThreadListItem* item = list->items[i];
        // An ended task's item is freed here, and pointers returned earlier for it become invalid.
        if(item->tick != tick) {
            mivo_free(item);
            continue;
        }
        uint64_t delta = item->counter_current - item->counter_previous;
        float cpu = 0.0f;
        // A zero counter on either side or no elapsed runtime gives 0 instead of a share computed
        // from an incomplete sample.
        if(delta != 0 && item->counter_previous != 0 && item->counter_current != 0 && runtime_delta != 0) {
            // Example: the task counter grew by 250 while total runtime grew by 1000, giving 25
            // percent.
            cpu = (float)delta / (float)runtime_delta * 100.0f;
            if(cpu > kCpuPercentLimit) cpu = 0.0f;
        }
        item->cpu = cpu;
        // Surviving items move down in place and keep their order.
        list->items[kept++] = item;
    }
    list->size = kept;
}

// Returns a fraction of the elapsed runtime, not a percentage, and 0 when no runtime elapsed
// between the last two updates.
float mivo_thread_list_get_isr_time(const MivoThreadList* list) {
    mivo_check(list != nullptr);
    uint64_t runtime = list->runtime_current - list->runtime_previous;
    if(runtime == 0) return 0.0f;
    return (float)(list->isr_current - list->isr_previous) / (float)runtime;
}

bool mivo_thread_enumerate(MivoThreadList* list) {
    mivo_check(list != nullptr);
    mivo_check(!port_in_isr());
    // Allocated before the kernel is locked, so the heap is never entered with the lock held.
    PortTaskInfo* infos = (PortTaskInfo*)mivo_malloc(sizeof(PortTaskInfo) * kMaxTasks);
    uint64_t total_runtime = 0;

    // Everything up to the unlock runs with the kernel locked, so no task can end and free its
    // strings while they are copied.
    port_kernel_lock();
    uint32_t tick = port_get_tick();
    size_t count = port_task_snapshot(infos, kMaxTasks, &total_runtime);
    // Two enumerations may share a tick: mark every item unseen first.
    for(size_t i = 0; i < list->size; i++) list->items[i]->tick = tick - 1;
    for(size_t i = 0; i < count; i++) {
        const PortTaskInfo& info = infos[i];
        MivoThreadListItem* item = mivo_thread_list_get_or_insert(list, info.task);
        OwnedItem* owned = (OwnedItem*)item;
        item->app_id = copy_text(owned->app_id, mivo_thread_get_appid(info.task));
        const char* name = mivo_thread_get_name(info.task);
        // The thread's own name wins; a task without one falls back to the kernel's task name.
        item->name = copy_text(owned->name, name ? name : info.name);
        item->priority = (MivoThreadPriority)info.priority;
        item->stack_address = (uint32_t)info.stack_address;
        size_t traced = memmgr_heap_get_thread_memory(info.task);
        // SIZE_MAX means no heap figure is available for the task, shown as 0.
        item->heap = traced == SIZE_MAX ? 0 : traced;
        item->stack_size = (uint32_t)info.stack_size;
        item->stack_min_free = (uint32_t)info.stack_min_free;
        item->state = state_name(info.state);
        // Shifting current to previous keeps one earlier sample per task for the cpu delta.
        item->counter_previous = item->counter_current;
        item->counter_current = info.runtime_counter;
        item->tick = tick;
    }
    mivo_thread_list_process(list, total_runtime, tick);
    port_kernel_unlock();

    mivo_free(infos);
    // Returns true in every path shown.
    return true;
}
