// The tables hold exactly the rows whose code exists, in boot order; a service
// joins only once every record it opens is created by some row or hook.
#include "applications/applications.h"

#include "audio/audio.h"
#include "audio/audio_cli.h"
#include "back_display/back_display.h"
#include "brightness_control/brightness_control.h"
#include "cli_intercom/cli_intercom.h"
#include "font_registry/font_registry.h"
#include "font_registry/font_registry_cli.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui/gui_cli.h"
#include "input/input.h"
#include "input/input_cli.h"
#include "intercom/intercom.h"
#include "light_sensor/light_sensor.h"
#include "light_sensor/light_sensor_cli.h"
#include "lottie/lottie.h"
#include "matter/matter.h"
#include "matter/matter_cli.h"
#include "network/network.h"
#include "power/power.h"
#include "power/power_cli.h"
#include "shell/cli_commands.h"
#include "shell/shell.h"
#include "status_lights/status_lights.h"
#include "status_lights/status_lights_cli.h"
#include "storage/storage.h"
#include "supervisor/sysctl.h"
#include "supervisor/sysctl_cli.h"
#include "tls_crypto/sl_info.h"
#include "tls_crypto/tls_crypto.h"
#include "tls_crypto/tls_crypto_cli.h"
#include "web_server/web_server.h"
#include "web_server/web_server_cli.h"

// Each row gives the thread entry, thread name, appid, stack size and flags, in
// ZentariInternalApplication's field order. Every row uses the default flag; none uses
// ZentariInternalApplicationFlagInsomniaSafe. Storage comes before audio, whose audio_alloc opens
// the storage record, and audio_srv then creates RECORD_AUDIO ("audio") for the shell command and
// other callers.
const ZentariInternalApplication ZENTARI_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048, ZentariInternalApplicationFlagDefault},
    {storage_srv, "StorageSrv", "storage", 8192, ZentariInternalApplicationFlagDefault},
    {intercom_srv, "IntercomSrv", "intercom", 2048, ZentariInternalApplicationFlagDefault},
    {power_srv, "PowerSrv", "power_srv", 2048, ZentariInternalApplicationFlagDefault},
    {input_srv, "InputSrv", "input", 1024, ZentariInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, ZentariInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, ZentariInternalApplicationFlagDefault},
    {light_sensor_srv, "LightSensorSrv", "light_sensor", 1024, ZentariInternalApplicationFlagDefault},
    {brightness_control_srv, "BrightnessControl", "brightness_control", 1024, ZentariInternalApplicationFlagDefault},
    {audio_srv, "AudioSrv", "audio", 2048, ZentariInternalApplicationFlagDefault},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024, ZentariInternalApplicationFlagDefault},
    {tls_crypto_srv, "TlsCryptoSrv", "tls_crypto", 3072, ZentariInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, ZentariInternalApplicationFlagDefault},
    {lottie_srv, "LottieSrv", "lottie", 32768, ZentariInternalApplicationFlagDefault},
    {matter_srv, "MatterSrv", "matter", 4096, ZentariInternalApplicationFlagDefault},
    {web_srv_start, "WebSrv", "web_server", 8192, ZentariInternalApplicationFlagDefault},
};
// Computed from the array itself, so a row added above is counted without further edits.
const size_t ZENTARI_SERVICES_COUNT = MIVO_COUNT_OF(ZENTARI_SERVICES);

// The four application tables are empty, so each count is 0 and a walk bounded by the count visits
// nothing.
const ZentariInternalApplication ZENTARI_APPS[] = {};
const size_t ZENTARI_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_APPS);

const ZentariInternalApplication ZENTARI_SYSTEM_APPS[] = {};
const size_t ZENTARI_SYSTEM_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_SYSTEM_APPS);

const ZentariInternalApplication ZENTARI_SETTINGS_APPS[] = {};
const size_t ZENTARI_SETTINGS_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_SETTINGS_APPS);

const ZentariInternalApplication ZENTARI_DEBUG_APPS[] = {};
const size_t ZENTARI_DEBUG_APPS_COUNT = MIVO_COUNT_OF(ZENTARI_DEBUG_APPS);

// Each row pairs a void(void) hook with its own stack size. cli_on_system_start is listed before
// cli_socket_on_system_start, and font_registry_startup comes last.
const ZentariInternalOnStartHook ZENTARI_ON_SYSTEM_START[] = {
    {cli_on_system_start, 512},
    {sl_info_on_system_start, 1024},
    {network_on_system_start, 512},
    {sysctl_on_system_start, 2048},
    {cli_socket_on_system_start, 1024},
    {font_registry_startup, 1024},
};
const size_t ZENTARI_ON_SYSTEM_START_COUNT = MIVO_COUNT_OF(ZENTARI_ON_SYSTEM_START);

// Each row gives the handler, the word typed at the shell, the stack size and the flags. Only
// display, light_sensor and audio take 4096 and CliCommandFlagParallelSafe; the rest use 2048 and
// the default flag. The "audio" row runs cli_command_audio, which reads start or stop after that
// word.
const ZentariInternalCommandApplication ZENTARI_CLI_COMMANDS[] = {
    {cli_command_power, "power", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_status_lights, "status_lights", 2048, CliCommandFlagDefault},
    {cli_command_tls_crypto_test, "tls_crypto_test", 2048, CliCommandFlagDefault},
    {cli_command_input, "input", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {cli_command_heap, "heap", 2048, CliCommandFlagDefault},
    {cli_command_sysctl, "sysctl", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
    {cli_command_display, "display", 4096, CliCommandFlagParallelSafe},
    {cli_command_light_sensor, "light_sensor", 4096, CliCommandFlagParallelSafe},
    {cli_command_audio, "audio", 4096, CliCommandFlagParallelSafe},
    {cli_command_fontstat, "fontstat", 2048, CliCommandFlagDefault},
    {cli_command_matter, "matter", 2048, CliCommandFlagDefault},
    {cli_command_webserver, "webserver", 2048, CliCommandFlagDefault},
};
// Derived from the array, like the other counts.
const size_t ZENTARI_CLI_COMMANDS_COUNT = MIVO_COUNT_OF(ZENTARI_CLI_COMMANDS);

const char* ZENTARI_AUTORUN_APP_NAME = "";
