// Register bus to the charger on the host: transfers go straight to the simulated
// chip, which answers at once (the device's 50 ms transfer bound never matters).
#include "mivo_hal/mivo_hal_charger_bus.h"

#include "mivo_hal/charger/charger_sim.h"

bool bq25798_bus_read(uint8_t reg, uint8_t* data, size_t size, uint32_t timeout_ms) {
    (void)timeout_ms;
    charger_sim_register_control();
    return charger_sim_read(reg, data, size);
}

bool bq25798_bus_write(uint8_t reg, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    (void)timeout_ms;
    charger_sim_register_control();
    return charger_sim_write(reg, data, size);
}

void bq25798_bus_set_interrupt_callback(Bq25798InterruptCallback callback, void* context) {
    charger_sim_register_control();
    charger_sim_set_interrupt(callback, context);
}
