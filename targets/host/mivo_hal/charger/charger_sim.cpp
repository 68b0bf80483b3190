// Simulated charger chip and lithium cell. The chip keeps a register file; status
// and measurement registers are computed from the cell model when read. The cell
// is a charge counter with an open-circuit voltage curve and an internal
// resistance; the chip charges it with constant current, then constant voltage,
// and ends the charge when the current falls to the termination level. Time comes
// from the kernel tick (so the manual test clock drives it), scaled by a knob.
#include "mivo_hal/charger/charger_sim.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "mivo/core/log.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_control.h"
#include "mivo_hal/mivo_hal.h"

#define TAG "ChargerSim"

namespace {

// The register file spans addresses 0x00..0x48, so RegPartInfo is the last byte, and a transfer
// must end at or before it.
constexpr size_t kRegisterCount = 0x49;

// Sixteen-bit registers take the address named here and the one after it, with the high byte
// first, as get16 and put16 show.
enum : uint8_t {
    RegVreg = 0x01,
    RegIchg = 0x03,
    RegIindpm = 0x06,
    RegTermination = 0x09,
    RegControl0 = 0x0F,
    RegControl1 = 0x10,
    RegControl2 = 0x11,
    RegStatus0 = 0x1B,
    RegStatus1 = 0x1C,
    RegStatus2 = 0x1D,
    RegFlag0 = 0x22,
    RegFlag1 = 0x23,
    RegFlag3 = 0x25,
    RegMask0 = 0x28,
    RegAdcControl = 0x2E,
    RegIbus = 0x31,
    RegIbat = 0x33,
    RegVbus = 0x35,
    RegVac1 = 0x37,
    RegVac2 = 0x39,
    RegVbat = 0x3B,
    RegVsys = 0x3D,
    RegTs = 0x3F,
    RegTdie = 0x41,
    RegPartInfo = 0x48,
};

// Open-circuit voltage of the cell at 0, 5, ..., 100 %.
constexpr double kOcvMv[21] = {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755, 3801, 3845, 3884, 3924,
    3974, 4020, 4056, 4076, 4094, 4173};
// The terminal voltage is the open-circuit voltage plus current × 0.1 Ω. Milliamperes times ohms
// gives millivolts, so 1000 mA adds 100 mV.
constexpr double kInternalResistanceOhm = 0.1;
constexpr double kUsbVoltageMv = 5000;
constexpr double kConverterEfficiency = 0.9;
// The system rail is never taken below this voltage when converting the load into input power.
constexpr double kSystemMinimumMv = 3500;
constexpr double kPreChargeBelowMv = 3000;
// The charge phase is chosen from the open-circuit voltage: below 2200 mV it is status 1 with at
// most 100 mA, below 3000 mV it is status 2 with a tenth of ICHG, and otherwise it is status 3
// with the full ICHG.
constexpr double kTrickleBelowMv = 2200;
// After termination, charging restarts once the open-circuit voltage falls this far below VREG;
// with the default 4200 mV, that means below 4100 mV.
constexpr double kRechargeHysteresisMv = 100;
// Longest step of the integration; a long silence is walked in such steps.
constexpr uint64_t kStepMs = 10000;
// Caps one catch-up at 48 hours of scaled time, so a long pause or a huge speed costs at most
// 17280 steps.
constexpr uint64_t kLongestCatchUpMs = 48ULL * 3600 * 1000;

// The global instance starts zeroed, and the first call through ensure_started runs reset_locked
// to give every model field a value. Only the interrupt callback and context are left at null
// until they are set.
struct Sim {
    std::mutex mutex;
    uint8_t regs[kRegisterCount];
    bool chip_present;
    uint32_t failing_transfers;
    bool usb;
    bool battery;
    double charge; // 0..1
    double capacity_mah;
    uint32_t load_ma;
    uint32_t time_scale;
    double charger_temperature_c;
    double battery_temperature_c;
    bool terminated;
    // The kernel tick of the last step; the next step scales the time passed since then.
    uint64_t last_tick;
    // Outputs of the last model step.
    double battery_current_ma;
    double battery_voltage_mv;
    double usb_current_ma;
    // The phase code that model_outputs_locked chose: 0 for none, 1 to 3 for the current-limited
    // phases, 4 when the voltage limit cuts the current, and 7 when the charge is done. RegStatus1
    // reports it in bits 5..7.
    uint8_t charge_status;
    ChargerSimInterrupt interrupt;
    void* interrupt_context;
};

Sim sim;
std::once_flag sim_once;

// Reads a big-endian pair. For example, after put16(RegVreg, 420), regs[1] is 0x01 and regs[2] is
// 0xA4, and get16 returns 420.
uint16_t get16(uint8_t reg) {
    return (uint16_t)((sim.regs[reg] << 8) | sim.regs[reg + 1]);
}

void put16(uint8_t reg, uint16_t value) {
    sim.regs[reg] = (uint8_t)(value >> 8);
    sim.regs[reg + 1] = (uint8_t)value;
}

void registers_default_locked() {
    memset(sim.regs, 0, sizeof(sim.regs));
    put16(RegVreg, 420);                  // 4200 mV
    put16(RegIchg, 100);                  // 1000 mA
    put16(RegIindpm, 300);                // 3000 mA
    // model_outputs_locked reads bit 0x20 of this register as the charge enable, and 0xA2 has that
    // bit set.
    sim.regs[RegControl0] = 0xA2;         // charging enabled, termination on
    sim.regs[RegControl1] = 0x85;         // watchdog 40 s
    sim.regs[RegPartInfo] = (3 << 3) | 1; // part number 3, revision 1
}

// Linear interpolation between the 5 % points. A charge of 0.83 gives position 16.6 and 4020 +
// (4056 − 4020) × 0.6 ≈ 4041.6 mV. At a charge of 1.0 the index is held at 19 with fraction 1,
// which gives the last entry, 4173 mV.
double ocv_mv(double charge) {
    double position = std::clamp(charge, 0.0, 1.0) * 20.0;
    int index = std::min((int)position, 19);
    double fraction = position - index;
    return kOcvMv[index] + (kOcvMv[index + 1] - kOcvMv[index]) * fraction;
}

// Currents and the charge status for the present state of the world.
void model_outputs_locked() {
    double ocv = ocv_mv(sim.charge);
    uint8_t status = 0;
    double current = 0;
    if(!sim.battery) {
        sim.battery_current_ma = 0;
        sim.battery_voltage_mv = 0;
        sim.charge_status = 0;
        // With no cell, the load is fed at the system minimum voltage. For example, 150 mA gives
        // 150 × 3500 / 4500 ≈ 116.7 mA from USB.
        sim.usb_current_ma = sim.usb ? sim.load_ma * kSystemMinimumMv / (kUsbVoltageMv * kConverterEfficiency) : 0;
        return;
    }
    bool enabled = (sim.regs[RegControl0] & 0x20) != 0;
    double vreg = get16(RegVreg) * 10.0;
    if(sim.usb && enabled && sim.terminated && ocv < vreg - kRechargeHysteresisMv) sim.terminated = false;
    if(sim.usb && enabled && !sim.terminated) {
        double ichg = get16(RegIchg) * 10.0;
        double input_limit = get16(RegIindpm) * 10.0;
        // The system is fed from the input first; the cell gets what is left.
        double available =
            input_limit * kUsbVoltageMv * kConverterEfficiency / std::max(ocv, kSystemMinimumMv) - sim.load_ma;
        if(ocv < kTrickleBelowMv) {
            status = 1;
            current = std::min(100.0, ichg);
        } else if(ocv < kPreChargeBelowMv) {
            status = 2;
            current = ichg / 10.0;
        } else {
            status = 3;
            current = ichg;
        }
        current = std::clamp(current, 0.0, std::max(available, 0.0));
        // In the constant-voltage phase the current is cut so that the terminal voltage equals
        // VREG. A full cell at 4173 mV with 1000 mA would reach 4273 mV, so the current becomes
        // (4200 − 4173) / 0.1 = 270 mA.
        if(ocv + current * kInternalResistanceOhm >= vreg) {
            status = 4;
            current = std::max(0.0, (vreg - ocv) / kInternalResistanceOhm);
        }
        // The termination current is ICHG/20 but not less than 40 mA, which is 50 mA by default.
        // It applies only in the constant-voltage phase, and a cell already at 100 % also ends the
        // charge.
        double termination = std::max(40.0, ichg / 20.0);
        if(status == 4 && (current < termination || sim.charge >= 1.0)) {
            sim.terminated = true;
        }
    }
    if(sim.usb && sim.terminated && enabled) {
        status = 7;
        current = 0;
    } else if(!sim.usb) {
        current = -(double)sim.load_ma;
        sim.terminated = false;
    }
    sim.charge_status = status;
    sim.battery_current_ma = current;
    sim.battery_voltage_mv = ocv + current * kInternalResistanceOhm;
    if(sim.usb) {
        // The input supplies the load at the system voltage plus any charging power. With the
        // defaults at 80 %: (150 + 1000) × 4120 / 4500 ≈ 1053 mA.
        double power_mw = sim.load_ma * std::max(sim.battery_voltage_mv, kSystemMinimumMv) +
                          std::max(current, 0.0) * sim.battery_voltage_mv;
        sim.usb_current_ma = power_mw / (kUsbVoltageMv * kConverterEfficiency);
    } else {
        sim.usb_current_ma = 0;
    }
}

// Outputs are recomputed at the start of each step of at most 10 s, so phase changes and
// termination are checked along the way. For example, a speed of 100 over 60 s real gives
// 6,000,000 ms, or 600 steps, each adding 1000 mA × (10/3600 h) / 1000 mAh ≈ 0.28 % at 1000 mA.
void step_locked(uint64_t now) {
    // The test clock may start behind the real one; time never runs backwards here.
    uint64_t elapsed = now > sim.last_tick ? (now - sim.last_tick) * sim.time_scale : 0;
    sim.last_tick = now;
    elapsed = std::min(elapsed, kLongestCatchUpMs);
    uint8_t status_before = sim.charge_status;
    while(elapsed > 0) {
        uint64_t step = std::min(elapsed, kStepMs);
        elapsed -= step;
        model_outputs_locked();
        if(sim.battery) {
            double hours = (double)step / 3600000.0;
            sim.charge = std::clamp(sim.charge + sim.battery_current_ma * hours / sim.capacity_mah, 0.0, 1.0);
        }
    }
    model_outputs_locked();
    // The flag is raised when the phase at the end of the step differs from the phase before it,
    // even when no time passed. A read of the flag registers clears it.
    if(sim.charge_status != status_before) sim.regs[RegFlag1] |= 0x80; // charge status flag
}

// Restores the power-on world: chip on the bus, USB plugged, a 1000 mAh cell at 80 % under a 150
// mA load, at real-time speed. last_tick is set to now, so time before the reset is never
// integrated. The interrupt callback is kept.
void reset_locked() {
    registers_default_locked();
    sim.chip_present = true;
    sim.failing_transfers = 0;
    sim.usb = true;
    sim.battery = true;
    sim.charge = 0.8;
    sim.capacity_mah = 1000;
    sim.load_ma = 150;
    sim.time_scale = 1;
    sim.charger_temperature_c = 35;
    sim.battery_temperature_c = 25;
    sim.terminated = false;
    sim.last_tick = port_get_tick64();
    model_outputs_locked();
}

void ensure_started() {
    std::call_once(sim_once, [] {
        std::lock_guard<std::mutex> lock(sim.mutex);
        reset_locked();
    });
}

// Starts the model if need be and brings it up to the current tick; returns
// holding its lock.
std::unique_lock<std::mutex> lock_caught_up() {
    ensure_started();
    uint64_t now = port_get_tick64();
    std::unique_lock<std::mutex> lock(sim.mutex);
    step_locked(now);
    return lock;
}

// Thermistor divider reading, in percent of the regulator voltage, for a cell
// temperature: a 10 kOhm (B 3380) thermistor behind 5.23 kOhm and 31.6 kOhm.
double thermistor_percent(double celsius) {
    double kelvin = celsius + 273.15;
    double resistance = 10000.0 * exp(3380.0 * (1.0 / kelvin - 1.0 / 298.15));
    double g = (1.0 / resistance + 1.0 / 31600.0) * 5230.0;
    double x = g / (1.0 + g);
    return (1.0 - x) * 100.0;
}

// The measurement registers are computed from the last model outputs, and every other address
// returns the stored byte. The signed helpers give two's complement, so −150 mA reads as 0xFF then
// 0x6A. The unsigned helpers clamp to 0..65535 first.
uint8_t read_register_locked(uint8_t reg) {
    auto high = [](double value) { return (uint8_t)((uint16_t)(int16_t)lround(value) >> 8); };
    auto low = [](double value) { return (uint8_t)((uint16_t)(int16_t)lround(value) & 0xFF); };
    auto unsigned_high = [](double value) { return (uint8_t)((uint16_t)lround(std::clamp(value, 0.0, 65535.0)) >> 8); };
    auto unsigned_low = [](double value) {
        return (uint8_t)((uint16_t)lround(std::clamp(value, 0.0, 65535.0)) & 0xFF);
    };
    double vbus = sim.usb ? kUsbVoltageMv : 0;
    // With USB present, the system voltage is at least 3700 mV; otherwise it follows the cell's
    // terminal voltage.
    double vsys = std::max(sim.battery_voltage_mv, sim.usb ? kSystemMinimumMv + 200 : 0.0);
    double ts = thermistor_percent(sim.battery_temperature_c) / 0.0976563;
    // The die temperature is reported at twice the Celsius value, so 35 °C reads as 70.
    double tdie = sim.charger_temperature_c * 2.0;
    switch(reg) {
    case RegStatus0:
        return sim.usb ? 0x09 : 0x00; // VBUS present, power good
    case RegStatus1:
        return (uint8_t)((sim.charge_status << 5) | (sim.usb ? (0x7 << 1) : 0));
    case RegStatus2:
        return sim.battery ? 0x01 : 0x00;
    case RegIbus:
        return unsigned_high(sim.usb_current_ma);
    case RegIbus + 1:
        return unsigned_low(sim.usb_current_ma);
    case RegIbat:
        return high(sim.battery_current_ma);
    case RegIbat + 1:
        return low(sim.battery_current_ma);
    case RegVbus:
    case RegVac1:
        return unsigned_high(vbus);
    case RegVbus + 1:
    case RegVac1 + 1:
        return unsigned_low(vbus);
    case RegVac2:
    case RegVac2 + 1:
        return 0;
    case RegVbat:
        return unsigned_high(sim.battery_voltage_mv);
    case RegVbat + 1:
        return unsigned_low(sim.battery_voltage_mv);
    case RegVsys:
        return unsigned_high(vsys);
    case RegVsys + 1:
        return unsigned_low(vsys);
    case RegTs:
        return unsigned_high(ts);
    case RegTs + 1:
        return unsigned_low(ts);
    case RegTdie:
        return high(tdie);
    case RegTdie + 1:
        return low(tdie);
    default:
        return sim.regs[reg];
    }
}

// The checks run in order. An absent chip fails without using up a queued failure, and each queued
// failure is spent even on a transfer that would have been out of range. A transfer must end at or
// before 0x49: at 0x48 one byte is allowed and two are refused.
bool transfer_allowed_locked(uint8_t reg, size_t size) {
    if(!sim.chip_present) return false;
    if(sim.failing_transfers > 0) {
        sim.failing_transfers--;
        return false;
    }
    return (size_t)reg + size <= kRegisterCount;
}

// Runs the interrupt handler as the board's edge interrupt would, outside the
// model's lock.
void raise_interrupt(ChargerSimInterrupt callback, void* context) {
    if(callback == nullptr) return;
    port_isr_enter("ChargerIrq");
    callback(context);
    port_isr_exit();
}

} // namespace

