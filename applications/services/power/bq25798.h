// Driver of the battery charger chip. Called only from the power service thread;
// every function that touches the chip returns false when a transfer failed, and
// the caller decides when to try again (a bad transfer is never fatal).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define BQ25798_INPUT_CURRENT_LIMIT_MAX_MA 3300
#define BQ25798_CHARGE_CURRENT_LIMIT_MAX_MA 5000
#define BQ25798_CHARGE_VOLTAGE_LIMIT_MAX_MV 4200

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   // ship mode
    Bq25798PowerReset = 3, // system power reset
} Bq25798PowerSwitch;

// Charge status (bits 7..5 of the second status byte).
typedef enum {
    Bq25798ChargeStatusNotCharging = 0,
    Bq25798ChargeStatusTrickle = 1,
    Bq25798ChargeStatusPre = 2,
    Bq25798ChargeStatusFast = 3,
    Bq25798ChargeStatusTaper = 4,
    Bq25798ChargeStatusTopOff = 6,
    Bq25798ChargeStatusDone = 7,
} Bq25798ChargeStatus;

typedef struct {
    uint8_t raw[5]; // status registers 0x1B..0x1F
} Bq25798Status;

typedef struct {
    uint8_t raw[2]; // fault registers 0x20..0x21
} Bq25798Fault;

// Bit 0 of the interrupt flag word: VBUS presence changed.
#define BQ25798_IRQ_FLAG_VBUS_PRESENT (1UL << 0)

typedef struct {
    uint32_t current_usb_ma;
    int32_t current_battery_ma; // positive while charging
    uint32_t voltage_usb_mv;
    uint32_t voltage_battery_mv;
    uint32_t voltage_system_mv;
    float thermistor_percent; // of the regulator voltage
    float temperature_die_c;
} Bq25798AdcValues;

// Probes the chip; true when it answers with the expected part number.
bool bq25798_init(void);
bool bq25798_reset(void);
bool bq25798_set_cfg(void);
bool bq25798_get_charger_status(Bq25798Status* status);
bool bq25798_get_charger_fault(Bq25798Fault* fault);
// Reading clears the chip's flags.
bool bq25798_get_charger_irq_flags(uint32_t* flags);
bool bq25798_get_adc_values(Bq25798AdcValues* values);
// Limits above the chip's range are a caller's bug and a fatal check.
bool bq25798_set_input_current_limit(uint32_t milliamperes);
bool bq25798_set_charge_current_limit(uint32_t milliamperes);
bool bq25798_set_charge_voltage_limit(uint32_t millivolts);
bool bq25798_charge_enable(bool enable);
bool bq25798_is_charge_enabled(bool* enabled);
bool bq25798_adc_enable(bool enable);
bool bq25798_power_switch(Bq25798PowerSwitch mode);

bool bq25798_status_is_vbus_present(const Bq25798Status* status);
bool bq25798_status_is_battery_present(const Bq25798Status* status);
Bq25798ChargeStatus bq25798_status_get_charge_status(const Bq25798Status* status);
