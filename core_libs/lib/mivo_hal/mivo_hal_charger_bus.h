// Register bus to the battery charger (I2C address 0x6B) and the charger's
// interrupt line. One implementation per target. Only the power service thread
// transfers; each transfer holds the board's bus lock and gives up after
// `timeout_ms`.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define BQ25798_I2C_ADDRESS 0x6B
#define BQ25798_I2C_TIMEOUT_MS 50

// False when the chip did not answer or the transfer failed.
bool bq25798_bus_read(uint8_t reg, uint8_t* data, size_t size, uint32_t timeout_ms);
bool bq25798_bus_write(uint8_t reg, const uint8_t* data, size_t size, uint32_t timeout_ms);

// Falling edge of the interrupt line (no pull). The callback runs in interrupt
// context: it may only release a semaphore or set a flag. Null detaches.
typedef void (*Bq25798InterruptCallback)(void* context);
void bq25798_bus_set_interrupt_callback(Bq25798InterruptCallback callback, void* context);
