// Start-up of the firmware in the Init thread: version block, boot mode, every
// service and start-up hook, then "Startup complete". Runs once, in the Init thread.
#pragma once

#include <stdbool.h>

#include "applications/applications.h"
#include "version/version.h"

typedef struct {
    const ZentariInternalApplication* services;
    size_t services_count;
    const ZentariInternalOnStartHook* hooks;
    size_t hooks_count;
    // How long boot waits for a started service to block once before it moves on.
    uint32_t first_block_timeout_ms;
} ZentariBootTables;

void zentari_print_version(const char* target, const Version* version);
void zentari_init(void);
// The same, over the given tables (tests use small ones).
void zentari_init_tables(const ZentariBootTables* tables);
void zentari_init_services(const ZentariBootTables* tables);
void run_service(const ZentariInternalApplication* service, uint32_t first_block_timeout_ms);
void run_startup_hook(const ZentariInternalOnStartHook* hook);
