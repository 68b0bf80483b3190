// Bus to the back panel on the host: every transfer goes straight to the simulated
// controller, which takes it at once.
#include "mivo_hal/mivo_hal_back_panel.h"

#include "mivo_hal/back_panel/back_panel_sim.h"

void back_panel_set_supply(bool on) {
    back_panel_sim_supply(on);
}

void back_panel_write_command(const uint8_t* bytes, size_t size) {
    back_panel_sim_command(bytes, size);
}

void back_panel_write_data(const uint8_t* bytes, size_t size) {
    back_panel_sim_data(bytes, size);
}

void back_panel_set_frame_sync_callback(BackPanelFrameSyncCallback callback, void* context) {
    back_panel_sim_set_frame_sync(callback, context);
}
