// Contract of the serial audio output (mivo_hal_sai.h), written against the seam
// only so that every backend runs it: the half and complete events alternate from
// interrupt context while the output runs, none come after a stop, and a start
// always begins with the first half.
#include <gtest/gtest.h>

#include <vector>

#include "mivo/core/port.h"
#include "mivo_hal/contract/sai_contract.h"
#include "mivo_hal/mivo_hal_sai.h"

namespace {

struct Seen {
    MivoHalSaiEvent event;
    bool in_isr;
};

class SaiContract : public testing::Test {
protected:
    void SetUp() override {
        sai_contract_reset();
        mivo_hal_sai_set_buffer(buffer, sizeof(buffer) / sizeof(buffer[0]));
        mivo_hal_sai_set_callback(on_event, this);
    }
    void TearDown() override {
        mivo_hal_sai_stop();
        sai_contract_reset();
    }
    static void on_event(MivoHalSaiEvent event, void* context) {
        static_cast<SaiContract*>(context)->seen.push_back({event, port_in_isr()});
    }

    int16_t buffer[4096] = {};
    std::vector<Seen> seen;
};

TEST_F(SaiContract, EventsAlternateFromInterruptContextWhileRunning) {
    sai_contract_pass_half();
    EXPECT_TRUE(seen.empty()) << "nothing before the start";
    mivo_hal_sai_enable_amplifier();
    mivo_hal_sai_start();
    for(int i = 0; i < 5; i++) sai_contract_pass_half();
    ASSERT_EQ(seen.size(), 5U);
    for(size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].event, i % 2 == 0 ? MivoHalSaiEventHalfTransfer : MivoHalSaiEventTransferComplete) << i;
        EXPECT_TRUE(seen[i].in_isr) << i;
    }
    mivo_hal_sai_disable_amplifier();
}

TEST_F(SaiContract, StopEndsTheEventsAndStartBeginsWithTheFirstHalf) {
    mivo_hal_sai_start();
    sai_contract_pass_half();
    mivo_hal_sai_stop();
    sai_contract_pass_half();
    sai_contract_pass_half();
    ASSERT_EQ(seen.size(), 1U);
    mivo_hal_sai_start();
    sai_contract_pass_half();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].event, MivoHalSaiEventHalfTransfer);
}

} // namespace
