// The front LED matrix's hardware: the display supply with its power-good pin, the
// row scan, and the two-lane bus (with its DMA) to the chain of LED driver chips.
// One implementation per target. Only the front display service and its driver
// call in; the callbacks run in interrupt context and may only set flags, post
// without waiting or start the next transfer.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef void (*MivoHalLedMatrixCallback)(void* context);
typedef void (*MivoHalLedMatrixPowerCallback)(bool powered, void* context);

// Enable pin of the display supply.
void mivo_hal_led_matrix_supply_set(bool on);
// The supply's power-good pin: its level, and an edge interrupt that reports every
// change. Null detaches (the interrupt is off).
bool mivo_hal_led_matrix_power_pin_read(void);
void mivo_hal_led_matrix_power_pin_set_callback(MivoHalLedMatrixPowerCallback callback, void* context);

// Row scan: `refresh` runs once per full scan of the rows until stopped.
void mivo_hal_led_matrix_scan_start(MivoHalLedMatrixCallback refresh, void* context);
void mivo_hal_led_matrix_scan_stop(void);

// Starts sending `size` bytes; `done` runs once the last byte is out. The buffer
// stays untouched by the caller until then. False (and no callback) when a transfer
// is running, the bus is stopped or the supply is off.
bool mivo_hal_led_matrix_transfer(const uint8_t* data, size_t size, MivoHalLedMatrixCallback done, void* context);
void mivo_hal_led_matrix_bus_start(void);
// Abandons a running transfer: its callback never comes.
void mivo_hal_led_matrix_bus_stop(void);
