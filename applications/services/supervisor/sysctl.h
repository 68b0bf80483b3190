// System control: three system-wide switches (debug mode, shell over Wi-Fi, web
// server access-log level), kept in memory and in "/ext/apps_data/sysctl/settings.json".
// Any thread may call the getters and setters; the values are guarded by the sysctl
// mutex, which also serialises the file writes.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "setting_provider/setting_provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYSCTL_SETTINGS_PATH "/ext/apps_data/sysctl/settings.json"
#define SYSCTL_WEBSRV_ACCESSLOG_LEVEL_MAX 3

typedef struct {
    bool cli_wifi_enabled;
    int32_t websrv_accesslog_level; // 0 to 3
    bool debug_enabled;             // defaults to the persistent debug flag
} SysctlSettingsV1;

extern const SettingProviderSetting sysctl_settings_v1_root;

// Start-up hook: loads the settings and sets or clears the persistent debug flag.
void sysctl_on_system_start(void);

bool sysctl_get_cli_wifi_enabled(void);
int32_t sysctl_get_websrv_accesslog_level(void);
// Each setter saves the file and returns whether that worked. A level outside 0 to
// 3 changes nothing and returns false. Debug also sets the persistent flag, which
// picks the log level at the next start and whether a crash halts.
bool sysctl_set_cli_wifi_enabled(bool enabled);
bool sysctl_set_websrv_accesslog_level(int32_t level);
bool sysctl_set_debug_enabled(bool enabled);

#ifdef __cplusplus
}
#endif
