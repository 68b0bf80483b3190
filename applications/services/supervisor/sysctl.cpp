/*
 * Keeps the three system-control values in one in-memory struct, loaded from the settings file at
 * start-up and written back whole by every setter. The member table maps each JSON key to a field
 * offset of SysctlSettingsV1 with its type, and the exported root wraps that table for the
 * settings provider. A lazily made mutex guards the struct and the file write, and each public
 * function holds it through a scoped Lock.
 */
#include "supervisor/sysctl.h"

#include <atomic>
#include <cstddef>

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_nvm.h"

#define TAG "Sysctl"

namespace {

constexpr int32_t kSettingsVersion = 1;
// Bounds for the access-log level, reached by level_in_range through the setting's context and
// checked again by the setter.
const int32_t kLevelRange[2] = {0, SYSCTL_WEBSRV_ACCESSLOG_LEVEL_MAX};

// Inclusive at both ends: with bounds 0 and 3, the value 3 passes and 4 fails.
bool level_in_range(const SettingProviderSetting* setting, int32_t value) {
    auto* range = static_cast<const int32_t*>(setting->context);
    return value >= range[0] && value <= range[1];
}

const SettingProviderBoolInterface kCliWifi = {nullptr, false};
const SettingProviderIntInterface kAccessLogLevel = {level_in_range, 0};
// Follows the current debug state, so a missing value keeps the device as it is.
const SettingProviderBoolInterface kDebug = {mivo_hal_nvm_is_debug, false};
const SettingProviderSetting kMembers[] = {
    {"cli_wifi_enabled", &kCliWifi, nullptr, offsetof(SysctlSettingsV1, cli_wifi_enabled),
        SettingProviderSettingTypeBool},
    {"websrv_accesslog_level", &kAccessLogLevel, kLevelRange, offsetof(SysctlSettingsV1, websrv_accesslog_level),
        SettingProviderSettingTypeInt},
    {"debug_enabled", &kDebug, nullptr, offsetof(SysctlSettingsV1, debug_enabled), SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kRoot = {nullptr, kMembers, MIVO_COUNT_OF(kMembers)};

// Guarded by sysctl_mutex().
SysctlSettingsV1 settings;

// Servers may call in before the start-up hook ran, so the mutex is made on first
// use by whoever comes first.
MivoMutex* sysctl_mutex() {
    // Lock-free first use: the thread whose compare-exchange wins installs its mutex; a loser
    // finds the winner's pointer in current and frees its own.
    static std::atomic<MivoMutex*> mutex{nullptr};
    MivoMutex* current = mutex.load(std::memory_order_acquire);
    if(current) return current;
    MivoMutex* created = mivo_mutex_alloc(MivoMutexTypeNormal);
    if(mutex.compare_exchange_strong(current, created, std::memory_order_acq_rel)) return created;
    mivo_mutex_free(created);
    return current;
}

class Lock {
public:
    Lock() {
        mivo_check(mivo_mutex_acquire(sysctl_mutex(), MivoWaitForever) == MivoStatusOk);
    }
    ~Lock() {
        mivo_check(mivo_mutex_release(sysctl_mutex()) == MivoStatusOk);
    }
};

// Called with the mutex held.
bool save_locked() {
    // A provider is made and freed for each save, and it writes the whole struct, not only the
    // changed field.
    SettingProvider* provider = setting_provider_alloc(SYSCTL_SETTINGS_PATH, kSettingsVersion, nullptr, 0);
    bool saved = setting_provider_save(provider, &sysctl_settings_v1_root, &settings);
    setting_provider_free(provider);
    if(!saved) MIVO_LOG_E(TAG, "Failed to save settings");
    return saved;
}

} // namespace

const SettingProviderSetting sysctl_settings_v1_root = {nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

void sysctl_on_system_start(void) {
    Lock lock;
    SettingProvider* provider = setting_provider_alloc(SYSCTL_SETTINGS_PATH, kSettingsVersion, nullptr, 0);
    setting_provider_load(provider, &sysctl_settings_v1_root, &settings);
    setting_provider_free(provider);
    // Pushes the loaded value into the persistent flag, so the file's debug setting overrides the
    // flag at each start.
    mivo_hal_nvm_set_debug(settings.debug_enabled);
}

bool sysctl_get_cli_wifi_enabled(void) {
    Lock lock;
    return settings.cli_wifi_enabled;
}

int32_t sysctl_get_websrv_accesslog_level(void) {
    Lock lock;
    return settings.websrv_accesslog_level;
}

bool sysctl_set_cli_wifi_enabled(bool enabled) {
    Lock lock;
    settings.cli_wifi_enabled = enabled;
    return save_locked();
}

bool sysctl_set_websrv_accesslog_level(int32_t level) {
    // Checked before locking, so a rejected level touches neither the struct nor the file.
    if(level < kLevelRange[0] || level > kLevelRange[1]) return false;
    Lock lock;
    settings.websrv_accesslog_level = level;
    return save_locked();
}

bool sysctl_set_debug_enabled(bool enabled) {
    Lock lock;
    settings.debug_enabled = enabled;
    // The persistent flag changes before the save, so it takes effect even when the write fails.
    mivo_hal_nvm_set_debug(enabled);
    return save_locked();
}
