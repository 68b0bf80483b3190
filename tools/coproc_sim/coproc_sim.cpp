// Link side of the co-processor simulator. Threads: one accepting on each socket,
// a reader per data connection (handshake echo, frame validation, dispatch to the
// channel handlers), a writer that owns the outgoing byte stream (pacing, injected
// faults), a clock for boot and heartbeats, and one per control client.
#include "coproc_sim.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_handler.h"
#include "wire.h"

namespace coproc {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr double kLineBytesPerSecond = 11250000.0 / 10.0; // 8N1: ten bits a byte
constexpr int kSocketBuffer = 2048;
constexpr size_t kMaxQueuedChunks = 512;
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(5000);

enum class LinkState { Off, Booting, Bootloader, Handshake, Framed, Dead };

const char* state_name(LinkState state) {
    switch(state) {
    case LinkState::Off:
        return "off";
    case LinkState::Booting:
        return "booting";
    case LinkState::Bootloader:
        return "bootloader";
    case LinkState::Handshake:
        return "handshake";
    case LinkState::Framed:
        return "framed";
    case LinkState::Dead:
        return "dead";
    }
    return "?";
}

// The line rate: a caller that moved `bytes` sleeps until the line would have
// carried them. A caller that comes back only slightly late (sleep overshoot) finds
// the line still busy and catches up; a longer pause means the line went idle.
class Pacer {
public:
    void consume(size_t bytes) {
        auto now = Clock::now();
        if(now - next_ > std::chrono::microseconds(300)) next_ = now;
        next_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((double)bytes / kLineBytesPerSecond));
        std::this_thread::sleep_until(next_);
    }

private:
    Clock::time_point next_{};
};

int listen_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(path.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    unlink(path.c_str());
    if(bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for(size_t i = 0; i < size; i++) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0xF]);
    }
    return text;
}

bool from_hex(const char* text, Bytes* out) {
    size_t length = strlen(text);
    if(length % 2) return false;
    for(size_t i = 0; i < length; i += 2) {
        unsigned value;
        if(sscanf(text + i, "%2x", &value) != 1) return false;
        out->push_back((uint8_t)value);
    }
    return true;
}

} // namespace

struct Simulator::Impl : LinkPort {
    SimOptions options;
    std::vector<std::unique_ptr<ChannelHandler>> handlers;
    std::mutex handler_mutex; // one handler call at a time

    std::mutex mutex; // guards everything below
    std::condition_variable cv;
    bool stopping = false;
    LinkState state = LinkState::Booting;
    Clock::time_point boot_done;
    Clock::time_point next_heartbeat;
    bool boot_pin_high = true;
    size_t handshake_index = 0;
    uint32_t announced = 0; // channels the firmware announced
    std::deque<Bytes> out_queue;
    size_t drop_bytes = 0;
    bool corrupt_next = false;
    bool silent = false;
    bool stalled = false;
    Clock::time_point stall_until;
    int data_fd = -1;
    int pin_fd = -1;
    uint64_t rx_frames = 0, tx_frames = 0, rx_errors = 0, heartbeats_rx = 0, out_dropped = 0;
    uint64_t reset_pulses = 0; // releases of the reset line by the firmware
    uint64_t rx_by_channel[kMetaChannel + 1] = {};
    uint64_t generation = 0; // bumps on every reset, so a stale reader stops
    FILE* frame_log = nullptr;

    int listeners[3] = {-1, -1, -1};
    std::vector<std::thread> threads;
    std::mutex thread_mutex;
    std::vector<int> client_fds;

    explicit Impl(SimOptions opts) : options(std::move(opts)), handlers(make_channel_handlers(options.state_dir)) {}

    void log(const char* format, const std::string& text) {
        if(options.verbose) fprintf(stderr, format, text.c_str());
    }

    void add_thread(std::thread thread) {
        std::lock_guard<std::mutex> lock(thread_mutex);
        threads.push_back(std::move(thread));
    }

    // --- pins -------------------------------------------------------------
    bool cts_ready_locked() const {
        return options.presence &&
               (state == LinkState::Handshake || state == LinkState::Framed || state == LinkState::Dead);
    }

    void send_cts_locked() {
        if(pin_fd < 0) return;
        const char* line = cts_ready_locked() ? "cts 0\n" : "cts 1\n";
        send_all(pin_fd, (const uint8_t*)line, strlen(line));
    }