// On first use, ensure_started has already reset the model, and this resets it once more.
void charger_sim_reset(void) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    reset_locked();
}

// The model is caught up before the change, so time under the old cable state is charged at the
// old rates. A real change sets bit 0 of FLAG0, and the interrupt fires only when bit 0 of MASK0
// is clear. It is raised after the lock is released and the event logged; setting the same state
// again does nothing.
void charger_sim_set_usb(bool plugged) {
    ChargerSimInterrupt callback = nullptr;
    void* context = nullptr;
    {
        auto lock = lock_caught_up();
        if(sim.usb == plugged) return;
        sim.usb = plugged;
        sim.regs[RegFlag0] |= 0x01;
        model_outputs_locked();
        if(!(sim.regs[RegMask0] & 0x01)) {
            callback = sim.interrupt;
            context = sim.interrupt_context;
        }
    }
    MIVO_LOG_I(TAG, "USB %s", plugged ? "plugged" : "unplugged");
    raise_interrupt(callback, context);
}

// The presence flag is set, but no interrupt is raised here, unlike a USB change.
void charger_sim_set_battery_present(bool present) {
    auto lock = lock_caught_up();
    if(sim.battery == present) return;
    sim.battery = present;
    sim.terminated = false;
    sim.regs[RegFlag1] |= 0x02; // battery presence flag, masked by the firmware
    model_outputs_locked();
}

