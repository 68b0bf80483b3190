// Simulated ambient light sensor chip. Lux comes from the board control socket or
// from tests; the raw counts follow from it as under a plain white lamp (visible
// four times the infrared), saturating as the chip's 16-bit counters do.
#include "mivo_hal/light_sensor/light_sensor_sim.h"

#include <math.h>

#include <mutex>

#include "mivo_hal/host_control.h"
#include "mivo_hal/mivo_hal_light_sensor.h"

namespace {

// Raw counts per lux on each channel. Visible reads four times infrared, so 100 lux gives 400
// visible and 100 infrared counts.
constexpr float kCountsPerLuxVisible = 4.0f;
constexpr float kCountsPerLuxInfrared = 1.0f;

// Shared by the HAL entry points, the test setters and the "lux" control command, each of which
// takes the mutex.
struct Sim {
    std::mutex mutex; // guards everything below
    float lux = 100.0f;
    bool present = true;
    // Number of coming transactions that fail. Each failed transaction uses up one, down to zero.
    uint32_t failing = 0;
};

Sim sim;

// One bus transaction: false when the chip does not answer it.
bool transaction_locked(void) {
    // Callers hold sim.mutex. An absent chip fails before the counter is looked at, so failures
    // queued while it is absent are still waiting when it comes back.
    if(!sim.present) return false;
    if(sim.failing > 0) {
        sim.failing--;
        return false;
    }
    return true;
}

uint16_t counts(float lux, float per_lux) {
    // Rounds to the nearest count and clamps to the 16-bit ceiling. For example, 20000 lux on the
    // visible channel is 80000, which reads as 65535.
    float value = roundf(lux * per_lux);
    return value >= 65535.0f ? 65535 : (uint16_t)value;
}

bool control_lux(const cJSON* request, cJSON* reply, void*) {
    // Every field is checked before the lock is taken, so a request with one bad field changes
    // nothing.
    bool has_lux, has_fail, has_present = false;
    double lux = 0, fail = 0;
    if(!host_control_number(request, "lux", 0, 100000, HostControlNumberAny, &has_lux, &lux, reply) ||
        !host_control_number(request, "fail", 0, 1000000, HostControlNumberWhole, &has_fail, &fail, reply)) {
        return false;
    }
    const cJSON* present = cJSON_GetObjectItemCaseSensitive(request, "present");
    if(present != nullptr) {
        if(!cJSON_IsBool(present)) {
            cJSON_AddStringToObject(reply, "error", "\"present\" must be true or false");
            return false;
        }
        has_present = true;
    }
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(has_lux) sim.lux = (float)lux;
    if(has_fail) sim.failing = (uint32_t)fail;
    if(has_present) sim.present = cJSON_IsTrue(present);
    // The reply carries the values now in force, including those the request left alone.
    cJSON_AddNumberToObject(reply, "lux", sim.lux);
    cJSON_AddBoolToObject(reply, "present", sim.present);
    return true;
}

} // namespace

void light_sensor_sim_reset(void) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.lux = 100.0f;
    sim.present = true;
    sim.failing = 0;
}

void light_sensor_sim_set_lux(float lux) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.lux = lux;
}

float light_sensor_sim_get_lux(void) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    return sim.lux;
}

void light_sensor_sim_set_present(bool present) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.present = present;
}

void light_sensor_sim_fail_transactions(uint32_t count) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.failing = count;
}

void light_sensor_sim_register_control(void) {
    // call_once lets init and test setup both call this without registering the command twice.
    static std::once_flag registered;
    std::call_once(registered, [] {
        host_control_register("lux", "lux present fail",
            "the ambient light sensor: \"lux\" 0 to 100000, \"present\" false takes the chip off the bus, "
            "\"fail\" fails that many transactions",
            control_lux, nullptr);
    });
}

bool mivo_hal_light_sensor_init(void) {
    light_sensor_sim_register_control();
    std::lock_guard<std::mutex> lock(sim.mutex);
    // Initialisation is itself a bus transaction. It fails on an absent chip and uses up one
    // queued failure.
    return transaction_locked();
}

bool mivo_hal_light_sensor_read_lux(float* lux) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(!transaction_locked()) return false;
    *lux = sim.lux;
    return true;
}

bool mivo_hal_light_sensor_read_raw(MivoHalLightSensorChannel channel, uint16_t* count) {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(!transaction_locked()) return false;
    *count =
        counts(sim.lux, channel == MivoHalLightSensorChannelVisible ? kCountsPerLuxVisible : kCountsPerLuxInfrared);
    return true;
}
