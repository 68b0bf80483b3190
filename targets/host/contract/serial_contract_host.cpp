// The host's serial port under its contract test: the co-processor simulator runs
// in this process on a fresh state directory and is the peer. Its revision string
// (what it echoes during the handshake) is every byte value in a scrambled order;
// it then announces the one channel it serves, the debug echo, and echoes a frame
// sent there once the firmware side has announced it too.
#include <memory>
#include <string>
#include <vector>

#include "contract/contract_host.h"
#include "coproc_sim.h"
#include "mivo_hal/contract/serial_contract.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/serial/mivo_hal_serial_host.h"
#include "wire.h"

namespace {

constexpr uint8_t kDebugEchoChannel = 10;

std::unique_ptr<coproc::Simulator> simulator;
std::string echo;
std::vector<uint8_t> greeting;
std::vector<uint8_t> request;
std::vector<uint8_t> reply;
SerialContractScript script;

void append(std::vector<uint8_t>& bytes, const coproc::Frame& frame) {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
}

void build_script() {
    echo.clear();
    // 97 is odd, so stepping by it visits every byte value once.
    for(int i = 0; i < 256; i++) echo.push_back(static_cast<char>((i * 97 + 13) & 0xFF));

    const uint8_t announce[2] = {coproc::kMetaChannelReady, kDebugEchoChannel};
    greeting.clear();
    append(greeting, coproc::encode(coproc::kMetaChannel, announce, sizeof(announce)));

    std::vector<uint8_t> payload;
    for(int i = 0; i < 600; i++) payload.push_back(static_cast<uint8_t>(255 - (i % 256)));
    request.clear();
    append(request, coproc::encode(coproc::kMetaChannel, announce, sizeof(announce)));
    append(request, coproc::encode(kDebugEchoChannel, payload.data(), payload.size()));
    reply.clear();
    append(reply, coproc::encode(kDebugEchoChannel, payload.data(), payload.size()));

    script = {{reinterpret_cast<const uint8_t*>(echo.data()), echo.size()}, {greeting.data(), greeting.size()},
        {request.data(), request.size()}, {reply.data(), reply.size()}};
}

} // namespace

MivoHalSerial* serial_contract_connect(const SerialContractScript** out) {
    contract_host_fresh_state_dir();
    build_script();
    coproc::SimOptions options;
    options.state_dir = host_config.state_dir;
    options.githash = echo;
    options.boot_ms = 5;
    options.frame_log = false;
    options.withheld_channels = ((1U << coproc::kChannelCount) - 1) & ~(1U << kDebugEchoChannel);
    simulator = std::make_unique<coproc::Simulator>(options);
    if(!simulator->start()) {
        simulator.reset();
        return nullptr;
    }
    std::string dir = host_config.state_dir;
    MivoHalSerial* serial = mivo_hal_serial_host_open(
        (dir + "/" MIVO_HAL_SERIAL_HOST_DATA_SOCKET).c_str(), (dir + "/" MIVO_HAL_SERIAL_HOST_PIN_SOCKET).c_str());
    mivo_hal_serial_init(serial, 11'250'000);
    mivo_hal_serial_enable_flow_control(serial);
    mivo_hal_serial_host_reset_peer(serial, false);
    *out = &script;
    return serial;
}

void serial_contract_disconnect(MivoHalSerial* serial) {
    mivo_hal_serial_release(serial);
    simulator.reset();
}
