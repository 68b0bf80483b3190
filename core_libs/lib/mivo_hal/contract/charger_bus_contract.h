// What the charger bus contract test needs from a backend's test code besides the
// seam itself. Every target that implements mivo_hal_charger_bus.h links
// charger_bus_contract_test.cpp into a test program with these.
#pragma once

#include <stdbool.h>

// The chip at its power-on register values, answering, with the input plugged.
void charger_bus_contract_power_on(void);
// A chip that stops answering on the bus, or answers again.
void charger_bus_contract_set_chip_answering(bool answering);
// Plugs or unplugs the charger's input (VBUS), which the chip reports with an
// interrupt and its VBUS flag.
void charger_bus_contract_set_input(bool plugged);