// The percentage is clamped; for example, 150 becomes a full cell. Clearing terminated lets a
// lowered charge start charging again at once.
void charger_sim_set_battery_charge(double percent) {
    auto lock = lock_caught_up();
    sim.charge = std::clamp(percent / 100.0, 0.0, 1.0);
    sim.terminated = false;
    model_outputs_locked();
}

void charger_sim_set_load_current(uint32_t milliamperes) {
    auto lock = lock_caught_up();
    sim.load_ma = milliamperes;
    model_outputs_locked();
}

// A floor of 1 mAh keeps the division in step_locked away from zero. Catching up first accounts
// the time already passed at the old capacity.
void charger_sim_set_capacity(uint32_t milliampere_hours) {
    auto lock = lock_caught_up();
    sim.capacity_mah = std::max<uint32_t>(milliampere_hours, 1);
}

// Catching up first makes the time before the change count at the old scale, so the new speed
// applies only from now on.
void charger_sim_set_time_scale(uint32_t scale) {
    auto lock = lock_caught_up();
    sim.time_scale = std::max<uint32_t>(scale, 1);
}

// Temperatures take no part in the charge model and are only used when registers are read, so no
// catch-up is needed.
void charger_sim_set_charger_temperature(double celsius) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.charger_temperature_c = celsius;
}

