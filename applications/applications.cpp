// The tables hold exactly the rows whose code exists, in boot order; a service
// joins only once every record it opens is created by some row or hook.
#include "applications/applications.h"

const ZentariInternalApplication ZENTARI_SERVICES[] = {};
const size_t ZENTARI_SERVICES_COUNT = MIVO_COUNT_OF(ZENTARI_SERVICES);

const ZentariInternalApplication ZENTARI_APPS[] = {};
const size_t ZENTARI_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_APPS);

const ZentariInternalApplication ZENTARI_SYSTEM_APPS[] = {};
const size_t ZENTARI_SYSTEM_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_SYSTEM_APPS);

const ZentariInternalApplication ZENTARI_SETTINGS_APPS[] = {};
const size_t ZENTARI_SETTINGS_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_SETTINGS_APPS);

const ZentariInternalApplication ZENTARI_DEBUG_APPS[] = {};
const size_t ZENTARI_DEBUG_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_DEBUG_APPS);

const ZentariInternalOnStartHook ZENTARI_ON_SYSTEM_START[] = {};
const size_t ZENTARI_ON_SYSTEM_START_COUNT = MIVO_COUNT_OF(ZENTARI_ON_SYSTEM_START);

const ZentariInternalCommandApplication ZENTARI_CLI_COMMANDS[] = {};
const size_t ZENTARI_CLI_COMMANDS_COUNT = MIVO_COUNT_OF(ZENTARI_CLI_COMMANDS);

const char* ZENTARI_AUTORUN_APP_NAME = "";
