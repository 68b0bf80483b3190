// Power service: owns the battery charger, estimates the battery's charge, keeps the
// battery state and announces changes on its channel; switches the device off and
// reboots it (the co-processor through the intercom, which owns its reset line).
// Reads its calibration file through the storage service. Runs on the "PowerSrv"
// thread; any other thread may call the functions below (each posts to the
// service's queue; one that waits for an answer gives up after a bound and leaves
// it unfilled). Event subscribers run on the service thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo/core/pubsub.h"

#define RECORD_POWER "power"

typedef struct Power Power;

typedef struct {
    uint8_t charger_status[5]; // raw status bytes, first register first
    uint8_t charger_fault[2];  // raw fault bytes
} PowerDebugInfo;

typedef struct {
    bool is_charging;     // trickle, pre, fast, taper or top-off charge
    bool is_full_charged; // charger reports charge termination
    bool charge_enabled;
    uint8_t charge;               // estimated charge, percent 0..100
    int32_t current_battery;      // mA, positive while charging
    uint32_t current_usb;         // mA
    float voltage_battery;        // filtered, mV
    float voltage_usb;            // mV
    float temperature_charger;    // degrees C
    float temperature_battery;    // thermistor, percent of the regulator voltage
    uint32_t charge_ilim_usb;     // mA
    uint32_t charge_ilim_battery; // mA
    PowerDebugInfo debug;
} PowerInfo;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

// One byte on the channel from power_get_pubsub; the message points at a PowerEvent.
typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
    // Published before the power is cut or the device reboots: subscribers flush
    // what must survive, on the service thread, and return.
    PowerEventShutdown = 11,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,  // this processor only
    PowerRebootNormal917 = 3, // the network co-processor only
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

#define POWER_PD_CAPABILITIES_MAX 7

typedef struct {
    uint32_t voltage_min; // mV
    uint32_t voltage_max; // mV
    uint32_t current_max; // mA
    uint8_t pdo_id;       // position in the source's list
    bool is_fixed;
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;               // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id;                // capability in use, 0 none
    uint32_t voltage_set;          // mV
    uint32_t current_max;          // mA
    uint32_t passive_mode_current; // mA, from the Type-C current advertisement
    PowerPdCapability capabilities[POWER_PD_CAPABILITIES_MAX];
} PowerPdInfo;

#define POWER_CHARGE_CURRENT_MAX_MA 1500

// Service entry (thread "PowerSrv"); never returns.
int32_t power_srv(void* p);

// Queues a switch-off and returns true without waiting; false while USB is
// connected (nothing happens then).
bool power_off(Power* power);
// Waits; for most modes the device resets before the wait ends.
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
// milliamperes above POWER_CHARGE_CURRENT_MAX_MA are a fatal check.
void power_set_charge_current(Power* power, uint32_t milliamperes);
void power_get_pd_info(Power* power, PowerPdInfo* info);
// Asks the USB PD part for that voltage (only with a battery and PD started).
void power_set_pd_mode(Power* power, uint32_t millivolts);
// Queues loading of a calibration file (copied path, no wait); a bad file keeps
// the calibration in use.
void power_load_bat_cal(Power* power, const char* path);
// The channel of PowerEvent messages.
MivoPubSub* power_get_pubsub(Power* power);
// Called by the USB PD part whenever the contract changes; queues, no wait.
void power_on_usb_pd_update(Power* power, uint32_t millivolts, uint32_t milliamperes);
// Thermistor reading (percent of the regulator voltage) to degrees C, clamped to a
// finite value at the ends of the range.
float power_get_temperature_battery_celsius(float thermistor_percent);