void charger_sim_set_battery_temperature(double celsius) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.battery_temperature_c = celsius;
}

void charger_sim_set_chip_present(bool present) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.chip_present = present;
}

// Replaces any pending count; the next count transfers fail, and then transfers succeed again.
void charger_sim_fail_transfers(uint32_t count) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.failing_transfers = count;
}

void charger_sim_get_state(ChargerSimState* state) {
    auto lock = lock_caught_up();
    state->usb_plugged = sim.usb;
    state->battery_present = sim.battery;
    state->charge_percent = sim.charge * 100.0;
    state->battery_current_ma = (int32_t)lround(sim.battery_current_ma);
    state->battery_voltage_mv = (uint32_t)lround(sim.battery_voltage_mv);
    state->usb_current_ma = (uint32_t)lround(sim.usb_current_ma);
    state->charge_status = sim.charge_status;
    state->load_ma = sim.load_ma;
    state->capacity_mah = (uint32_t)sim.capacity_mah;
    state->time_scale = sim.time_scale;
}

// Returns the stored byte without stepping the model or clearing flags, so measurement addresses
// read 0 here, and any address past the file also gives 0.
uint8_t charger_sim_get_register(uint8_t reg) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    return reg < kRegisterCount ? sim.regs[reg] : 0;
}

