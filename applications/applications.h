// The firmware's constant tables: services, applications, start-up hooks and
// built-in shell commands, each with its element count. Read without locks; the
// boot sequence, the loader and the shell read them.
#pragma once

#include <stddef.h>

#include "mivo/core/thread.h"

typedef enum {
    ZentariInternalApplicationFlagDefault = 0,
    ZentariInternalApplicationFlagInsomniaSafe = 1,
} ZentariInternalApplicationFlag;

typedef struct {
    MivoThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
    ZentariInternalApplicationFlag flags;
} ZentariInternalApplication;

typedef void (*ZentariInternalOnStartHookCallback)(void);

typedef struct {
    ZentariInternalOnStartHookCallback callback;
    size_t stack_size;
} ZentariInternalOnStartHook;

extern const ZentariInternalApplication ZENTARI_SERVICES[];
extern const size_t ZENTARI_SERVICES_COUNT;
extern const ZentariInternalApplication ZENTARI_APPS[];
extern const size_t ZENTARI_APPS_COUNT;
extern const ZentariInternalApplication ZENTARI_SYSTEM_APPS[];
extern const size_t ZENTARI_SYSTEM_APPS_COUNT;
extern const ZentariInternalApplication ZENTARI_SETTINGS_APPS[];
extern const size_t ZENTARI_SETTINGS_APPS_COUNT;
extern const ZentariInternalApplication ZENTARI_DEBUG_APPS[];
extern const size_t ZENTARI_DEBUG_APPS_COUNT;
extern const ZentariInternalOnStartHook ZENTARI_ON_SYSTEM_START[];
extern const size_t ZENTARI_ON_SYSTEM_START_COUNT;
// The built-in shell commands, ZENTARI_CLI_COMMANDS, are declared with their row
// type in "shell/shell.h" and defined with the other tables.

// Empty: no application starts by itself.
extern const char* ZENTARI_AUTORUN_APP_NAME;
