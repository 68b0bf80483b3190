/*
 * Boots the firmware. zentari_init fills a table set from the compiled-in service and hook lists,
 * with a one-second first-block time-out. zentari_init_tables then logs the firmware version and
 * boot mode, starts each service, then each hook, and logs "Startup complete". Services start one
 * at a time in table order: after each start, boot waits until that thread first blocks or the
 * time-out runs out, and on a time-out it only warns and goes on. Hook threads free themselves
 * when they stop and boot never waits on them, so a hook may still be running after the last log
 * line.
 */
#include "applications/zentari_init.h"

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_nvm.h"

#define TAG "Zentari"
#define TAG_STARTUP "SvcStartup"

namespace {
// On the device a new service runs until it first blocks; on the host boot waits
// for that, up to this long, so start order and record order stay the same.
constexpr uint32_t kFirstBlockTimeoutMs = 1000;

// Frees a hook thread when it reports the stopped state; other states are ignored.
void free_hook_thread(MivoThread* thread, MivoThreadState state, void*) {
    mivo_check(thread != nullptr);
    if(state == MivoThreadStateStopped) mivo_thread_free(thread);
}

// The context is the hook row passed to run_startup_hook, so the hook table must stay valid until
// its callback has run.
int32_t hook_body(void* context) {
    ((const ZentariInternalOnStartHook*)context)->callback();
    return 0;
}
} // namespace

void zentari_print_version(const char* target, const Version* version) {
    if(version == nullptr) {
        MIVO_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    MIVO_LOG_I(TAG, "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        target, version_get_version(version), version_get_builddate(version), version_get_githash(version),
        version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

// Boot goes on in both cases; a time-out only adds a warning line.
static void wait_first_block(MivoThread* thread, const char* name, uint32_t timeout_ms) {
    if(!mivo_thread_wait_first_block(thread, timeout_ms)) {
        MIVO_LOG_W(
            TAG_STARTUP, "%s did not block within %lu ms; starting the next one", name, (unsigned long)timeout_ms);
    }
}

void run_service(const ZentariInternalApplication* service, uint32_t first_block_timeout_ms) {
    MIVO_LOG_D(TAG_STARTUP, "Starting service %s", service->name);
    // No context is passed. The appid is set before the start, and the wait below keeps the next
    // service from starting until this one has blocked once.
    MivoThread* thread = mivo_thread_alloc_service(service->name, service->stack_size, service->app, nullptr);
    mivo_thread_set_appid(thread, service->appid);
    mivo_thread_start(thread);
    wait_first_block(thread, service->name, first_block_timeout_ms);
}

void run_startup_hook(const ZentariInternalOnStartHook* hook) {
    // The hook's thread frees itself once stopped, so nothing here waits on it.
    MivoThread* thread = mivo_thread_alloc_ex("Hook thread", hook->stack_size, hook_body, (void*)hook);
    // The callback is set before the start, so a hook that returns at once is still freed.
    mivo_thread_set_state_callback(thread, free_hook_thread);
    mivo_thread_start(thread);
}

void zentari_init_services(const ZentariBootTables* tables) {
    MIVO_LOG_I(TAG_STARTUP, "Starting %d services", (int)tables->services_count);
    for(size_t i = 0; i < tables->services_count; i++) {
        run_service(&tables->services[i], tables->first_block_timeout_ms);
    }
    MIVO_LOG_I(TAG_STARTUP, "Running %d startup hooks", (int)tables->hooks_count);
    for(size_t i = 0; i < tables->hooks_count; i++) {
        run_startup_hook(&tables->hooks[i]);
    }
}

void zentari_init_tables(const ZentariBootTables* tables) {
    zentari_print_version("Firmware", version_get());
    MIVO_LOG_I(TAG, "Boot mode %d", (int)mivo_hal_nvm_get_boot_mode());
    zentari_init_services(tables);
    MIVO_LOG_I(TAG, "Startup complete");
}

void zentari_init(void) {
    ZentariBootTables tables = {ZENTARI_SERVICES, ZENTARI_SERVICES_COUNT, ZENTARI_ON_SYSTEM_START,
        ZENTARI_ON_SYSTEM_START_COUNT, kFirstBlockTimeoutMs};
    zentari_init_tables(&tables);
}
