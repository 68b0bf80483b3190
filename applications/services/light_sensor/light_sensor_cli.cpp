/*
 * Prints the visible and infrared raw counts and the lux read straight from the chip; if any of
 * the three reads fails, one I2C error line is printed instead.
 */
#include "light_sensor/light_sensor_cli.h"

#include "mivo_hal/mivo_hal_light_sensor.h"

void cli_command_light_sensor(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe, (void)args, (void)context;
    uint16_t visible = 0, infrared = 0;
    float lux = 0;
    // The || chain stops at the first failed read, so no partial values are ever printed.
    if(!mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannelVisible, &visible) ||
        !mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannelInfrared, &infrared) ||
        !mivo_hal_light_sensor_read_lux(&lux)) {
        mivo_thread_printf("Error: Can't reach sensor via I2C.\r\n");
        return;
    }
    mivo_thread_printf("data0: %d\r\n", visible);
    mivo_thread_printf("data1: %d\r\n", infrared);
    mivo_thread_printf("lux  : %.2f\r\n", (double)lux);
}
