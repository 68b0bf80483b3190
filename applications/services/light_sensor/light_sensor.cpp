#include "light_sensor/light_sensor_internal.h"

#include <atomic>
#include <new>

#include "light_sensor/light_sensor_data.h"
#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_light_sensor.h"
#include "power/power.h"

#define TAG "LightSensor"

namespace {

// No level was announced yet: the first computed level always is, whatever it is,
// or a room bright enough for level 10 at once would leave automatic brightness at
// the level 0 it starts with.
constexpr uint8_t kLevelNoneAnnounced = 0xFF;

} // namespace

struct LightSensor {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer;
    MivoPubSub* pubsub;
    LightSensorData data;         // service thread only
    uint8_t light_level_previous; // service thread only
    bool sensor_alive;
    // Written by the service thread, read by any thread without a lock.
    std::atomic<uint8_t> light_level;
    std::atomic<float> lux_mean;
    std::atomic<float> lux_instant;
};

namespace {

std::atomic<LightSensor*> published{nullptr};

LightSensor* instance(void) {
    LightSensor* sensor = published.load();
    mivo_check(sensor != nullptr);
    return sensor;
}

void on_timer(void* context) {
    LightSensor* sensor = (LightSensor*)context;
    if(!sensor->sensor_alive) return;
    float lux;
    if(!mivo_hal_light_sensor_read_lux(&lux)) {
        MIVO_LOG_E(TAG, "Failed to read light sensor");
        return;
    }
    MIVO_LOG_T(TAG, "Light sensor: %.2f lux", (double)lux);
    uint8_t level = light_sensor_data_add(&sensor->data, lux);
    sensor->lux_instant.store(sensor->data.lux_instant);
    sensor->lux_mean.store(sensor->data.lux_mean);
    sensor->light_level.store(level);
    if(level == sensor->light_level_previous) return;
    if(sensor->light_level_previous == kLevelNoneAnnounced) {
        MIVO_LOG_D(TAG, "Light level: %u", level);
    } else {
        MIVO_LOG_D(TAG, "Light level changed: %u -> %u", sensor->light_level_previous, level);
    }
    LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, {level}};
    mivo_pubsub_publish(sensor->pubsub, &event);
    sensor->light_level_previous = level;
}

} // namespace

LightSensor* light_sensor_alloc(void) {
    LightSensor* sensor = new(mivo_malloc(sizeof(LightSensor))) LightSensor();
    light_sensor_data_init(&sensor->data, &LIGHT_SENSOR_DATA_CONFIG_DEFAULT);
    sensor->light_level_previous = kLevelNoneAnnounced;
    sensor->light_level.store(0);
    sensor->lux_mean.store(sensor->data.lux_mean);
    sensor->lux_instant.store(sensor->data.lux_instant);
    sensor->event_loop = mivo_event_loop_alloc();
    sensor->timer = mivo_event_loop_timer_alloc(sensor->event_loop, on_timer, MivoEventLoopTimerTypePeriodic, sensor);
    sensor->pubsub = mivo_pubsub_alloc();
    mivo_event_loop_timer_start(sensor->timer, mivo_ms_to_ticks(LIGHT_SENSOR_PERIOD_MS));
    sensor->sensor_alive = mivo_hal_light_sensor_init();
    if(!sensor->sensor_alive) MIVO_LOG_E(TAG, "Failed to initialize light sensor");
    // The getters work before the record appears: whoever opens the record (it
    // waits for it) may call them at once.
    published.store(sensor);
    mivo_record_create(RECORD_LIGHT_SENSOR_EVENTS, sensor->pubsub);
    return sensor;
}

MivoPubSub* light_sensor_get_pubsub(LightSensor* sensor) {
    return sensor->pubsub;
}

void light_sensor_run(LightSensor* sensor) {
    mivo_event_loop_run(sensor->event_loop);
}

void light_sensor_stop(LightSensor* sensor) {
    mivo_event_loop_stop(sensor->event_loop);
}

void light_sensor_free(LightSensor* sensor) {
    mivo_record_destroy(RECORD_LIGHT_SENSOR_EVENTS);
    published.store(nullptr);
    mivo_event_loop_timer_free(sensor->timer);
    mivo_event_loop_free(sensor->event_loop);
    mivo_pubsub_free(sensor->pubsub);
    sensor->~LightSensor();
    mivo_free(sensor);
}

uint8_t light_sensor_get_light_level(void) {
    return instance()->light_level.load();
}

float light_sensor_get_lux(void) {
    return instance()->lux_mean.load();
}

float light_sensor_get_lux_instant(void) {
    return instance()->lux_instant.load();
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* data) {
    mivo_check(data != nullptr);
    switch(wavelength) {
    case LightSensorLightWavelength600nm:
        return mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannelVisible, data);
    case LightSensorLightWavelength840nm:
        return mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannelInfrared, data);
    }
    return false;
}

int32_t light_sensor_srv(void* p) {
    (void)p;
    // Started only once the power service runs, as the board's I2C bus needs.
    mivo_record_open(RECORD_POWER);
    LightSensor* sensor = light_sensor_alloc();
    light_sensor_run(sensor);
    return 0;
}
