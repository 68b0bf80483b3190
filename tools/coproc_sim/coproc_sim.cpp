// Link side of the co-processor simulator. Threads: one accepting on each socket,
// a reader per data connection (handshake echo, frame validation, dispatch to the
// channel handlers), a writer that owns the outgoing byte stream (pacing, injected
// faults), a clock for boot and heartbeats, and one per control client. Each
// connection's thread closes its own descriptor when the peer goes; the accept loop
// joins the threads that have ended, so clients that come and go leave nothing.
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
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_handler.h"
#include "wire.h"

namespace coproc {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// Ten line bits a byte give 1,125,000 bytes a second, so 1125 bytes occupy the line for 1 ms.
constexpr double kLineBytesPerSecond = 11250000.0 / 10.0; // 8N1: ten bits a byte
constexpr int kSocketBuffer = 2048;
// A chunk beyond this many waiting is discarded and counted in out_dropped, which status reports
// as tx_dropped.
constexpr size_t kMaxQueuedChunks = 512;
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(5000);
// A control client beyond this many is told so and closed.
constexpr size_t kMaxControlClients = 16;
// A control line longer than this closes its connection.
constexpr size_t kMaxControlLine = 64 * 1024;
// After a failed accept (out of descriptors, say), instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Dead is entered on a bad incoming frame and is left only through a reset, either the reset pin
// or the "reset" command.
enum class LinkState { Off, Booting, Bootloader, Handshake, Framed, Dead };
enum class SocketKind { Data, Pins, Control };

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
    // Example: consuming 1125 bytes moves next_ 1 ms forward. On the first call next_ is the
    // clock's epoch, which is far behind, so the schedule starts at now.
    void consume(size_t bytes) {
        auto now = Clock::now();
        // More than 300 µs behind schedule counts as an idle line, and the schedule restarts from
        // now instead of letting the caller burst to catch up.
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
    // The path needs room for its terminating NUL.
    if(path.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    unlink(path.c_str());
    if(bind(fd, (sockaddr*)&address, sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Keeps sending after partial writes and retries on EINTR. MSG_NOSIGNAL makes a vanished peer
// return an error instead of raising SIGPIPE, and a zero-byte send counts as a failure.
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

// Odd lengths are refused before anything is appended. An empty string gives no bytes and
// succeeds. On a later failure, `out` keeps the bytes read so far, and callers then discard it.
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

// Impl is itself the LinkPort handed to every handler, so a handler's send() queues onto the same
// outgoing stream as the link's own frames.
struct Simulator::Impl : LinkPort {
    SimOptions options;
    std::vector<std::unique_ptr<ChannelHandler>> handlers;
    // This lock is taken before `mutex` or without it, never while holding `mutex`. That order
    // lets a handler call send(), which locks `mutex`, from inside on_frame or on_control.
    std::mutex handler_mutex; // one handler call at a time

    std::mutex mutex; // guards everything below
    std::condition_variable cv;
    bool stopping = false;
    LinkState state = LinkState::Booting;
    Clock::time_point boot_done;
    Clock::time_point next_heartbeat;
    bool boot_pin_high = true;
    size_t handshake_index = 0;
    // Bit n is set once channel n is announced. The bits clear on every entry into Booting or Off.
    uint32_t announced = 0; // channels the firmware announced
    std::deque<Bytes> out_queue;
    // Bytes still to be cut from the front of outgoing chunks; a count larger than one chunk
    // carries on into the next.
    size_t drop_bytes = 0;
    bool corrupt_next = false;
    bool silent = false;
    bool stalled = false;
    Clock::time_point stall_until;
    int data_fd = -1;
    int pin_fd = -1;
    // Lets the reset handler and a closing reader wait until the writer is no longer sending on a
    // descriptor.
    int sending_fd = -1; // the writer is sending on it with the mutex released
    size_t control_clients = 0;
    uint64_t rx_frames = 0, tx_frames = 0, rx_errors = 0, heartbeats_rx = 0, out_dropped = 0;
    uint64_t reset_pulses = 0; // releases of the reset line by the firmware
    uint64_t rx_by_channel[kMetaChannel + 1] = {};
    // Atomic because send_chunk compares it without holding the mutex.
    std::atomic<uint64_t> generation{0}; // bumps on every reset, so a stale reader or writer stops
    // After answering the first handshake character the receiver is busy (CTS
    // inactive) until then, as a chip finishing its boot may be.
    Clock::time_point handshake_busy_until{};
    FILE* frame_log = nullptr;
    uint64_t frame_log_bytes = 0;
    // stop() shuts these down to wake their threads, and each thread removes and closes its own.
    std::vector<int> client_fds; // open connections, closed by their own threads

    // Every control command with the handler that answers it (null: the link).
    std::vector<std::pair<ControlCommand, ChannelHandler*>> commands;

    int listeners[3] = {-1, -1, -1};
    std::mutex thread_mutex;          // guards both lists
    std::vector<std::thread> threads; // accept loops, writer, clock
    // Connections live in a std::list so that the reference each thread captures stays valid while
    // other entries are added or spliced out.
    struct Connection {
        std::thread thread;
        bool done = false;
    };
    std::list<Connection> connections;

    // Link commands come first, then each handler's commands in handler order. find_command takes
    // the last entry with a given name, so a later entry with a duplicate name wins.
    explicit Impl(SimOptions opts) : options(std::move(opts)), handlers(make_channel_handlers(options.state_dir)) {
        for(const ControlCommand& command : link_commands()) commands.emplace_back(command, nullptr);
        for(auto& handler : handlers) {
            for(const ControlCommand& command : handler->control_commands()) {
                commands.emplace_back(command, handler.get());
            }
        }
    }

    // Handlers may run threads of their own that send through this port: they end
    // before the link's members go.
    ~Impl() {
        // Members are destroyed in reverse order, so `handlers` would otherwise outlive the
        // mutexes and queue that its threads reach through send().
        handlers.clear();
    }

    void log(const char* format, const std::string& text) {
        if(options.verbose) fprintf(stderr, format, text.c_str());
    }

    void add_thread(std::thread thread) {
        std::lock_guard<std::mutex> lock(thread_mutex);
        threads.push_back(std::move(thread));
    }

    template <typename Serve> void add_connection(Serve serve) {
        // The lock is held while the thread starts, so the thread's own done_lock cannot mark the
        // entry done before emplace_back has finished.
        std::lock_guard<std::mutex> lock(thread_mutex);
        Connection& connection = connections.emplace_back();
        connection.thread = std::thread([this, serve, &connection] {
            serve();
            std::lock_guard<std::mutex> done_lock(thread_mutex);
            connection.done = true;
        });
    }

    // Joins the connection threads that have ended; `all` waits for the rest too.
    void join_connections(bool all) {
        std::list<Connection> ended;
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            for(auto it = connections.begin(); it != connections.end();) {
                auto next = std::next(it);
                // Ended entries are spliced out under the lock but joined after it is released. A
                // thread that is finishing takes thread_mutex to set done, so joining under the
                // lock could deadlock.
                if(all || it->done) ended.splice(ended.end(), connections, it);
                it = next;
            }
        }
        for(Connection& connection : ended) connection.thread.join();
    }

    // The serving thread is done with `fd`; nobody else may use the number now.
    void close_client_locked(int fd) {
        for(auto it = client_fds.begin(); it != client_fds.end(); ++it) {
            if(*it == fd) {
                client_fds.erase(it);
                break;
            }
        }
        close(fd);
    }

    // --- pins -------------------------------------------------------------
    bool handshake_busy_locked() const {
        return state == LinkState::Handshake && Clock::now() < handshake_busy_until;
    }

    bool cts_ready_locked() const {
        return options.presence && !handshake_busy_locked() &&
               (state == LinkState::Handshake || state == LinkState::Framed || state == LinkState::Dead);
    }

    void send_cts_locked() {
        if(pin_fd < 0) return;
        // Level 0 marks CTS active, meaning the receiver is ready.
        const char* line = cts_ready_locked() ? "cts 0\n" : "cts 1\n";
        send_all(pin_fd, (const uint8_t*)line, strlen(line));
    }

    void set_state_locked(LinkState next) {
        // Readiness is compared before and after the change, so the pins client hears only real
        // transitions.
        bool was_ready = cts_ready_locked();
        state = next;
        if(next == LinkState::Handshake) {
            handshake_index = 0;
            handshake_busy_until = Clock::time_point{};
        }
        // Entering Booting or Off forgets the announcements and drops queued output. It also bumps
        // the generation, so the writer abandons its chunk and the reader discards any partial
        // frame and buffered input.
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
        // boot_done is read by the clock thread under the same mutex. A changed boot_ms therefore
        // takes effect only at the next reboot.
        boot_done = Clock::now() + std::chrono::milliseconds(options.boot_ms);
    }

    void serve_pins(int fd) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A newer pins connection takes over pin_fd, and the older one's shutdown ends its
            // loop below.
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
                    // Lines are cut at 64 characters, so an overlong line matches no command.
                    if(line.size() < 64) line.push_back(chunk[i]);
                    continue;
                }
                std::unique_lock<std::mutex> lock(mutex);
                if(line == "boot 0") boot_pin_high = false;
                if(line == "boot 1") boot_pin_high = true;
                if(line == "reset 0") {
                    // A chip in reset sends nothing more: the writer drops the rest of
                    // its chunk, and CTS shows the reset only after that.
                    out_queue.clear();
                    generation++;
                    cv.notify_all();
                    // Off, and the CTS change it may cause, are applied only after the writer
                    // leaves send_chunk. send_chunk checks the generation at least every 5 ms.
                    cv.wait(lock, [this] { return stopping || sending_fd < 0; });
                    set_state_locked(LinkState::Off);
                }
                if(line == "reset 1") {
                    // Releasing reset boots normally when the boot pin is high and enters the
                    // bootloader when it is low, whatever the current state.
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
        // Cleared only if no newer pins connection has taken the slot.
        if(pin_fd == fd) pin_fd = -1;
        close_client_locked(fd);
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
        // Steady-clock milliseconds, comparable within a run but not calendar time.
        auto ms =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() / 1000.0;
        size_t shown = decoded.data_size < 16 ? decoded.data_size : 16;
        fprintf(frame_log,
            "{\"t_ms\":%.3f,\"dir\":\"%s\",\"channel\":%u,\"name\":\"%s\",\"size\":%u,\"valid\":%s,\"head\":\"%s\"}\n",
            ms, direction, frame[0], channel_name(frame[0]), decoded.data_size, valid ? "true" : "false",
            to_hex(decoded.data, shown > kMaxPayload ? 0 : shown).c_str());
        fflush(frame_log);
        long at = ftell(frame_log);
        frame_log_bytes = at > 0 ? (uint64_t)at : 0;
        // Rotation starts once ftell reaches frame_log_max_bytes.
        if(frame_log_bytes >= options.frame_log_max_bytes) rotate_frame_log();
    }

    std::string frame_log_path() const {
        return options.state_dir + "/coproc_frames.log";
    }

    void open_frame_log(const char* mode) {
        frame_log = fopen(frame_log_path().c_str(), mode);
        // Seeking to the end makes ftell report the existing size before the first write in append
        // mode, so rotation counts what earlier runs left.
        if(frame_log) fseek(frame_log, 0, SEEK_END);
    }

    // One older file is kept, so the log never takes more than twice the cap.
    void rotate_frame_log() {
        fclose(frame_log);
        rename(frame_log_path().c_str(), (frame_log_path() + ".1").c_str());
        // If reopening fails, frame_log stays null and log_frame does nothing from then on.
        open_frame_log("w");
    }

    void queue_frame_locked(const Frame& frame) {
        // The frame is logged and counted in tx_frames even if queue_locked then discards it.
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
        // Handlers can send only once the link is framed and the firmware has announced their
        // channel. The link's own meta frames and the control "frame" command bypass this check.
        if(state != LinkState::Framed || channel >= kChannelCount || !(announced & (1U << channel))) return false;
        queue_frame_locked(encode(channel, data, size));
        return true;
    }

    // Sends in slices so that a reset, which bumps the generation, stops the chunk
    // at once, as the chip's transmitter would stop; false when it was stopped.
    bool send_chunk(int fd, const uint8_t* data, size_t size, uint64_t chunk_generation) {
        // Polls in slices of at most 5 ms, so a reset or stop is noticed within about that time. A
        // chunk cut off partway stays partly sent.
        while(size > 0) {
            if(stopping || generation != chunk_generation) return false;
            pollfd pfd{fd, POLLOUT, 0};
            if(poll(&pfd, 1, 5) <= 0) continue;
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if(n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if(n <= 0) return false;
            data += n;
            size -= (size_t)n;
        }
        return true;
    }

    void writer() {
        Pacer pacer;
        std::unique_lock<std::mutex> lock(mutex);
        for(;;) {
            // Chunks wait in the queue while no firmware is connected.
            cv.wait(lock, [this] { return stopping || (!out_queue.empty() && data_fd >= 0); });
            if(stopping) return;
            Bytes chunk = std::move(out_queue.front());
            out_queue.pop_front();
            // Under silence, chunks are still taken off the queue, so they are lost rather than
            // held.
            if(silent) continue;
            // Only a chunk of exactly frame size is altered. The flag stays set until such a chunk
            // passes.
            if(corrupt_next && chunk.size() == kFrameSize) {
                corrupt_next = false;
                chunk[1022] ^= 0x5A;
            }
            // Example: a 1500-byte drop over 1000-byte chunks skips all of the first chunk (500
            // bytes remain) and the first 500 bytes of the second.
            size_t skip = drop_bytes < chunk.size() ? drop_bytes : chunk.size();
            drop_bytes -= skip;
            int fd = data_fd;
            bool pace = options.pace;
            uint64_t chunk_generation = generation;
            sending_fd = fd;
            // The send runs with the mutex released so pins, control and the reader are not
            // blocked for its duration. The values it needs were copied above.
            lock.unlock();
            // Pacing counts the whole chunk, dropped bytes included, so dropped bytes still take
            // line time.
            if(pace) pacer.consume(chunk.size());
            if(skip < chunk.size()) send_chunk(fd, chunk.data() + skip, chunk.size() - skip, chunk_generation);
            lock.lock();
            // Wakes a "reset 0" waiting for the writer and a reader waiting to close this
            // descriptor.
            sending_fd = -1;
            cv.notify_all();
        }
    }

    // --- incoming ---------------------------------------------------------
    // Waits until reading is allowed; false when the connection must end.
    bool wait_readable(std::unique_lock<std::mutex>& lock, int fd) {
        for(;;) {
            // A newer data connection replacing this one ends the reader.
            if(stopping || data_fd != fd) return false;
            bool held = state == LinkState::Off || state == LinkState::Booting || state == LinkState::Bootloader;
            if(handshake_busy_locked()) {
                cv.wait_until(lock, handshake_busy_until);
                continue;
            }
            // An indefinite stall has the maximum time point as its end and holds until "resume"
            // clears the flag. An expired timed stall clears itself on the next line.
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
        // Decoding happens before the lock; only the bookkeeping and handler choice below need it.
        Decoded decoded = decode(frame);
        ChannelHandler* handler = nullptr;
        bool announce = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log_frame("rx", frame, decoded.valid);
            // A frame failing decode, or naming a channel above the meta channel, marks the whole
            // link Dead.
            if(!decoded.valid || decoded.channel > kMetaChannel) {
                rx_errors++;
                log("coproc_sim: bad frame from the firmware (%s), link dead\n", "framing");
                set_state_locked(LinkState::Dead);
                return;
            }
            rx_frames++;
            rx_by_channel[decoded.channel]++;
            // Valid, but nothing for a handler to act on.
            if(decoded.data_size == 0 && decoded.channel != kMetaChannel) return;
            if(decoded.channel == kMetaChannel) {
                // Meta payloads must be exactly two bytes. A channel-ready naming a channel at or
                // beyond kChannelCount is fatal like a bad frame.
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
                // A withheld channel still has its announcement recorded, but its handler is never
                // called. If several handlers share a channel, the last one listed is used.
                if(candidate->channel() == wanted && !(options.withheld_channels & (1U << wanted))) {
                    handler = candidate.get();
                }
            }
        }
        if(!handler) return;
        // The handler runs under handler_mutex with `mutex` released, so its calls to send() can
        // lock `mutex`.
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
            // A reset since the last pass discards the partial frame together with all input
            // already buffered.
            if(seen_generation != generation) {
                seen_generation = generation;
                filled = 0;
                // What arrived while the chip was held in reset never reached it; read
                // now, it would pass for handshake characters.
                uint8_t stale[256];
                while(recv(fd, stale, sizeof(stale), MSG_DONTWAIT) > 0) continue;
            }
            // State is taken before unlocking. A frame completed later is judged by this snapshot,
            // and only a Framed snapshot dispatches it.
            LinkState current = state;
            bool pace = options.pace;
            lock.unlock();
            // Between frames the reader polls so a stall or reset takes effect at once.
            pollfd pfd{fd, POLLIN, 0};
            // The 20 ms timeout brings the reader back to wait_readable, where a new stall, reset
            // or replacement takes effect.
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
                    // Only the first character of a handshake starts the busy period, and it ends
                    // in the clock thread.
                    if(handshake_index == 0 && options.handshake_busy_ms > 0) {
                        // CTS goes inactive before the answer leaves.
                        handshake_busy_until = Clock::now() + std::chrono::milliseconds(options.handshake_busy_ms);
                        send_cts_locked();
                    }
                    queue_locked(Bytes{byte});
                    if(++handshake_index == options.githash.size()) {
                        // On the last character the link becomes framed, schedules its first
                        // heartbeat and announces every handler's channel that is not withheld.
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
                // Full frames that arrive in any other state are read and thrown away.
                if(current == LinkState::Framed) handle_frame(frame);
            }
            lock.lock();
        }
        // If a newer connection already replaced this one, data_fd belongs to it and is left
        // alone.
        if(data_fd == fd) data_fd = -1;
        // The writer may still be sending on it; the number must not be reused under it.
        shutdown(fd, SHUT_RDWR);
        cv.wait(lock, [this, fd] { return sending_fd != fd; });
        close_client_locked(fd);
    }

    // --- clock ------------------------------------------------------------
    void clock() {
        std::unique_lock<std::mutex> lock(mutex);
        while(!stopping) {
            // Wakes every 5 ms, or earlier on any notify, to check the three deadlines below.
            cv.wait_for(lock, std::chrono::milliseconds(5));
            auto now = Clock::now();
            if(state == LinkState::Booting && now >= boot_done) {
                // Without presence, the chip stays in Booting and boot_done moves to the maximum
                // time point, so this fires only once.
                set_state_locked(options.presence ? LinkState::Handshake : LinkState::Booting);
                if(!options.presence) boot_done = Clock::time_point::max();
            }
            if(state == LinkState::Framed && now >= next_heartbeat) {
                next_heartbeat = now + kHeartbeatInterval;
                queue_meta_locked(kMetaHeartbeat, 0);
            }
            // Ends the busy period even when no further byte arrives, and reports CTS ready again.
            if(state == LinkState::Handshake && handshake_busy_until != Clock::time_point{} &&
                now >= handshake_busy_until) {
                handshake_busy_until = Clock::time_point{};
                send_cts_locked();
            }
        }
    }

    // --- sockets ----------------------------------------------------------
    void accept_loop(int listener, SocketKind kind) {
        for(;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Ended connection threads are reaped each time accept returns, whether with a client
            // or an error.
            join_connections(false);
            if(fd < 0) {
                std::unique_lock<std::mutex> lock(mutex);
                // stop() shuts the listener down, which makes accept fail. The stopping flag tells
                // that apart from an ordinary error.
                if(stopping) return;
                // EINTR and ECONNABORTED retry at once. Other errors wait out the backoff.
                if(errno != EINTR && errno != ECONNABORTED) {
                    cv.wait_for(lock, kAcceptBackoff, [this] { return stopping; });
                }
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
                if(kind == SocketKind::Control && control_clients >= kMaxControlClients) {
                    std::string refusal = "{\"error\":\"too many control clients (" +
                                          std::to_string(kMaxControlClients) + "); close one and retry\"}\n";
                    // The refused client gets one error line before it is closed, and it is never
                    // counted or tracked.
                    send_all(fd, (const uint8_t*)refusal.data(), refusal.size());
                    close(fd);
                    continue;
                }
                client_fds.push_back(fd);
                // A new firmware run replaces the old connections.
                if(kind == SocketKind::Data) {
                    // The old data connection's reader sees data_fd change and the recv end. Its
                    // writer chunk notices the shutdown.
                    if(data_fd >= 0) shutdown(data_fd, SHUT_RDWR);
                    data_fd = fd;
                    cv.notify_all();
                }
                if(kind == SocketKind::Pins && pin_fd >= 0) shutdown(pin_fd, SHUT_RDWR);
                if(kind == SocketKind::Control) control_clients++;
            }
            switch(kind) {
            case SocketKind::Data:
                add_connection([this, fd] { reader(fd); });
                break;
            case SocketKind::Pins:
                add_connection([this, fd] { serve_pins(fd); });
                break;
            case SocketKind::Control:
                add_connection([this, fd] { serve_control(fd); });
                break;
            }
        }
    }

    void serve_control(int fd) {
        std::string buffer;
        char chunk[4096];
        for(;;) {
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if(n <= 0) break;
            // Several lines in one read are answered in order. A trailing partial line stays in
            // the buffer for the next read.
            buffer.append(chunk, (size_t)n);
            size_t end;
            bool open = true;
            while(open && (end = buffer.find('\n')) != std::string::npos) {
                std::string reply = control(buffer.substr(0, end)) + "\n";
                buffer.erase(0, end + 1);
                open = send_all(fd, (const uint8_t*)reply.data(), reply.size());
            }
            // A client that never ends its line cannot make us hold unlimited data.
            if(open && buffer.size() > kMaxControlLine) {
                std::string refusal =
                    "{\"error\":\"line longer than " + std::to_string(kMaxControlLine) + " bytes; closing\"}\n";
                send_all(fd, (const uint8_t*)refusal.data(), refusal.size());
                open = false;
            }
            if(!open) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Decrements the count that accept_loop raised, for every exit path.
        control_clients--;
        close_client_locked(fd);
    }

    // --- control ----------------------------------------------------------
    static std::vector<ControlCommand> link_commands() {
        // The ranges in these help texts are the bounds that control_link passes to json_int.
        return {
            {"help", {}, "this list"},
            {"status", {}, "the link's state and counters, and every channel's"},
            {"drop", {"bytes"}, "drops the next \"bytes\" (1 to 1048576) bytes going to the firmware"},
            {"corrupt", {}, "spoils the checksum of the next frame going to the firmware"},
            {"stall", {"ms"}, "stops reading from the firmware for \"ms\" (0 to 3600000), or until resume"},
            {"resume", {}, "ends a stall"},
            {"silence", {"on"}, "\"on\" true (default) drops everything going to the firmware, false ends it"},
            {"reset", {}, "reboots the co-processor, as its reset line would"},
            {"raw", {"hex"}, "sends the bytes in \"hex\" to the firmware as they are"},
            {"frame", {"channel", "data", "data_size", "check"},
                "sends one frame: \"channel\" 0 to 255, \"data\" in hexadecimal, and optionally a forged "
                "\"data_size\" or \"check\" (0 to 65535)"},
            {"config", {"boot_ms", "presence", "githash", "pace", "handshake_busy_ms"},
                "\"boot_ms\" 0 to 60000 from reset to ready, \"presence\" false keeps CTS inactive, \"githash\" the "
                "revision the handshake answers, \"pace\" true holds the line rate, \"handshake_busy_ms\" 0 to 10000 "
                "CTS inactive after the first handshake character"},
        };
    }

    // A missing field is no error: *present becomes false and *value keeps its default.
    bool bool_field(const cJSON* request, const char* key, bool* present, bool* value, cJSON* reply) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, key);
        *present = item != nullptr;
        if(!item) return true;
        if(!cJSON_IsBool(item)) {
            cJSON_AddStringToObject(reply, "error", (std::string("\"") + key + "\" must be true or false").c_str());
            return false;
        }
        *value = cJSON_IsTrue(item);
        return true;
    }

    // Every command checks all its fields before it changes anything.
    void control_link(const std::string& command, const cJSON* request, cJSON* reply) {
        long value = 0;
        // The whole command runs under `mutex`, so it sees and changes the link state at one
        // point.
        std::lock_guard<std::mutex> lock(mutex);
        if(command == "status") {
            cJSON_AddStringToObject(reply, "state", state_name(state));
            cJSON_AddStringToObject(reply, "githash", options.githash.c_str());
            cJSON_AddBoolToObject(reply, "cts_ready", cts_ready_locked());
            cJSON_AddBoolToObject(reply, "firmware_connected", data_fd >= 0);
            // True while a timed stall has time left and for an indefinite stall, whose end is the
            // maximum time point.
            cJSON_AddBoolToObject(reply, "stalled", stalled && Clock::now() < stall_until);
            cJSON_AddBoolToObject(reply, "silent", silent);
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
            return;
        }
        if(command == "drop") {
            if(!json_int(request, "bytes", 1, 1 << 20, &value, reply)) return;
            // Adds to any drop still pending.
            drop_bytes += (size_t)value;
            return;
        }
        if(command == "corrupt") {
            corrupt_next = true;
            return;
        }
        if(command == "stall") {
            // No "ms": until "resume".
            bool timed = cJSON_HasObjectItem(request, "ms");
            if(timed && !json_int(request, "ms", 0, 3600000, &value, reply)) return;
            stalled = true;
            // An "ms" of 0 gives a stall that has already ended.
            stall_until = timed ? Clock::now() + std::chrono::milliseconds(value) : Clock::time_point::max();
            cv.notify_all();
            return;
        }
        if(command == "resume") {
            stalled = false;
            cv.notify_all();
            return;
        }
        if(command == "silence") {
            bool present = false, on = true;
            if(!bool_field(request, "on", &present, &on, reply)) return;
            // A missing "on" means on.
            silent = !present || on;
            return;
        }
        if(command == "reset") {
            reboot_locked();
            return;
        }
        // Both commands queue regardless of link state. "raw" skips encoding, logging and
        // tx_frames, and because its chunk can be any size, "corrupt" touches it only if it is
        // exactly frame size.
        if(command == "raw" || command == "frame") {
            const cJSON* hex = cJSON_GetObjectItemCaseSensitive(request, command == "raw" ? "hex" : "data");
            Bytes bytes;
            if(!cJSON_IsString(hex) || !from_hex(hex->valuestring, &bytes)) {
                cJSON_AddStringToObject(reply, "error", "expected hexadecimal bytes");
                return;
            }
            if(command == "raw") {
                queue_locked(std::move(bytes));
                return;
            }
            // When "data_size" or "check" is absent, encode receives -1 for it.
            long channel = 0, data_size = -1, check = -1;
            if(!json_int(request, "channel", 0, 255, &channel, reply)) return;
            if(cJSON_HasObjectItem(request, "data_size") &&
                !json_int(request, "data_size", 0, 65535, &data_size, reply))
                return;
            if(cJSON_HasObjectItem(request, "check") && !json_int(request, "check", 0, 65535, &check, reply)) return;
            queue_frame_locked(encode((uint8_t)channel, bytes.data(), bytes.size(), (int)data_size, (int)check));
            return;
        }
        if(command == "config") {
            bool has_boot = cJSON_HasObjectItem(request, "boot_ms");
            bool has_busy = cJSON_HasObjectItem(request, "handshake_busy_ms");
            long busy = 0;
            bool has_presence = false, presence = false, has_pace = false, pace = false;
            const cJSON* githash = cJSON_GetObjectItemCaseSensitive(request, "githash");
            // Every field is validated before any is applied, so one bad field leaves all options
            // unchanged.
            if((has_boot && !json_int(request, "boot_ms", 0, 60000, &value, reply)) ||
                (has_busy && !json_int(request, "handshake_busy_ms", 0, 10000, &busy, reply)) ||
                !bool_field(request, "presence", &has_presence, &presence, reply) ||
                !bool_field(request, "pace", &has_pace, &pace, reply)) {
                return;
            }
            if(githash && (!cJSON_IsString(githash) || !githash->valuestring[0])) {
                cJSON_AddStringToObject(reply, "error", "\"githash\" must be a non-empty text");
                return;
            }
            if(has_boot) options.boot_ms = (uint32_t)value;
            if(has_presence) options.presence = presence;
            if(githash) options.githash = githash->valuestring;
            if(has_pace) options.pace = pace;
            if(has_busy) options.handshake_busy_ms = (uint32_t)busy;
            // CTS is reported again in case presence changed; the line is sent even when nothing
            // changed.
            send_cts_locked();
            return;
        }
    }

    void add_help(cJSON* reply) const {
        cJSON* list = cJSON_AddArrayToObject(reply, "commands");
        for(const auto& [command, owner] : commands) {
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddStringToObject(entry, "cmd", command.name);
            cJSON* fields = cJSON_AddArrayToObject(entry, "fields");
            for(const char* field : command.fields) cJSON_AddItemToArray(fields, cJSON_CreateString(field));
            cJSON_AddStringToObject(entry, "help", command.help);
            cJSON_AddItemToArray(list, entry);
        }
    }

    // The command's entry, or null with an "error" in `reply`: unknown commands and
    // fields are refused here, once for all commands, before anything runs.
    const std::pair<ControlCommand, ChannelHandler*>* find_command(
        const std::string& name, const cJSON* request, cJSON* reply) const {
        const std::pair<ControlCommand, ChannelHandler*>* found = nullptr;
        for(const auto& entry : commands) {
            // No break, so the last entry with this name is the one used.
            if(name == entry.first.name) found = &entry;
        }
        if(!found) {
            std::string error = "unknown command \"" + name + "\"; {\"cmd\":\"help\"} lists them";
            cJSON_AddStringToObject(reply, "error", error.c_str());
            return nullptr;
        }
        // "cmd" is always accepted. Only the first unknown field is named in the error.
        for(const cJSON* item = request->child; item; item = item->next) {
            std::string key = item->string ? item->string : "";
            bool known = key == "cmd";
            for(const char* field : found->first.fields) known = known || key == field;
            if(known) continue;
            std::string error = "unknown field \"" + key + "\" for \"" + name + "\"; ";
            if(found->first.fields.empty()) {
                error += "it takes none";
            } else {
                error += "it takes";
                for(const char* field : found->first.fields) error += std::string(" ") + field;
            }
            cJSON_AddStringToObject(reply, "error", error.c_str());
            return nullptr;
        }
        return found;
    }

    std::string control(const std::string& line) {
        cJSON* request = cJSON_Parse(line.c_str());
        cJSON* reply = cJSON_CreateObject();
        // Unparsable text and non-object JSON both end up in this error.
        const cJSON* command = cJSON_IsObject(request) ? cJSON_GetObjectItemCaseSensitive(request, "cmd") : nullptr;
        if(!cJSON_IsString(command)) {
            cJSON_AddStringToObject(reply, "error", "expected an object with a \"cmd\" text");
        } else if(const auto* entry = find_command(command->valuestring, request, reply)) {
            std::string name = command->valuestring;
            if(name == "help") {
                add_help(reply);
            } else if(!entry->second) {
                control_link(name, request, reply);
            } else {
                std::lock_guard<std::mutex> lock(handler_mutex);
                entry->second->on_control(*this, name, request, reply);
            }
            // The link's fields are added under `mutex` and each handler's under handler_mutex, so
            // the reply is not one snapshot.
            if(name == "status") {
                std::lock_guard<std::mutex> lock(handler_mutex);
                for(auto& handler : handlers) handler->add_status(reply);
            }
        }
        // "ok" appears only when nothing added an "error".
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
    // Data, pins and control sockets in that order, matching `kinds` below. If any fails, stop()
    // closes those already opened.
    for(int i = 0; i < 3; i++) {
        impl.listeners[i] = listen_unix(impl.options.state_dir + "/" + names[i]);
        if(impl.listeners[i] < 0) {
            fprintf(stderr, "coproc_sim: cannot listen on %s/%s: %s\n", impl.options.state_dir.c_str(), names[i],
                strerror(errno));
            stop();
            return false;
        }
    }
    if(impl.options.frame_log) impl.open_frame_log("a");
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // The reboot happens before the clock thread starts, so boot_done is set before the clock
        // first reads it.
        impl.reboot_locked();
    }
    const SocketKind kinds[3] = {SocketKind::Data, SocketKind::Pins, SocketKind::Control};
    for(int i = 0; i < 3; i++) impl.add_thread(std::thread(&Impl::accept_loop, &impl, impl.listeners[i], kinds[i]));
    impl.add_thread(std::thread(&Impl::writer, &impl));
    impl.add_thread(std::thread(&Impl::clock, &impl));
    return true;
}

void Simulator::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // Repeated calls, including the destructor after a failed start, return here.
        if(impl.stopping) return;
        impl.stopping = true;
        for(int fd : impl.listeners) {
            // Shutting the listeners down makes their accept calls fail. Shutting client sockets
            // down ends the readers', pins' and control threads' recv calls.
            if(fd >= 0) shutdown(fd, SHUT_RDWR);
        }
        for(int fd : impl.client_fds) shutdown(fd, SHUT_RDWR);
        impl.cv.notify_all();
    }
    // The accept loops end first, so no connection starts after the join below.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl.thread_mutex);
        threads.swap(impl.threads);
    }
    // Joins the accept loops, writer and clock first. After that no new connection can be added
    // while the remaining ones are joined.
    for(auto& thread : threads) thread.join();
    impl.join_connections(true);
    // Listeners are closed only after every thread has finished with them.
    for(int& fd : impl.listeners) {
        if(fd >= 0) close(fd);
        fd = -1;
    }
    if(impl.frame_log) fclose(impl.frame_log);
    impl.frame_log = nullptr;
}

std::string Simulator::control(const std::string& request) {
    // Runs a request through the same path as a control socket line, without a connection.
    return impl_->control(request);
}

} // namespace coproc