// The power-switch field is bits 1..2 of RegControl2; charger_sim_write treats 1 and 2 as a power
// cut and 3 as a reset.
uint8_t charger_sim_get_power_switch(void) {
    return (uint8_t)((charger_sim_get_register(RegControl2) >> 1) & 0x03);
}

// A refused transfer neither steps the model nor fills data. The flags are zeroed only after the
// whole burst is read, so the reply still carries them.
bool charger_sim_read(uint8_t reg, uint8_t* data, size_t size) {
    ensure_started();
    uint64_t now = port_get_tick64();
    std::lock_guard<std::mutex> lock(sim.mutex);
    if(!transfer_allowed_locked(reg, size)) return false;
    step_locked(now);
    for(size_t i = 0; i < size; i++) data[i] = read_register_locked((uint8_t)(reg + i));
    // Flags clear once read.
    for(size_t i = 0; i < size; i++) {
        uint8_t at = (uint8_t)(reg + i);
        if(at >= RegFlag0 && at <= RegFlag3) sim.regs[at] = 0;
    }
    return true;
}

// After the writes, the model is recomputed, so a new VREG, ICHG or enable bit takes effect on the
// next read. The reset and power actions run after the lock is released.
bool charger_sim_write(uint8_t reg, const uint8_t* data, size_t size) {
    ensure_started();
    uint64_t now = port_get_tick64();
    uint8_t power_switch = 0;
    bool usb = false;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        if(!transfer_allowed_locked(reg, size)) return false;
        step_locked(now);
        for(size_t i = 0; i < size; i++) {
            uint8_t at = (uint8_t)(reg + i);
            uint8_t value = data[i];
            // Bit 0x40 of RegTermination restores the defaults. Any bytes written earlier in the
            // same burst are lost, while later bytes are still written over the defaults.
            if(at == RegTermination && (value & 0x40)) {
                registers_default_locked();
                continue;
            }
            // Status, flags, measurements and the part number are read-only.
            if((at >= RegStatus0 && at <= RegFlag3) || (at >= RegIbus && at <= RegPartInfo)) continue;
            if(at == RegControl1) value &= (uint8_t)~0x08; // watchdog reset bit clears itself
            sim.regs[at] = value;
            if(at == RegControl2) power_switch = (uint8_t)((value >> 1) & 0x03);
        }
        model_outputs_locked();
        usb = sim.usb;
    }
    if(power_switch == 3) {
        MIVO_LOG_I(TAG, "System power reset");
        mivo_hal_reset();
    }
    // Power-switch values 1 and 2 cut the power only without USB; with USB present the request is
    // only logged.
    if(power_switch == 1 || power_switch == 2) {
        // With an adapter present the chip wakes at once: the device stays on.
        if(usb) {
            MIVO_LOG_W(TAG, "Ship mode requested with USB present: staying on");
        } else {
            MIVO_LOG_I(TAG, "Power cut (%s)", power_switch == 2 ? "ship mode" : "shutdown");
            mivo_hal_power_off();
        }
    }
    return true;
}

