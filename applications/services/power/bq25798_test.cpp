// The charger driver against the simulated chip, and the simulator's control
// commands.
#include "power/bq25798.h"

#include <gtest/gtest.h>

#include "mivo_hal/charger/charger_sim.h"
#include "power/power.h"
#include "test_support/test_support.h"

namespace {

// Each test starts from a freshly reset simulator, so register contents, USB, load, charge and
// injected failures set by one test never reach the next.
class Bq25798Test : public testing::Test {
protected:
    void SetUp() override {
        charger_sim_reset();
    }
    // Reads a 16-bit register pair with the high byte at reg and the low byte at reg + 1, which is
    // the order the driver writes its limits.
    uint16_t reg16(uint8_t reg) {
        return (uint16_t)((charger_sim_get_register(reg) << 8) | charger_sim_get_register(reg + 1));
    }
    test::ManualClock clock;
};

// The probe succeeds only while the simulated chip answers. Once it is marked absent, init, reset
// and status reads all return false instead of succeeding on stale data.
TEST_F(Bq25798Test, ProbeNeedsTheChipToAnswer) {
    EXPECT_TRUE(bq25798_init());
    charger_sim_set_chip_present(false);
    EXPECT_FALSE(bq25798_init());
    EXPECT_FALSE(bq25798_reset());
    Bq25798Status status;
    EXPECT_FALSE(bq25798_get_charger_status(&status));
}

TEST_F(Bq25798Test, ConfigurationProgramsTheChip) {
    ASSERT_TRUE(bq25798_set_charge_current_limit(700));
    ASSERT_TRUE(bq25798_reset());
    // Reset undoes the 700 mA set just before it. Register 0x03 goes back to 100, which is 1000 mA
    // at the 10 mA per count seen below.
    EXPECT_EQ(reg16(0x03), 100) << "reset restores the default charge current";
    ASSERT_TRUE(bq25798_set_cfg());
    EXPECT_EQ(charger_sim_get_register(0x10) & 0x0F, 0) << "watchdog off";
    // These are the exact bytes set_cfg writes. A change to the driver's configuration must change
    // these expectations with it.
    EXPECT_EQ(charger_sim_get_register(0x28), 0xFE);
    EXPECT_EQ(charger_sim_get_register(0x29), 0xFF);
    EXPECT_EQ(charger_sim_get_register(0x2A), 0xFF);
    EXPECT_EQ(charger_sim_get_register(0x2B), 0xFF);
    EXPECT_EQ(charger_sim_get_register(0x2E), 0x80);
    EXPECT_EQ(charger_sim_get_register(0x11), 0x00);
    EXPECT_EQ(charger_sim_get_register(0x12) & 0x10, 0x10);
    EXPECT_EQ(charger_sim_get_register(0x14) & 0xA2, 0xA0);
    EXPECT_EQ(charger_sim_get_register(0x17), 0x72);
    EXPECT_EQ(charger_sim_get_register(0x18), 0x34);
    EXPECT_EQ(reg16(0x06), 50) << "input current limit 500 mA, high byte first";

    ASSERT_TRUE(bq25798_set_charge_current_limit(1500));
    ASSERT_TRUE(bq25798_set_charge_voltage_limit(4200));
    ASSERT_TRUE(bq25798_set_input_current_limit(3300));
    // The limits are stored in 10 mV or 10 mA counts. 1500 mA becomes 150, 4200 mV becomes 420 and
    // 3300 mA becomes 330.
    EXPECT_EQ(reg16(0x03), 150);
    EXPECT_EQ(reg16(0x01), 420);
    EXPECT_EQ(reg16(0x06), 330);

    bool enabled = false;
    ASSERT_TRUE(bq25798_charge_enable(false));
    ASSERT_TRUE(bq25798_is_charge_enabled(&enabled));
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(bq25798_charge_enable(true));
    ASSERT_TRUE(bq25798_is_charge_enabled(&enabled));
    EXPECT_TRUE(enabled);

    ASSERT_TRUE(bq25798_adc_enable(false));
    // Disabling the ADC clears the 0x80 that set_cfg left in register 0x2E.
    EXPECT_EQ(charger_sim_get_register(0x2E), 0x00);
}

// With USB unplugged the load is drawn from the cell, so the battery current is reported as
// negative.
TEST_F(Bq25798Test, MeasurementsFollowTheCell) {
    charger_sim_set_usb(false);
    charger_sim_set_load_current(300);
    charger_sim_set_battery_charge(50);
    charger_sim_set_charger_temperature(-10);
    charger_sim_set_battery_temperature(40);
    Bq25798AdcValues adc;
    ASSERT_TRUE(bq25798_get_adc_values(&adc));
    EXPECT_EQ(adc.current_battery_ma, -300);
    EXPECT_EQ(adc.current_usb_ma, 0u);
    EXPECT_EQ(adc.voltage_usb_mv, 0u);
    EXPECT_EQ(adc.voltage_battery_mv, 3755u - 30u) << "rest voltage at 50 % less the drop over 0.1 ohm";
    EXPECT_FLOAT_EQ(adc.temperature_die_c, -10.0f);
    EXPECT_NEAR(power_get_temperature_battery_celsius(adc.thermistor_percent), 40.0f, 0.5f);

    Bq25798Status status;
    ASSERT_TRUE(bq25798_get_charger_status(&status));
    EXPECT_FALSE(bq25798_status_is_vbus_present(&status));
    EXPECT_TRUE(bq25798_status_is_battery_present(&status));
    EXPECT_EQ(bq25798_status_get_charge_status(&status), Bq25798ChargeStatusNotCharging);

    // The limit is set before plugging USB, so the simulated fast-charge current comes out equal
    // to it: 1000 mA.
    ASSERT_TRUE(bq25798_set_charge_current_limit(1000));
    charger_sim_set_usb(true);
    ASSERT_TRUE(bq25798_get_adc_values(&adc));
    ASSERT_TRUE(bq25798_get_charger_status(&status));
    EXPECT_TRUE(bq25798_status_is_vbus_present(&status));
    EXPECT_EQ(bq25798_status_get_charge_status(&status), Bq25798ChargeStatusFast);
    EXPECT_EQ(adc.current_battery_ma, 1000);
    EXPECT_EQ(adc.voltage_usb_mv, 5000u);
    // The USB current only has a lower bound here, unlike the battery current.
    EXPECT_GT(adc.current_usb_ma, 800u);
}

TEST_F(Bq25798Test, InterruptFlagsClearOnRead) {
    uint32_t flags = 0;
    // The first read drains whatever flags are already latched, so the next read shows only the
    // unplug. A third read then finds nothing left.
    ASSERT_TRUE(bq25798_get_charger_irq_flags(&flags));
    charger_sim_set_usb(false);
    ASSERT_TRUE(bq25798_get_charger_irq_flags(&flags));
    EXPECT_TRUE(flags & BQ25798_IRQ_FLAG_VBUS_PRESENT);
    ASSERT_TRUE(bq25798_get_charger_irq_flags(&flags));
    EXPECT_EQ(flags, 0u);
}

TEST_F(Bq25798Test, GlitchesFailOnlyTheTransfersTheyHit) {
    // The next two bus transfers fail. Each of the first two calls is hit by one of them, and the
    // third call goes through and programs 500 mA as 50.
    charger_sim_fail_transfers(2);
    Bq25798Status status;
    EXPECT_FALSE(bq25798_get_charger_status(&status));
    EXPECT_FALSE(bq25798_set_charge_current_limit(500));
    EXPECT_TRUE(bq25798_set_charge_current_limit(500));
    EXPECT_EQ(reg16(0x03), 50);
}

TEST_F(Bq25798Test, PowerSwitchKeepsTheUpperBits) {
    charger_sim_set_usb(true);
    ASSERT_TRUE(bq25798_set_cfg());
    uint8_t value = 0xC8;
    // The upper bits are planted directly in register 0x11. Both switch calls must change only the
    // low bits and keep 0xC8.
    ASSERT_TRUE(charger_sim_write(0x11, &value, 1));
    ASSERT_TRUE(bq25798_power_switch(Bq25798PowerIdle));
    EXPECT_EQ(charger_sim_get_register(0x11), 0xC9);
    // With USB present the chip does not go into ship mode.
    ASSERT_TRUE(bq25798_power_switch(Bq25798PowerOff));
    EXPECT_EQ(charger_sim_get_register(0x11), 0xCD);
}

// In the simulator, ship mode and a hardware reset end the process with codes 5 and 4. EXPECT_EXIT
// runs each in a child process, so the test itself survives.
TEST_F(Bq25798Test, ShipModeWithoutUsbCutsThePower) {
    EXPECT_EXIT(
        {
            charger_sim_set_usb(false);
            bq25798_power_switch(Bq25798PowerOff);
        },
        testing::ExitedWithCode(5), "");
    EXPECT_EXIT(bq25798_power_switch(Bq25798PowerReset), testing::ExitedWithCode(4), "");
}

TEST_F(Bq25798Test, LimitsBeyondTheChipAreFatal) {
    // Both values are past what the chip accepts. The driver's mivo_check stops the program with
    // code 4 and prints its message.
    EXPECT_EXIT(bq25798_set_charge_current_limit(5010), testing::ExitedWithCode(4), "mivo_check failed");
    EXPECT_EXIT(bq25798_set_charge_voltage_limit(4210), testing::ExitedWithCode(4), "mivo_check failed");
}

// Runs one control command and returns its reply.
std::string control(bool (*handler)(const cJSON*, cJSON*, void*), const char* json, bool* ok) {
    // Parses the request, hands the handler an empty reply object and no context, then returns the
    // reply as compact JSON. Both JSON trees are freed.
    cJSON* request = cJSON_Parse(json);
    cJSON* reply = cJSON_CreateObject();
    *ok = handler(request, reply, nullptr);
    char* text = cJSON_PrintUnformatted(reply);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(reply);
    cJSON_Delete(request);
    return out;
}

TEST_F(Bq25798Test, ControlCommandsCheckEveryFieldBeforeActing) {
    bool ok = false;
    // The charge value is valid but "present" has the wrong type. The whole request is refused,
    // and the charge stays at the reset value of 80 %.
    std::string reply = control(charger_sim_control_battery, R"({"cmd":"battery","charge":20,"present":"no"})", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(reply.find("present"), std::string::npos) << reply;
    ChargerSimState state;
    charger_sim_get_state(&state);
    EXPECT_NEAR(state.charge_percent, 80.0, 0.01) << "a refused request changes nothing";

    // Each of these fails on one bad field: charge above 100, speed 0, and plugged given as a
    // number.
    control(charger_sim_control_battery, R"({"cmd":"battery","charge":101})", &ok);
    EXPECT_FALSE(ok);
    control(charger_sim_control_battery, R"({"cmd":"battery","speed":0})", &ok);
    EXPECT_FALSE(ok);
    control(charger_sim_control_usb, R"({"cmd":"usb","plugged":1})", &ok);
    EXPECT_FALSE(ok);

    // With every field valid, all five are applied together, as the state read back shows.
    reply = control(charger_sim_control_battery,
        R"({"cmd":"battery","charge":20,"present":false,"load_ma":400,"speed":60,"capacity_mah":500})", &ok);
    EXPECT_TRUE(ok) << reply;
    charger_sim_get_state(&state);
    EXPECT_NEAR(state.charge_percent, 20.0, 0.01);
    EXPECT_FALSE(state.battery_present);
    EXPECT_EQ(state.load_ma, 400u);
    EXPECT_EQ(state.time_scale, 60u);
    EXPECT_EQ(state.capacity_mah, 500u);

    reply = control(charger_sim_control_usb, R"({"cmd":"usb","plugged":false})", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(reply.find("\"plugged\":false"), std::string::npos) << reply;

    control(charger_sim_control_charger, R"({"cmd":"charger","present":false})", &ok);
    EXPECT_TRUE(ok);
    // Marking the charger absent through its control command makes the driver's probe fail, as
    // set_chip_present does directly.
    EXPECT_FALSE(bq25798_init());
}

TEST_F(Bq25798Test, TimeScaleDrainsTheCellFaster) {
    charger_sim_set_usb(false);
    charger_sim_set_capacity(1000);
    charger_sim_set_load_current(1000);
    charger_sim_set_battery_charge(50);
    charger_sim_set_time_scale(60);
    port_clock_advance(15 * 1000); // a quarter of a simulated hour at 1 A from 1000 mAh
    ChargerSimState state;
    charger_sim_get_state(&state);
    // At time scale 60, 15 s of clock is 15 simulated minutes. 1000 mA for 0.25 h takes 250 mAh,
    // which is 25 % of 1000 mAh, so the charge goes from 50 to 25.
    EXPECT_NEAR(state.charge_percent, 25.0, 0.01);
    EXPECT_EQ(state.battery_current_ma, -1000);
}

} // namespace
