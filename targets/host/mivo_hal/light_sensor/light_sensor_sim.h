// Simulated ambient light sensor chip: a lux value set from outside, the two raw
// photodiode counts derived from it, and a chip that can be absent or fail a number
// of transactions. Any thread; guarded by its own lock.
#pragma once

#include <stdint.h>

// Back to power-on: present, answering, 100 lux.
void light_sensor_sim_reset(void);
void light_sensor_sim_set_lux(float lux);
float light_sensor_sim_get_lux(void);
// An absent chip answers nothing, from initialisation on.
void light_sensor_sim_set_present(bool present);
// The next `count` transactions fail as a glitching bus would.
void light_sensor_sim_fail_transactions(uint32_t count);
// Board control command "lux"; registered once.
void light_sensor_sim_register_control(void);
