/*
 * Reads three integers from the shell arguments, accepts them only when each is 0..255 and nothing
 * follows, and shows them as a static colour through the status lights record, printing a message
 * when the service does not answer Ok.
 */
#include "status_lights/status_lights_cli.h"

#include "cli/cli_args.h"
#include "status_lights/status_lights.h"

void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)context;
    int32_t rgb[3] = {};
    bool valid = true;
    for(int32_t& value : rgb) valid = valid && args_read_int_and_trim(args, &value) && value >= 0 && value <= 255;
    if(!valid || mivo_string_size(args) != 0) {
        mivo_thread_printf("Usage:\r\n");
        mivo_thread_printf("status_lights <0-255> <0-255> <0-255>\r\n");
        return;
    }
    StatusLights* lights = (StatusLights*)cli_open_service_record(RECORD_STATUS_LIGHTS);
    if(!lights) return;
    // Arguments come as red, green, blue, but Color keeps blue first, so they are reversed: "255 0
    // 0" gives {0, 0, 255, 255}, with alpha always full.
    Color color = {(uint8_t)rgb[2], (uint8_t)rgb[1], (uint8_t)rgb[0], 255};
    if(status_lights_run_preset(lights, StatusLightsPresetStaticColor, color) != StatusLightsStatusOk) {
        mivo_thread_printf("Failed to set status lights color\r\n");
    }
    mivo_record_close(RECORD_STATUS_LIGHTS);
}
