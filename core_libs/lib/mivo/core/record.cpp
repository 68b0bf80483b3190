// The record registry. Names are copied, so callers may pass any text.
#include "mivo/core/record.h"

#include <string.h>

#include "mivo/core/check.h"
#include "mivo/core/event_flag.h"
#include "mivo/core/heap.h"
#include "mivo/core/mutex.h"

namespace {
// Bit set in a record's flag by create; open waits on it without clearing it, so every later open
// passes at once.
constexpr uint32_t kCreated = 1;

// An entry appears on the first create or open of a name; holders_count counts opens not yet
// closed.
struct MivoRecordData {
    MivoRecordData* next;
    char* name;
    MivoEventFlag* flags;
    void* data;
    size_t holders_count;
};

// Guarded by `registry_mutex`. A list is enough for the few dozen records.
MivoMutex* registry_mutex;
MivoRecordData* records;

void registry_lock() {
    mivo_check(registry_mutex != nullptr);
    mivo_check(mivo_mutex_acquire(registry_mutex, MivoWaitForever) == MivoStatusOk);
}

void registry_unlock() {
    mivo_check(mivo_mutex_release(registry_mutex) == MivoStatusOk);
}

// Linear search by exact string match; callers must hold the registry lock.
MivoRecordData* find(const char* name) {
    for(MivoRecordData* record = records; record; record = record->next) {
        if(strcmp(record->name, name) == 0) return record;
    }
    return nullptr;
}

// An open before any create inserts the entry here, so the opener has a flag to wait on and the
// later create finds the same entry.
MivoRecordData* find_or_insert(const char* name) {
    MivoRecordData* record = find(name);
    if(record) return record;
    record = (MivoRecordData*)mivo_malloc(sizeof(MivoRecordData));
    record->name = mivo_strdup(name);
    record->flags = mivo_event_flag_alloc();
    record->next = records;
    records = record;
    return record;
}
} // namespace

void mivo_record_init(void) {
    // Init runs once; a second call is fatal, and every other call checks that it has run.
    mivo_check(registry_mutex == nullptr);
    registry_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
}

void mivo_record_create(const char* name, void* data) {
    mivo_check(name != nullptr);
    registry_lock();
    MivoRecordData* record = find_or_insert(name);
    // The created bit, not the data, tells a second create: records may carry null.
    mivo_check(!(mivo_event_flag_get(record->flags) & kCreated));
    record->data = data;
    mivo_event_flag_set(record->flags, kCreated);
    registry_unlock();
}

void* mivo_record_open(const char* name) {
    mivo_check(name != nullptr);
    registry_lock();
    MivoRecordData* record = find_or_insert(name);
    // Counted under the lock before the unbounded wait, so destroy refuses the entry while an
    // opener is still waiting.
    record->holders_count++;
    registry_unlock();

    // The entry cannot go away while we count as a holder.
    mivo_check(
        mivo_event_flag_wait(record->flags, kCreated, MivoFlagWaitAny | MivoFlagNoClear, MivoWaitForever) == kCreated);
    // Create stores data before setting the created bit, so data is in place once the wait
    // returns.
    return record->data;
}

void mivo_record_close(const char* name) {
    mivo_check(name != nullptr);
    registry_lock();
    MivoRecordData* record = find(name);
    mivo_check(record != nullptr);
    // Closing more times than opening is fatal, as is closing a name never seen.
    mivo_check(record->holders_count > 0);
    record->holders_count--;
    registry_unlock();
}

bool mivo_record_destroy(const char* name) {
    mivo_check(name != nullptr);
    registry_lock();
    MivoRecordData* record = find(name);
    mivo_check(record != nullptr);
    // Any open not yet closed, waiting or not, makes destroy return false and leaves the entry as
    // it is.
    if(record->holders_count != 0) {
        registry_unlock();
        return false;
    }
    // The same pointer-to-link walk as in pubsub unlinks the entry wherever it sits.
    for(MivoRecordData** it = &records; *it; it = &(*it)->next) {
        if(*it == record) {
            *it = record->next;
            break;
        }
    }
    registry_unlock();
    // Freed after unlocking: the entry is already unlinked and has no holders, so no other call
    // can reach it.
    mivo_event_flag_free(record->flags);
    mivo_free(record->name);
    mivo_free(record);
    return true;
}

bool mivo_record_exists(const char* name) {
    mivo_check(name != nullptr);
    registry_lock();
    MivoRecordData* record = find(name);
    // An entry inserted by a waiting opener is in the list without the created bit, so it does not
    // count as existing.
    bool exists = record && (mivo_event_flag_get(record->flags) & kCreated);
    registry_unlock();
    return exists;
}
