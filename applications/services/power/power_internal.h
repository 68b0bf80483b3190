// Inside the power service: the service object, its messages, and the pieces the
// tests drive directly. Power service thread unless noted.
#pragma once

#include "mivo/core/core.h"
#include "power/bq25798.h"
#include "power/power.h"
#include "power/power_bat_cal.h"

#define POWER_UPDATE_INTERVAL_MS 1000
#define POWER_INPUT_CURRENT_LIMIT_DEFAULT_MA 500
#define POWER_CHARGE_VOLTAGE_LIMIT_MV 4200
#define POWER_MESSAGE_QUEUE_SIZE 4
// The charger answers over a local bus; a request left longer than this means the
// service is stuck, and the caller goes on without the answer.
#define POWER_REQUEST_TIMEOUT_MS 10000U
#define POWER_FACTORY_BAT_CAL_PATH "/bkp/recovery/resources/power/factory.bat_cal"

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeLoadBatCal = 9,
    PowerMessageTypeUsbPdUpdate = 10,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    MivoRequest* request; // null for the calls that do not wait
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } pd_mode;
        PowerInfo* info;
        PowerPdInfo* pd_info;
        bool* bool_result;
        bool bool_param;
        uint32_t uint_param;
        char* path; // owned by the message; the service frees it
    } data;
} PowerMessage;

struct Power {
    MivoThreadId thread_id; // the service thread, which must never wait on itself
    MivoEventLoop* event_loop;
    MivoMessageQueue* queue;
    MivoSemaphore* gpio_semaphore; // released by the charger's interrupt line
    void* usb_pd;                  // the USB PD part; none yet
    MivoPubSub* event_pubsub;

    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;

    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    const PowerBatCalibration* bat_cal; // the built-in table until a file is read
    Storage* storage;                   // null until attached: files count as missing
    float charge_last;                  // filtered charge; below 0: none yet

    // A write to the charger failed: program the settings again at the next update.
    bool charger_settings_pending;
    // The charger could not be switched off; try again at the next update.
    bool power_off_pending;
    // Ship mode was asked for at boot while USB was connected: it waits for unplug.
    bool shipping_mode_wait;
    uint32_t charger_failures; // consecutive failed updates
};

// Allocates the service on the calling thread and brings the charger up; the
// loop runs in power_run until power_stop (tests only; the device never stops).
Power* power_alloc(void);
// Calibration files are read through `storage` from now on, the factory file
// first. Service thread, before power_run.
void power_attach_storage(Power* power, Storage* storage);
void power_run(Power* power);
void power_stop(Power* power); // any thread
void power_free(Power* power);

// The battery state that follows `state` at charge `charge` percent.
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool is_charging);
const char* power_battery_state_name(PowerBatteryState state);
