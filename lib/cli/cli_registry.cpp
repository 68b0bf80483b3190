/*
 * Keeps a sorted, growable array of named commands under a recursive mutex and finds names by
 * binary search. Adding inserts or replaces in place, deleting shifts the tail down, and names are
 * owned copies. Exclusive commands carry a run semaphore that, once its entry is replaced or
 * deleted, moves to a retired list freed only with the registry, because lookups hand out struct
 * copies that may still point at it. Walking the entries requires holding the lock.
 */
#include "cli/cli_registry.h"

#include <string.h>

// Entries stay sorted by name so help and completion list them in a stable order.
struct CliRegistry {
    MivoMutex* mutex;
    // Sorted by strcmp on name; capacity slots allocated, count of them in use.
    CliRegistryEntry* entries;
    size_t count;
    size_t capacity;
    // Semaphores of replaced or deleted exclusive commands: a shell may still hold
    // one while its instance runs.
    MivoSemaphore** retired;
    // Grows by one slot for each retired semaphore.
    size_t retired_count;
};

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = (CliRegistry*)mivo_malloc(sizeof(CliRegistry));
    // Recursive, so a thread holding the lock to walk entries can still call the add, delete and
    // get functions, which lock again.
    registry->mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    mivo_check(registry != nullptr);
    for(size_t i = 0; i < registry->count; i++) {
        mivo_free((void*)registry->entries[i].name);
        if(registry->entries[i].command.run_semaphore) mivo_semaphore_free(registry->entries[i].command.run_semaphore);
    }
    for(size_t i = 0; i < registry->retired_count; i++) mivo_semaphore_free(registry->retired[i]);
    mivo_free(registry->retired);
    mivo_free(registry->entries);
    mivo_mutex_free(registry->mutex);
    mivo_free(registry);
}

void cli_registry_lock(CliRegistry* registry) {
    mivo_check(registry != nullptr);
    // Waits without limit; a failed acquire stops at the check.
    mivo_check(mivo_mutex_acquire(registry->mutex, MivoWaitForever) == MivoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    mivo_check(mivo_mutex_release(registry->mutex) == MivoStatusOk);
}

// Index of the name, or of where it would go.
static size_t find(const CliRegistry* registry, const char* name, bool* found) {
    // E.g. with "echo", "help", "ls" and name "free": middle 1 "help" is greater, so high becomes
    // 1; middle 0 "echo" is less, so low becomes 1; it returns 1, not found, the slot before
    // "help".
    size_t low = 0, high = registry->count;
    while(low < high) {
        size_t middle = (low + high) / 2;
        int order = strcmp(registry->entries[middle].name, name);
        if(order == 0) {
            *found = true;
            return middle;
        }
        if(order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    *found = false;
    return low;
}

static void retire(CliRegistry* registry, MivoSemaphore* semaphore) {
    // Non-exclusive commands have no semaphore to keep.
    if(!semaphore) return;
    registry->retired =
        (MivoSemaphore**)mivo_realloc(registry->retired, (registry->retired_count + 1) * sizeof(MivoSemaphore*));
    registry->retired[registry->retired_count++] = semaphore;
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
    CliRegistryCallback callback, void* context, size_t stack_depth) {
    mivo_check(registry != nullptr);
    // Empty names and names containing a space stop here.
    mivo_check(name != nullptr && name[0] != '\0' && strchr(name, ' ') == nullptr);
    mivo_check(callback != nullptr);
    // A command may not both run on the shell thread and go without the shell's stdio.
    mivo_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));

    CliRegistryCommand command = {};
    command.context = context;
    command.execute_callback = callback;
    command.flags = flags;
    command.stack_depth = stack_depth;
    // One permit, free at the start; only exclusive commands get one.
    if(flags & CliCommandFlagExclusive) command.run_semaphore = mivo_semaphore_alloc(1, 1);

    cli_registry_lock(registry);
    bool found;
    size_t index = find(registry, name, &found);
    if(found) {
        // Replacing keeps the entry's existing name copy and retires the old semaphore instead of
        // freeing it.
        retire(registry, registry->entries[index].command.run_semaphore);
        registry->entries[index].command = command;
    } else {
        if(registry->count == registry->capacity) {
            // Capacity starts at 16 and doubles each time it fills.
            registry->capacity = registry->capacity ? registry->capacity * 2 : 16;
            registry->entries =
                (CliRegistryEntry*)mivo_realloc(registry->entries, registry->capacity * sizeof(CliRegistryEntry));
        }
        // Shifts the entries from index onward up by one to open the slot while keeping the order;
        // inserting at 1 of 3 moves 2 entries.
        memmove(&registry->entries[index + 1], &registry->entries[index],
            (registry->count - index) * sizeof(CliRegistryEntry));
        registry->entries[index].name = mivo_strdup(name);
        registry->entries[index].command = command;
        registry->count++;
    }
    cli_registry_unlock(registry);
}

void cli_registry_add_command(
    CliRegistry* registry, const char* name, CliCommandFlag flags, CliRegistryCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_COMMAND_DEFAULT_STACK_SIZE);
}

bool cli_registry_delete_command(CliRegistry* registry, const char* name) {
    mivo_check(registry != nullptr && name != nullptr);
    // Normalised copy: e.g. " my cmd\r\n" becomes "my_cmd", so the lookup matches a name written
    // with an underscore.
    MivoString* key = mivo_string_alloc_set_str(name);
    mivo_string_trim(key, " \t\r\n");
    mivo_string_replace_all_str(key, " ", "_");

    cli_registry_lock(registry);
    bool found;
    size_t index = find(registry, mivo_string_get_cstr(key), &found);
    if(found) {
        mivo_free((void*)registry->entries[index].name);
        // The name is freed, but the semaphore is retired, since a copy handed out earlier may
        // still use it.
        retire(registry, registry->entries[index].command.run_semaphore);
        // Moves the count - index - 1 entries after the removed one down by one slot.
        memmove(&registry->entries[index], &registry->entries[index + 1],
            (registry->count - index - 1) * sizeof(CliRegistryEntry));
        registry->count--;
    }
    cli_registry_unlock(registry);
    mivo_string_free(key);
    return found;
}

bool cli_registry_get_command(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    mivo_check(registry != nullptr && name != nullptr && command != nullptr);
    cli_registry_lock(registry);
    bool found;
    size_t index = find(registry, name, &found);
    // A struct copy; its semaphore pointer stays usable after the entry changes, because retired
    // semaphores live until the registry is freed.
    if(found) *command = registry->entries[index].command;
    cli_registry_unlock(registry);
    return found;
}

size_t cli_registry_get_commands(CliRegistry* registry, const CliRegistryEntry** entries) {
    mivo_check(registry != nullptr && entries != nullptr);
    // The caller must already hold the lock: an add or delete from another thread can realloc or
    // memmove the array.
    mivo_check(mivo_mutex_get_owner(registry->mutex) == mivo_thread_get_current_id());
    *entries = registry->entries;
    return registry->count;
}