void charger_sim_set_interrupt(ChargerSimInterrupt callback, void* context) {
    ensure_started();
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.interrupt = callback;
    sim.interrupt_context = context;
}

namespace {

// Goes through charger_sim_get_state, which brings the model up to the current tick first.
void add_state(cJSON* reply) {
    ChargerSimState state;
    charger_sim_get_state(&state);
    cJSON_AddBoolToObject(reply, "plugged", state.usb_plugged);
    cJSON_AddBoolToObject(reply, "present", state.battery_present);
    cJSON_AddNumberToObject(reply, "charge", state.charge_percent);
    cJSON_AddNumberToObject(reply, "current_ma", state.battery_current_ma);
    cJSON_AddNumberToObject(reply, "voltage_mv", state.battery_voltage_mv);
    cJSON_AddNumberToObject(reply, "usb_current_ma", state.usb_current_ma);
    cJSON_AddNumberToObject(reply, "charge_status", state.charge_status);
    cJSON_AddNumberToObject(reply, "load_ma", state.load_ma);
    cJSON_AddNumberToObject(reply, "capacity_mah", state.capacity_mah);
    cJSON_AddNumberToObject(reply, "speed", state.time_scale);
}

bool fail(cJSON* reply, const char* text) {
    cJSON_AddStringToObject(reply, "error", text);
    return false;
}

// An absent field returns true with *present false and leaves *value unchanged. The error text
// lives in a thread_local buffer, so concurrent callers do not share it.
bool bool_field(const cJSON* request, const char* name, bool* present, bool* value, cJSON* reply) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, name);
    *present = item != nullptr;
    if(!item) return true;
    if(!cJSON_IsBool(item)) {
        static thread_local char text[64];
        snprintf(text, sizeof(text), "\"%s\" must be true or false", name);
        return fail(reply, text);
    }
    *value = cJSON_IsTrue(item);
    return true;
}

} // namespace

