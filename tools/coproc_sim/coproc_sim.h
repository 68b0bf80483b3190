// The network co-processor simulator: its side of the intercom link over the
// sockets the firmware's host serial port connects to, the channel duties, fault
// injection and a frame log, driven through a line-delimited JSON control socket.
// Runs as the coproc_sim program or inside a test process.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace coproc {

struct SimOptions {
    std::string state_dir; // sockets and the frame log live here
    std::string githash;   // the revision this co-processor was built from
    bool pace = false;     // hold both directions to 11.25 Mbaud, 8N1
    uint32_t boot_ms = 50; // from reset release to CTS ready
    bool presence = true;  // false: CTS never goes ready
    // CTS inactive this long after the first handshake character (0: never).
    uint32_t handshake_busy_ms = 0;
    bool frame_log = true; // "<state>/coproc_frames.log", one JSON line per frame
    // At this size the frame log becomes coproc_frames.log.1 and starts again.
    uint64_t frame_log_max_bytes = 8 << 20;
    uint32_t withheld_channels = 0; // bit per channel: never announced nor served (an older co-processor)
    bool verbose = false;
};

class Simulator {
public:
    explicit Simulator(SimOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the data, pin and control sockets; false when one cannot be bound.
    bool start();
    void stop();
    // One control request (a JSON object text) and its reply, as on the socket.
    std::string control(const std::string& request);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace coproc
