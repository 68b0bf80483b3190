// Contract of the charger's register bus (mivo_hal_charger_bus.h), written against
// the seam only so that every backend runs it: the chip identifies itself, reads
// and writes span registers, a silent chip is a failed transfer, and the interrupt
// line reaches the callback in interrupt context.
#include <gtest/gtest.h>

#include <atomic>

#include "mivo/core/port.h"
#include "mivo_hal/contract/charger_bus_contract.h"
#include "mivo_hal/mivo_hal_charger_bus.h"

namespace {

constexpr uint8_t kRegChargeVoltage = 0x01; // two bytes, big-endian
constexpr uint8_t kRegChargeCurrent = 0x03; // two bytes, big-endian, 10 mA steps
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kFlag0VbusPresent = 0x01;
constexpr uint8_t kRegPartInfo = 0x48;
constexpr uint8_t kPartNumberBq25798 = 3;

class ChargerBusContract : public testing::Test {
protected:
    void SetUp() override {
        charger_bus_contract_power_on();
    }
    void TearDown() override {
        bq25798_bus_set_interrupt_callback(nullptr, nullptr);
        charger_bus_contract_power_on();
    }

    static uint8_t read_byte(uint8_t reg) {
        uint8_t value = 0xEE;
        EXPECT_TRUE(bq25798_bus_read(reg, &value, 1, BQ25798_I2C_TIMEOUT_MS)) << int(reg);
        return value;
    }
};

TEST_F(ChargerBusContract, ChipIdentifiesItselfAndMultiByteReadsMatchSingleOnes) {
    EXPECT_EQ((read_byte(kRegPartInfo) >> 3) & 0x07, kPartNumberBq25798);

    uint8_t span[4] = {};
    ASSERT_TRUE(bq25798_bus_read(kRegChargeVoltage, span, sizeof(span), BQ25798_I2C_TIMEOUT_MS));
    for(uint8_t i = 0; i < sizeof(span); i++) {
        EXPECT_EQ(span[i], read_byte(static_cast<uint8_t>(kRegChargeVoltage + i))) << int(i);
    }
}

TEST_F(ChargerBusContract, WritesReadBackAndReadOnlyRegistersKeepTheirValue) {
    const uint8_t current[2] = {0x00, 50}; // 500 mA
    ASSERT_TRUE(bq25798_bus_write(kRegChargeCurrent, current, sizeof(current), BQ25798_I2C_TIMEOUT_MS));
    uint8_t back[2] = {};
    ASSERT_TRUE(bq25798_bus_read(kRegChargeCurrent, back, sizeof(back), BQ25798_I2C_TIMEOUT_MS));
    EXPECT_EQ(back[0], current[0]);
    EXPECT_EQ(back[1], current[1]);

    const uint8_t part = read_byte(kRegPartInfo);
    const uint8_t garbage = static_cast<uint8_t>(~part);
    EXPECT_TRUE(bq25798_bus_write(kRegPartInfo, &garbage, 1, BQ25798_I2C_TIMEOUT_MS));
    EXPECT_EQ(read_byte(kRegPartInfo), part);
}

TEST_F(ChargerBusContract, SilentChipFailsEveryTransfer) {
    charger_bus_contract_set_chip_answering(false);
    uint8_t value = 0;
    EXPECT_FALSE(bq25798_bus_read(kRegPartInfo, &value, 1, BQ25798_I2C_TIMEOUT_MS));
    const uint8_t current[2] = {0x00, 50};
    EXPECT_FALSE(bq25798_bus_write(kRegChargeCurrent, current, sizeof(current), BQ25798_I2C_TIMEOUT_MS));
    charger_bus_contract_set_chip_answering(true);
    EXPECT_EQ((read_byte(kRegPartInfo) >> 3) & 0x07, kPartNumberBq25798);
}

struct InterruptProbe {
    std::atomic<int> calls{0};
    std::atomic<int> outside_isr{0};
};

void count_interrupt(void* context) {
    auto* probe = static_cast<InterruptProbe*>(context);
    if(!port_in_isr()) probe->outside_isr++;
    probe->calls++;
}

// The line may be serviced a little later than the change that raised it.
bool wait_for_calls(const InterruptProbe& probe, int calls) {
    uint64_t deadline = port_get_tick64() + 2000;
    while(probe.calls.load() < calls && port_get_tick64() < deadline) port_task_sleep(1);
    return probe.calls.load() >= calls;
}

TEST_F(ChargerBusContract, InputChangeRaisesTheInterruptAndItsFlag) {
    InterruptProbe probe;
    read_byte(kRegFlag0); // flags clear once read: start from none
    bq25798_bus_set_interrupt_callback(count_interrupt, &probe);

    charger_bus_contract_set_input(false);
    ASSERT_TRUE(wait_for_calls(probe, 1));
    EXPECT_EQ(probe.outside_isr.load(), 0);
    EXPECT_NE(read_byte(kRegFlag0) & kFlag0VbusPresent, 0);
    EXPECT_EQ(read_byte(kRegFlag0) & kFlag0VbusPresent, 0);

    charger_bus_contract_set_input(true);
    ASSERT_TRUE(wait_for_calls(probe, 2));

    // Detached: the next change reaches nobody.
    bq25798_bus_set_interrupt_callback(nullptr, nullptr);
    charger_bus_contract_set_input(false);
    EXPECT_NE(read_byte(kRegFlag0) & kFlag0VbusPresent, 0);
    EXPECT_EQ(probe.calls.load(), 2);
}

} // namespace
