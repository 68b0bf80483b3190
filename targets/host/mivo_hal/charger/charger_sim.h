// Simulated battery charger chip and battery cell. The firmware's charger driver
// reaches it through the register bus (bq25798_bus_host.cpp); tests and the board
// control socket change the world around it: USB plug, the cell, temperatures,
// failing transfers, and how fast simulated time runs. Any thread; the model is
// guarded by its own lock and advances with the kernel tick.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

typedef struct {
    bool usb_plugged;
    bool battery_present;
    double charge_percent;       // state of charge of the cell
    int32_t battery_current_ma;  // positive while charging
    uint32_t battery_voltage_mv; // at the terminals
    uint32_t usb_current_ma;
    uint8_t charge_status; // as the chip reports it, 0..7
    uint32_t load_ma;      // what the system draws
    uint32_t capacity_mah;
    uint32_t time_scale; // simulated milliseconds per tick
} ChargerSimState;

// Back to power-on: USB plugged, a cell at 80 %, registers at their defaults.
void charger_sim_reset(void);
void charger_sim_set_usb(bool plugged);
void charger_sim_set_battery_present(bool present);
void charger_sim_set_battery_charge(double percent);
void charger_sim_set_load_current(uint32_t milliamperes);
void charger_sim_set_capacity(uint32_t milliampere_hours);
// 1 is real time; larger values age the cell faster.
void charger_sim_set_time_scale(uint32_t scale);
void charger_sim_set_charger_temperature(double celsius);
void charger_sim_set_battery_temperature(double celsius);
// A chip that does not answer at all.
void charger_sim_set_chip_present(bool present);
// The next `count` transfers fail as a glitching bus would.
void charger_sim_fail_transfers(uint32_t count);
void charger_sim_get_state(ChargerSimState* state);
uint8_t charger_sim_get_register(uint8_t reg);
// What the firmware last asked for: 0 idle, 1 shutdown, 2 ship mode, 3 reset.
uint8_t charger_sim_get_power_switch(void);

// Register bus, used by bq25798_bus_host.cpp.
bool charger_sim_read(uint8_t reg, uint8_t* data, size_t size);
bool charger_sim_write(uint8_t reg, const uint8_t* data, size_t size);
typedef void (*ChargerSimInterrupt)(void* context);
void charger_sim_set_interrupt(ChargerSimInterrupt callback, void* context);

// Board control commands "usb", "battery" and "charger"; registered once.
void charger_sim_register_control(void);
bool charger_sim_control_usb(const cJSON* request, cJSON* reply, void* context);
bool charger_sim_control_battery(const cJSON* request, cJSON* reply, void* context);
bool charger_sim_control_charger(const cJSON* request, cJSON* reply, void* context);
