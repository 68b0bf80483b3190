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

// A built-in shell command; the shell owns the callback's signature and the flags.
typedef struct {
    void* callback;
    const char* name;
    size_t stack_size;
    uint32_t flags;
} ZentariInternalCommandApplication;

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
extern const ZentariInternalCommandApplication ZENTARI_CLI_COMMANDS[];
extern const size_t ZENTARI_CLI_COMMANDS_COUNT;

// Empty: no application starts by itself.
extern const char* ZENTARI_AUTORUN_APP_NAME;
