// Charger driver: register programming on top of the board's register bus.
#include "power/bq25798.h"

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_charger_bus.h"

#define TAG "bq25798"

namespace {

enum : uint8_t {
    RegChargeVoltageLimit = 0x01,
    RegChargeCurrentLimit = 0x03,
    RegInputCurrentLimit = 0x06,
    RegTerminationControl = 0x09,
    RegChargerControl0 = 0x0F,
    RegChargerControl1 = 0x10,
    RegChargerControl2 = 0x11,
    RegChargerControl3 = 0x12,
    RegChargerControl5 = 0x14,
    RegTemperatureControl = 0x17,
    RegNtcControl0 = 0x18,
    RegStatus0 = 0x1B,
    RegFault0 = 0x20,
    RegFlag0 = 0x22,
    RegMask0 = 0x28,
    RegMask1 = 0x29,
    RegMask2 = 0x2A,
    RegMask3 = 0x2B,
    RegAdcControl = 0x2E,
    RegAdcUsbCurrent = 0x31,
    RegAdcBatteryVoltage = 0x3B,
    RegPartInformation = 0x48,
};

// Each bit belongs to one register, as its uses below show: kRegRst to RegTerminationControl,
// kEnChg to RegChargerControl0, kWdRst and kWatchdogMask to RegChargerControl1, kPfmFwdDis to
// RegChargerControl3, and the last three to RegChargerControl5.
constexpr uint8_t kRegRst = 1U << 6;
constexpr uint8_t kEnChg = 1U << 5;
constexpr uint8_t kWdRst = 1U << 3;
constexpr uint8_t kWatchdogMask = 0x07;
constexpr uint8_t kPfmFwdDis = 1U << 4;
constexpr uint8_t kSfetPresent = 1U << 7;
constexpr uint8_t kEnIbat = 1U << 5;
constexpr uint8_t kEnExtIlim = 1U << 1;
constexpr uint8_t kAdcOn = 0x80; // enabled, continuous, 15-bit, no averaging
constexpr uint8_t kPartNumber = 3;

bool read(uint8_t reg, uint8_t* data, size_t size) {
    return bq25798_bus_read(reg, data, size, BQ25798_I2C_TIMEOUT_MS);
}

bool write_u8(uint8_t reg, uint8_t value) {
    return bq25798_bus_write(reg, &value, 1, BQ25798_I2C_TIMEOUT_MS);
}

// The chip takes the high byte first.
bool write_u16(uint8_t reg, uint16_t value) {
    uint8_t data[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    return bq25798_bus_write(reg, data, sizeof(data), BQ25798_I2C_TIMEOUT_MS);
}

// Read-modify-write that keeps the other bits; a failed read writes nothing. Example: value 0x85,
// clear 0x07, set 0x08 gives (0x85 & 0xF8) | 0x08 = 0x88.
bool modify_u8(uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if(!read(reg, &value, 1)) return false;
    return write_u8(reg, (uint8_t)((value & ~clear) | set));
}

uint16_t be16(const uint8_t* data) {
    return (uint16_t)((data[0] << 8) | data[1]);
}

} // namespace

// The part number sits in bits 5..3 and the revision in bits 2..0. The log runs even after a
// failed read, which leaves info at 0.
bool bq25798_init(void) {
    uint8_t info = 0;
    bool ret = read(RegPartInformation, &info, 1);
    uint8_t part_number = (info >> 3) & 0x07;
    MIVO_LOG_I(TAG, "ret: %u pn: %u rev: %u", ret ? 1U : 0U, part_number, info & 0x07U);
    return ret && part_number == kPartNumber;
}

bool bq25798_reset(void) {
    return modify_u8(RegTerminationControl, 0, kRegRst);
}

// The steps chain with &&, so the first failed transfer skips the rest while earlier writes stay
// applied. The four mask bytes go to consecutive registers from RegMask0 in one transfer. The
// input limit of 500 mA is written as 50.
bool bq25798_set_cfg(void) {
    // Only a change of VBUS presence may pull the interrupt line.
    static const uint8_t masks[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    return modify_u8(RegChargerControl1, kWatchdogMask, kWdRst) &&
           bq25798_bus_write(RegMask0, masks, sizeof(masks), BQ25798_I2C_TIMEOUT_MS) &&
           write_u8(RegAdcControl, kAdcOn) && write_u8(RegChargerControl2, 0) &&
           modify_u8(RegChargerControl3, 0, kPfmFwdDis) &&
           modify_u8(RegChargerControl5, kEnExtIlim, kEnIbat | kSfetPresent) && write_u8(RegTemperatureControl, 0x72) &&
           write_u8(RegNtcControl0, 0x34) && bq25798_set_input_current_limit(500);
}

bool bq25798_get_charger_status(Bq25798Status* status) {
    return read(RegStatus0, status->raw, sizeof(status->raw));
}

bool bq25798_get_charger_fault(Bq25798Fault* fault) {
    return read(RegFault0, fault->raw, sizeof(fault->raw));
}

// Bytes are packed low first, so RegFlag0 fills bits 7..0, matching BQ25798_IRQ_FLAG_VBUS_PRESENT
// at bit 0.
bool bq25798_get_charger_irq_flags(uint32_t* flags) {
    uint8_t data[4] = {};
    if(!read(RegFlag0, data, sizeof(data))) return false;
    *flags = (uint32_t)data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16) | ((uint32_t)data[3] << 24);
    return true;
}

bool bq25798_get_adc_values(Bq25798AdcValues* values) {
    uint8_t first[6] = {};
    uint8_t second[8] = {};
    if(!read(RegAdcUsbCurrent, first, sizeof(first))) return false;
    if(!read(RegAdcBatteryVoltage, second, sizeof(second))) return false;
    values->current_usb_ma = be16(&first[0]);
    values->current_battery_ma = (int16_t)be16(&first[2]);
    values->voltage_usb_mv = be16(&first[4]);
    values->voltage_battery_mv = be16(&second[0]);
    values->voltage_system_mv = be16(&second[2]);
    values->thermistor_percent = (float)be16(&second[4]) * 0.0976563f;
    values->temperature_die_c = (float)(int16_t)be16(&second[6]) * 0.5f;
    return true;
}

// Written in 10 mA steps and truncated, so 505 mA becomes 50, which is 500 mA. The other limits
// below work the same way.
bool bq25798_set_input_current_limit(uint32_t milliamperes) {
    mivo_check(milliamperes <= BQ25798_INPUT_CURRENT_LIMIT_MAX_MA);
    return write_u16(RegInputCurrentLimit, (uint16_t)(milliamperes / 10));
}

bool bq25798_set_charge_current_limit(uint32_t milliamperes) {
    mivo_check(milliamperes <= BQ25798_CHARGE_CURRENT_LIMIT_MAX_MA);
    return write_u16(RegChargeCurrentLimit, (uint16_t)(milliamperes / 10));
}

bool bq25798_set_charge_voltage_limit(uint32_t millivolts) {
    mivo_check(millivolts <= BQ25798_CHARGE_VOLTAGE_LIMIT_MAX_MV);
    return write_u16(RegChargeVoltageLimit, (uint16_t)(millivolts / 10));
}

// Clears the enable bit, then sets it again only when enabling; other bits are kept.
bool bq25798_charge_enable(bool enable) {
    return modify_u8(RegChargerControl0, kEnChg, enable ? kEnChg : 0);
}

bool bq25798_is_charge_enabled(bool* enabled) {
    uint8_t value = 0;
    if(!read(RegChargerControl0, &value, 1)) return false;
    *enabled = (value & kEnChg) != 0;
    return true;
}

// Disabling zeroes the whole ADC control register, not only its enable bit.
bool bq25798_adc_enable(bool enable) {
    return write_u8(RegAdcControl, enable ? kAdcOn : 0);
}

// Keeps bits 7..3. Example: value 0xFF with Bq25798PowerOff (2) gives 0xF8 | 0x04 | 0x01 = 0xFD.
bool bq25798_power_switch(Bq25798PowerSwitch mode) {
    uint8_t value = 0;
    if(!read(RegChargerControl2, &value, 1)) return false;
    // Bits 2..1 select the action, bit 0 set skips the chip's 10 s delay.
    value = (uint8_t)((value & 0xF8) | ((uint8_t)mode << 1) | 0x01);
    return write_u8(RegChargerControl2, value);
}

bool bq25798_status_is_vbus_present(const Bq25798Status* status) {
    return (status->raw[0] & 0x01) != 0;
}

bool bq25798_status_is_battery_present(const Bq25798Status* status) {
    return (status->raw[2] & 0x01) != 0;
}

// Example: raw[1] = 0x60 shifts to 3, Bq25798ChargeStatusFast. The value 5 has no named enumerator
// but can still be returned.
Bq25798ChargeStatus bq25798_status_get_charge_status(const Bq25798Status* status) {
    return (Bq25798ChargeStatus)((status->raw[1] >> 5) & 0x07);
}
