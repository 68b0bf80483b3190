// The host's charger bus under its contract test: the simulated chip stands for
// the board's, and the test reaches the world around it through the simulator.
#include "mivo_hal/charger/charger_sim.h"
#include "mivo_hal/contract/charger_bus_contract.h"

void charger_bus_contract_power_on(void) {
    charger_sim_reset();
    charger_sim_set_chip_present(true);
}

void charger_bus_contract_set_chip_answering(bool answering) {
    charger_sim_set_chip_present(answering);
}

void charger_bus_contract_set_input(bool plugged) {
    charger_sim_set_usb(plugged);
}
