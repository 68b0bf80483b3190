// Contract of the serial ports (mivo_hal_serial.h), written against the seam only
// so that every backend runs it: bytes travel exactly, in polled mode and in DMA
// mode, CTS follows the peer, and the DMA callbacks run in interrupt context.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "mivo/core/port.h"
#include "mivo_hal/contract/serial_contract.h"
#include "mivo_hal/mivo_hal_serial.h"

namespace {

constexpr uint32_t kWaitMs = 3000;

template <typename Condition> bool wait_until(Condition condition) {
    uint64_t deadline = port_get_tick64() + kWaitMs;
    while(!condition()) {
        if(port_get_tick64() >= deadline) return false;
        port_task_sleep(1);
    }
    return true;
}

struct DmaProbe {
    std::atomic<int> rx_done{0};
    std::atomic<int> tx_done{0};
    std::atomic<int> outside_isr{0};
};

void on_rx(MivoHalSerialRxEvent event, void* context) {
    auto* probe = static_cast<DmaProbe*>(context);
    if(!port_in_isr()) probe->outside_isr++;
    if(event == MivoHalSerialRxEventData) probe->rx_done++;
}

void on_tx(void* context) {
    auto* probe = static_cast<DmaProbe*>(context);
    if(!port_in_isr()) probe->outside_isr++;
    probe->tx_done++;
}

class SerialContract : public testing::Test {
protected:
    void SetUp() override {
        serial = serial_contract_connect(&script);
        ASSERT_NE(serial, nullptr);
        ASSERT_NE(script, nullptr);
    }
    void TearDown() override {
        if(serial) serial_contract_disconnect(serial);
    }

    // Receives exactly `size` bytes by DMA and returns them.
    std::vector<uint8_t> dma_receive(size_t size) {
        rx_buffer.assign(size, 0xEE);
        int before = probe.rx_done.load();
        mivo_hal_serial_dma_rx(serial, rx_buffer.data(), size);
        EXPECT_TRUE(wait_until([&] { return probe.rx_done.load() > before; })) << "no reception of " << size;
        return rx_buffer;
    }

    MivoHalSerial* serial = nullptr;
    const SerialContractScript* script = nullptr;
    // The port owns these until its callbacks ran, or until it is released when a
    // transfer never ends; members outlive TearDown.
    DmaProbe probe;
    std::vector<uint8_t> rx_buffer;
    std::vector<uint8_t> tx_buffer;
};

TEST_F(SerialContract, BytesTravelExactlyInPolledAndDmaMode) {
    // The peer signals its receiver ready once it is out of reset.
    ASSERT_TRUE(wait_until([&] { return !mivo_hal_serial_get_cts(serial); }));
    EXPECT_FALSE(mivo_hal_serial_rx_available(serial));

    // Polled: one byte out, the same byte back, nothing more taken.
    std::vector<uint8_t> echoed;
    for(size_t i = 0; i < script->echo.size; i++) {
        const uint8_t byte = script->echo.data[i];
        ASSERT_TRUE(mivo_hal_serial_tx(serial, &byte, 1, kWaitMs)) << i;
        ASSERT_TRUE(mivo_hal_serial_tx_wait_complete(serial, kWaitMs)) << i;
        ASSERT_TRUE(wait_until([&] { return mivo_hal_serial_rx_available(serial); })) << "no echo of byte " << i;
        echoed.push_back(mivo_hal_serial_rx_byte(serial));
    }
    EXPECT_EQ(echoed, std::vector<uint8_t>(script->echo.data, script->echo.data + script->echo.size));

    // DMA: what the peer sends on its own arrives whole, then a request is answered.
    mivo_hal_serial_set_rx_callback(serial, on_rx, &probe);
    mivo_hal_serial_set_tx_complete_callback(serial, on_tx, &probe);
    mivo_hal_serial_dma_enable(serial);
    EXPECT_EQ(dma_receive(script->greeting.size),
        std::vector<uint8_t>(script->greeting.data, script->greeting.data + script->greeting.size));

    tx_buffer.assign(script->request.data, script->request.data + script->request.size);
    mivo_hal_serial_dma_tx(serial, tx_buffer.data(), tx_buffer.size());
    EXPECT_TRUE(wait_until([&] { return probe.tx_done.load() == 1; }));
    EXPECT_EQ(dma_receive(script->reply.size),
        std::vector<uint8_t>(script->reply.data, script->reply.data + script->reply.size));
    EXPECT_EQ(probe.outside_isr.load(), 0);
}

TEST_F(SerialContract, CoveredBytesSpanEveryValue) {
    // Guards the script itself: a peer that never sends some byte values would let
    // a port that mangles them pass.
    bool seen[256] = {};
    for(const SerialContractBytes* part : {&script->echo, &script->greeting, &script->request, &script->reply}) {
        for(size_t i = 0; i < part->size; i++) seen[part->data[i]] = true;
    }
    for(int value = 0; value < 256; value++) EXPECT_TRUE(seen[value]) << value;
}

} // namespace