    void set_state_locked(LinkState next) {
        bool was_ready = cts_ready_locked();
        state = next;
        if(next == LinkState::Handshake) handshake_index = 0;
        if(next == LinkState::Booting || next == LinkState::Off) {
            announced = 0;
            out_queue.clear();
            generation++;
        }
        if(was_ready != cts_ready_locked()) send_cts_locked();
        cv.notify_all();
    }

    void reboot_locked() {
        set_state_locked(LinkState::Booting);
        boot_done = Clock::now() + std::chrono::milliseconds(options.boot_ms);
    }

    void serve_pins(int fd) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pin_fd = fd;
            send_cts_locked();
        }
        std::string line;
        char chunk[64];
        for(;;) {
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if(n <= 0) break;
            for(ssize_t i = 0; i < n; i++) {
                if(chunk[i] != '\n') {
                    if(line.size() < 64) line.push_back(chunk[i]);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                if(line == "boot 0") boot_pin_high = false;
                if(line == "boot 1") boot_pin_high = true;
                if(line == "reset 0") set_state_locked(LinkState::Off);
                if(line == "reset 1") {
                    reset_pulses++;
                    if(boot_pin_high) {
                        reboot_locked();
                    } else {
                        set_state_locked(LinkState::Bootloader);
                    }
                }
                line.clear();
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if(pin_fd == fd) pin_fd = -1;
    }

    // --- outgoing ---------------------------------------------------------
    void queue_locked(Bytes bytes) {
        if(out_queue.size() >= kMaxQueuedChunks) {
            out_dropped++;
            return;
        }
        out_queue.push_back(std::move(bytes));
        cv.notify_all();
    }

    void log_frame(const char* direction, const Frame& frame, bool valid) {
        if(!frame_log) return;
        Decoded decoded = decode(frame);
        auto ms =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() / 1000.0;
        size_t shown = decoded.data_size < 16 ? decoded.data_size : 16;
        fprintf(frame_log,
            "{\"t_ms\":%.3f,\"dir\":\"%s\",\"channel\":%u,\"name\":\"%s\",\"size\":%u,\"valid\":%s,\"head\":\"%s\"}\n",
            ms, direction, frame[0], channel_name(frame[0]), decoded.data_size, valid ? "true" : "false",
            to_hex(decoded.data, shown > kMaxPayload ? 0 : shown).c_str());
        fflush(frame_log);
    }

    void queue_frame_locked(const Frame& frame) {
        log_frame("tx", frame, decode(frame).valid);
        tx_frames++;
        queue_locked(Bytes(frame.begin(), frame.end()));
    }

    void queue_meta_locked(uint8_t type, uint8_t channel) {
        uint8_t payload[2] = {type, channel};
        queue_frame_locked(encode(kMetaChannel, payload, sizeof(payload)));
    }

    bool send(uint8_t channel, const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        if(state != LinkState::Framed || channel >= kChannelCount || !(announced & (1U << channel))) return false;
        queue_frame_locked(encode(channel, data, size));
        return true;
    }

    void writer() {
        Pacer pacer;
        std::unique_lock<std::mutex> lock(mutex);
        for(;;) {
            cv.wait(lock, [this] { return stopping || (!out_queue.empty() && data_fd >= 0); });
            if(stopping) return;
            Bytes chunk = std::move(out_queue.front());
            out_queue.pop_front();
            if(silent) continue;
            if(corrupt_next && chunk.size() == kFrameSize) {
                corrupt_next = false;
                chunk[1022] ^= 0x5A;
            }
            size_t skip = drop_bytes < chunk.size() ? drop_bytes : chunk.size();
            drop_bytes -= skip;
            int fd = data_fd;
            bool pace = options.pace;
            lock.unlock();
            if(pace) pacer.consume(chunk.size());
            if(skip < chunk.size()) send_all(fd, chunk.data() + skip, chunk.size() - skip);
            lock.lock();
        }
    }

    // --- incoming ---------------------------------------------------------
    // Waits until reading is allowed; false when the connection must end.
    bool wait_readable(std::unique_lock<std::mutex>& lock, int fd) {
        for(;;) {
            if(stopping || data_fd != fd) return false;
            bool held = state == LinkState::Off || state == LinkState::Booting || state == LinkState::Bootloader;
            if(stalled && (stall_until == Clock::time_point::max() || Clock::now() < stall_until)) held = true;
            if(stalled && !held) stalled = false;
            if(!held) return true;
            if(stalled && stall_until != Clock::time_point::max()) {
                cv.wait_until(lock, stall_until);
            } else {
                cv.wait(lock);
            }
        }
    }

    void handle_frame(const Frame& frame) {
        Decoded decoded = decode(frame);
        ChannelHandler* handler = nullptr;
        bool announce = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log_frame("rx", frame, decoded.valid);
            if(!decoded.valid || decoded.data_size == 0 || decoded.channel > kMetaChannel) {
                rx_errors++;
                log("coproc_sim: bad frame from the firmware (%s), link dead\n", "framing");
                set_state_locked(LinkState::Dead);
                return;
            }
            rx_frames++;
            rx_by_channel[decoded.channel]++;
            if(decoded.channel == kMetaChannel) {
                if(decoded.data_size != 2 || decoded.data[0] > kMetaHeartbeat ||
                    (decoded.data[0] == kMetaChannelReady && decoded.data[1] >= kChannelCount)) {
                    rx_errors++;
                    set_state_locked(LinkState::Dead);
                    return;
                }
                if(decoded.data[0] == kMetaHeartbeat) {
                    heartbeats_rx++;
                    return;
                }
                announced |= 1U << decoded.data[1];
                announce = true;
            }
            for(auto& candidate : handlers) {
                uint8_t wanted = announce ? decoded.data[1] : decoded.channel;
                if(candidate->channel() == wanted && !(options.withheld_channels & (1U << wanted))) {
                    handler = candidate.get();
                }
            }
        }
        if(!handler) return;
        std::lock_guard<std::mutex> lock(handler_mutex);
        if(announce) {
            handler->on_announced(*this);
        } else {
            handler->on_frame(*this, decoded.data, decoded.data_size);
        }
    }

    void reader(int fd) {
        Pacer pacer;
        Frame frame{};
        size_t filled = 0;
        uint64_t seen_generation = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for(;;) {
            if(!wait_readable(lock, fd)) break;
            if(seen_generation != generation) {
                seen_generation = generation;
                filled = 0;
                // What arrived while the chip was held in reset never reached it; read
                // now, it would pass for handshake characters.
                uint8_t stale[256];
                while(recv(fd, stale, sizeof(stale), MSG_DONTWAIT) > 0) continue;
            }
            LinkState current = state;
            bool pace = options.pace;
            lock.unlock();
            // Between frames the reader polls so a stall or reset takes effect at once.
            pollfd pfd{fd, POLLIN, 0};
            int ready = poll(&pfd, 1, 20);
            if(ready <= 0) {
                lock.lock();
                continue;
            }
            if(current == LinkState::Handshake) {
                uint8_t byte;
                ssize_t n = recv(fd, &byte, 1, 0);
                lock.lock();
                if(n <= 0) break;
                if(pace) pacer.consume(1);
                // Only the next character of its own revision is answered; echoing
                // everything would let any firmware through.
                if(state == LinkState::Handshake && byte == (uint8_t)options.githash[handshake_index]) {
                    queue_locked(Bytes{byte});
                    if(++handshake_index == options.githash.size()) {
                        set_state_locked(LinkState::Framed);
                        next_heartbeat = Clock::now() + kHeartbeatInterval;
                        for(auto& handler : handlers) {
                            if(options.withheld_channels & (1U << handler->channel())) continue;
                            queue_meta_locked(kMetaChannelReady, handler->channel());
                        }
                    }
                }
                continue;
            }
            ssize_t n = recv(fd, frame.data() + filled, kFrameSize - filled, 0);
            if(n <= 0) {
                lock.lock();
                break;
            }
            if(pace) pacer.consume((size_t)n);
            filled += (size_t)n;
            if(filled == kFrameSize) {
                filled = 0;
                if(current == LinkState::Framed) handle_frame(frame);
            }
            lock.lock();
        }
        if(data_fd == fd) data_fd = -1;
    }

    // --- clock ------------------------------------------------------------
    void clock() {
        std::unique_lock<std::mutex> lock(mutex);
        while(!stopping) {
            cv.wait_for(lock, std::chrono::milliseconds(5));
            auto now = Clock::now();
            if(state == LinkState::Booting && now >= boot_done) {
                set_state_locked(options.presence ? LinkState::Handshake : LinkState::Booting);
                if(!options.presence) boot_done = Clock::time_point::max();
            }
            if(state == LinkState::Framed && now >= next_heartbeat) {
                next_heartbeat = now + kHeartbeatInterval;
                queue_meta_locked(kMetaHeartbeat, 0);
            }
        }
    }

    // --- sockets ----------------------------------------------------------
    void accept_loop(int listener, int kind) {
        for(;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if(fd < 0) {
                std::lock_guard<std::mutex> lock(mutex);
                if(stopping) return;
                continue;
            }
            int size = kSocketBuffer;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            {
                std::lock_guard<std::mutex> lock(mutex);
                if(stopping) {
                    close(fd);
                    return;
                }
                client_fds.push_back(fd);
                if(kind == 0) {
                    // A new firmware run replaces the old connection.
                    if(data_fd >= 0) shutdown(data_fd, SHUT_RDWR);
                    data_fd = fd;
                    cv.notify_all();
                }
            }
            if(kind == 0) add_thread(std::thread(&Impl::reader, this, fd));
            if(kind == 1) add_thread(std::thread(&Impl::serve_pins, this, fd));
            if(kind == 2) add_thread(std::thread(&Impl::serve_control, this, fd));
        }
    }

    void serve_control(int fd) {
        std::string buffer;
        char chunk[4096];
        for(;;) {
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if(n <= 0) break;
            buffer.append(chunk, (size_t)n);
            if(buffer.size() > (1U << 20)) break;
            size_t end;
            while((end = buffer.find('\n')) != std::string::npos) {
                std::string reply = control(buffer.substr(0, end)) + "\n";
                buffer.erase(0, end + 1);
                if(!send_all(fd, (const uint8_t*)reply.data(), reply.size())) return;
            }
        }
    }

    // --- control ----------------------------------------------------------
    bool control_link(const std::string& command, const cJSON* request, cJSON* reply) {
        long value = 0;
        std::lock_guard<std::mutex> lock(mutex);
        if(command == "status") {
            cJSON_AddStringToObject(reply, "state", state_name(state));
            cJSON_AddStringToObject(reply, "githash", options.githash.c_str());
            cJSON_AddBoolToObject(reply, "cts_ready", cts_ready_locked());
            cJSON_AddBoolToObject(reply, "firmware_connected", data_fd >= 0);
            cJSON* list = cJSON_AddArrayToObject(reply, "announced");
            for(uint8_t i = 0; i < kChannelCount; i++) {
                if(announced & (1U << i)) cJSON_AddItemToArray(list, cJSON_CreateString(channel_name(i)));
            }
            cJSON_AddNumberToObject(reply, "rx_frames", (double)rx_frames);
            cJSON_AddNumberToObject(reply, "tx_frames", (double)tx_frames);
            cJSON_AddNumberToObject(reply, "rx_errors", (double)rx_errors);
            cJSON* per_channel = cJSON_AddArrayToObject(reply, "rx_by_channel");
            for(uint64_t count : rx_by_channel) cJSON_AddItemToArray(per_channel, cJSON_CreateNumber((double)count));
            cJSON_AddNumberToObject(reply, "heartbeats_rx", (double)heartbeats_rx);
            cJSON_AddNumberToObject(reply, "tx_dropped", (double)out_dropped);
            cJSON_AddNumberToObject(reply, "reset_pulses", (double)reset_pulses);
            return true;
        }
        if(command == "drop") {
            if(!json_int(request, "bytes", 1, 1 << 20, &value, reply)) return true;
            drop_bytes += (size_t)value;
            return true;
        }
        if(command == "corrupt") {
            corrupt_next = true;
            return true;
        }
        if(command == "stall") {
            // No "ms": until "resume".
            stalled = true;
            stall_until = Clock::time_point::max();
            if(cJSON_HasObjectItem(request, "ms")) {
                if(!json_int(request, "ms", 0, 3600000, &value, reply)) return true;
                stall_until = Clock::now() + std::chrono::milliseconds(value);
            }
            cv.notify_all();
            return true;
        }
        if(command == "resume") {
            stalled = false;
            cv.notify_all();
            return true;
        }
        if(command == "silence") {
            const cJSON* on = cJSON_GetObjectItemCaseSensitive(request, "on");
            silent = !cJSON_IsBool(on) || cJSON_IsTrue(on);
            return true;
        }
        if(command == "reset") {
            reboot_locked();
            return true;
        }
        if(command == "raw" || command == "frame") {
            const cJSON* hex = cJSON_GetObjectItemCaseSensitive(request, command == "raw" ? "hex" : "data");
            Bytes bytes;
            if(!cJSON_IsString(hex) || !from_hex(hex->valuestring, &bytes)) {
                cJSON_AddStringToObject(reply, "error", "expected hexadecimal bytes");
                return true;
            }
            if(command == "raw") {
                queue_locked(std::move(bytes));
                return true;
            }
            long channel = 0, data_size = -1, check = -1;
            if(!json_int(request, "channel", 0, 255, &channel, reply)) return true;
            if(cJSON_HasObjectItem(request, "data_size") &&
                !json_int(request, "data_size", 0, 65535, &data_size, reply))
                return true;
            if(cJSON_HasObjectItem(request, "check") && !json_int(request, "check", 0, 65535, &check, reply))
                return true;
            queue_frame_locked(encode((uint8_t)channel, bytes.data(), bytes.size(), (int)data_size, (int)check));
            return true;
        }
        if(command == "config") {
            if(cJSON_HasObjectItem(request, "boot_ms")) {
                if(!json_int(request, "boot_ms", 0, 60000, &value, reply)) return true;
                options.boot_ms = (uint32_t)value;
            }
            const cJSON* presence = cJSON_GetObjectItemCaseSensitive(request, "presence");
            if(cJSON_IsBool(presence)) options.presence = cJSON_IsTrue(presence);
            const cJSON* githash = cJSON_GetObjectItemCaseSensitive(request, "githash");
            if(cJSON_IsString(githash) && githash->valuestring[0]) options.githash = githash->valuestring;
            const cJSON* pace = cJSON_GetObjectItemCaseSensitive(request, "pace");
            if(cJSON_IsBool(pace)) options.pace = cJSON_IsTrue(pace);
            send_cts_locked();
            return true;
        }
        return false;
    }

    std::string control(const std::string& line) {
        cJSON* request = cJSON_Parse(line.c_str());
        cJSON* reply = cJSON_CreateObject();
        const cJSON* command = request ? cJSON_GetObjectItemCaseSensitive(request, "cmd") : nullptr;
        if(!cJSON_IsString(command)) {
            cJSON_AddStringToObject(reply, "error", "expected an object with a \"cmd\" text");
        } else {
            std::string name = command->valuestring;
            bool handled = control_link(name, request, reply);
            if(name == "status") {
                std::lock_guard<std::mutex> lock(handler_mutex);
                for(auto& handler : handlers) handler->add_status(reply);
            }
            for(auto& handler : handlers) {
                if(handled) break;
                std::lock_guard<std::mutex> lock(handler_mutex);
                handled = handler->on_control(*this, name, request, reply);
            }
            if(!handled) cJSON_AddStringToObject(reply, "error", "unknown command");
        }
        if(!cJSON_HasObjectItem(reply, "error")) cJSON_AddBoolToObject(reply, "ok", true);
        char* text = cJSON_PrintUnformatted(reply);
        std::string out = text ? text : "{}";
        cJSON_free(text);
        cJSON_Delete(reply);
        cJSON_Delete(request);
        return out;
    }
};

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start() {
    Impl& impl = *impl_;
    const char* names[3] = {"coproc.sock", "coproc_pins.sock", "coproc_ctl.sock"};
    for(int i = 0; i < 3; i++) {
        impl.listeners[i] = listen_unix(impl.options.state_dir + "/" + names[i]);
        if(impl.listeners[i] < 0) {
            fprintf(stderr, "coproc_sim: cannot listen on %s/%s: %s\n", impl.options.state_dir.c_str(), names[i],
                strerror(errno));
            stop();
            return false;
        }
    }
    if(impl.options.frame_log) impl.frame_log = fopen((impl.options.state_dir + "/coproc_frames.log").c_str(), "a");
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.reboot_locked();
    }
    for(int i = 0; i < 3; i++) impl.add_thread(std::thread(&Impl::accept_loop, &impl, impl.listeners[i], i));
    impl.add_thread(std::thread(&Impl::writer, &impl));
    impl.add_thread(std::thread(&Impl::clock, &impl));
    return true;
}

void Simulator::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if(impl.stopping) return;
        impl.stopping = true;
        for(int fd : impl.listeners) {
            if(fd >= 0) shutdown(fd, SHUT_RDWR);
        }
        for(int fd : impl.client_fds) shutdown(fd, SHUT_RDWR);
        impl.cv.notify_all();
    }
    for(;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(impl.thread_mutex);
            threads.swap(impl.threads);
        }
        if(threads.empty()) break;
        for(auto& thread : threads) thread.join();
    }
    for(int fd : impl.listeners) {
        if(fd >= 0) close(fd);
    }
    for(int fd : impl.client_fds) close(fd);
    if(impl.frame_log) fclose(impl.frame_log);
    impl.frame_log = nullptr;
}

std::string Simulator::control(const std::string& request) {
    return impl_->control(request);
}

} // namespace coproc