// Without "plugged", the request only reports the current state.
bool charger_sim_control_usb(const cJSON* request, cJSON* reply, void*) {
    bool present = false;
    bool plugged = false;
    if(!bool_field(request, "plugged", &present, &plugged, reply)) return false;
    if(present) charger_sim_set_usb(plugged);
    add_state(reply);
    return true;
}

// Every field is checked against the limits given here before any setter runs. Speed and capacity
// are applied before load and charge, and each setter catches the model up on its own.
bool charger_sim_control_battery(const cJSON* request, cJSON* reply, void*) {
    bool has_charge, has_present, has_load, has_speed, has_capacity, has_temperature;
    double charge = 0, load = 0, speed = 0, capacity = 0, temperature = 0;
    bool present = false;
    // Check everything before changing anything, so a bad request changes nothing.
    if(!host_control_number(request, "charge", 0, 100, HostControlNumberAny, &has_charge, &charge, reply) ||
        !bool_field(request, "present", &has_present, &present, reply) ||
        !host_control_number(request, "load_ma", 0, 5000, HostControlNumberWhole, &has_load, &load, reply) ||
        !host_control_number(request, "speed", 1, 100000, HostControlNumberWhole, &has_speed, &speed, reply) ||
        !host_control_number(
            request, "capacity_mah", 1, 100000, HostControlNumberWhole, &has_capacity, &capacity, reply) ||
        !host_control_number(
            request, "temperature", -40, 125, HostControlNumberAny, &has_temperature, &temperature, reply)) {
        return false;
    }
    if(has_speed) charger_sim_set_time_scale((uint32_t)speed);
    if(has_capacity) charger_sim_set_capacity((uint32_t)capacity);
    if(has_load) charger_sim_set_load_current((uint32_t)load);
    if(has_charge) charger_sim_set_battery_charge(charge);
    if(has_present) charger_sim_set_battery_present(present);
    if(has_temperature) charger_sim_set_battery_temperature(temperature);
    add_state(reply);
    return true;
}

// After any changes, the reply also carries the power-switch field read from RegControl2.
bool charger_sim_control_charger(const cJSON* request, cJSON* reply, void*) {
    bool has_temperature, has_present, has_fail;
    double temperature = 0, failures = 0;
    bool present = false;
    if(!host_control_number(
           request, "temperature", -40, 150, HostControlNumberAny, &has_temperature, &temperature, reply) ||
        !bool_field(request, "present", &has_present, &present, reply) ||
        !host_control_number(request, "fail", 0, 1000000, HostControlNumberWhole, &has_fail, &failures, reply)) {
        return false;
    }
    if(has_temperature) charger_sim_set_charger_temperature(temperature);
    if(has_present) charger_sim_set_chip_present(present);
    if(has_fail) charger_sim_fail_transfers((uint32_t)failures);
    cJSON_AddNumberToObject(reply, "power_switch", charger_sim_get_power_switch());
    add_state(reply);
    return true;
}

// Each charger bus function calls this, so the first bus transfer registers the three board
// commands, and call_once keeps them from being registered again.
void charger_sim_register_control(void) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        host_control_register("usb", "plugged", "the USB cable: \"plugged\" true or false; answers the power state",
            charger_sim_control_usb, nullptr);
        host_control_register("battery", "charge present load_ma speed capacity_mah temperature",
            "the cell: \"charge\" 0 to 100 %, \"present\", \"load_ma\" 0 to 5000 drawn by the board, \"speed\" 1 "
            "to 100000 times real time, \"capacity_mah\", \"temperature\" -40 to 125 C",
            charger_sim_control_battery, nullptr);
        host_control_register("charger", "temperature present fail",
            "the charger chip: \"temperature\" -40 to 150 C, \"present\" false takes it off the bus, \"fail\" "
            "fails that many bus transfers",
            charger_sim_control_charger, nullptr);
    });
}
