// Host serial port: the co-processor's USART as two Unix stream sockets served by
// the co-processor simulator. The data socket carries the exact line bytes; its
// small send buffer stands in for RTS/CTS, so a peer that stops reading stalls this
// side within a few frames. DMA transfers run on two helper threads that stand in
// for the DMA channels and raise their callbacks as simulated interrupts. The pin
// socket carries the reset line, the boot pin and the CTS level as text lines.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "mivo/core/core.h"
#include "mivo/core/port.h"
#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_power_917.h"
#include "mivo_hal/serial/mivo_hal_serial_host.h"

#define TAG "HostSerial"

// Roughly two frames in flight, as a UART with a small FIFO and DMA would hold.
static constexpr int kSocketBuffer = 2048;
// How long a reset waits, in real time, for the simulator to show it took effect.
static constexpr int kResetAckLimitMs = 500;

struct MivoHalSerial {
    std::string data_path;
    std::string pin_path;

    std::mutex connect_mutex; // guards the descriptors and the pin thread
    std::atomic<int> data_fd{-1};
    std::atomic<int> pin_fd{-1};
    std::thread pin_thread;
    std::atomic<bool> cts_high{true};
    std::atomic<bool> flow_control{false}; // polled sends wait for CTS
    uint64_t last_connect_tick = 0;        // guarded by connect_mutex

    std::mutex dma_mutex; // guards the DMA requests and callbacks below
    std::condition_variable dma_cv;
    bool dma_enabled = false;
    bool closing = false;
    // Set while DMA mode ends; the helpers poll it between waits on the socket.
    std::atomic<bool> dma_stopping{false};
    const uint8_t* tx_data = nullptr;
    size_t tx_size = 0;
    uint8_t* rx_buffer = nullptr;
    size_t rx_size = 0;
    std::thread tx_thread;
    std::thread rx_thread;
    MivoHalSerialRxCallback rx_callback = nullptr;
    void* rx_context = nullptr;
    MivoHalSerialTxCompleteCallback tx_callback = nullptr;
    void* tx_context = nullptr;
};

static MivoHalSerial* coprocessor_port;

static int connect_unix(const std::string& path) {
    if(path.empty()) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(path.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    int size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if(connect(fd, (sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void pin_reader(MivoHalSerial* serial, int fd) {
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
            if(line == "cts 0") serial->cts_high = false;
            if(line == "cts 1") serial->cts_high = true;
            line.clear();
        }
    }
    // A vanished co-processor no longer drives CTS; the pull-up reads high.
    serial->cts_high = true;
}

// Connects what is not connected yet; the simulator may start after the firmware.
static void connect_locked(MivoHalSerial* serial) {
    if(serial->pin_fd < 0) {
        if(serial->pin_thread.joinable()) serial->pin_thread.join();
        int fd = connect_unix(serial->pin_path);
        if(fd >= 0) {
            serial->pin_fd = fd;
            serial->pin_thread = std::thread(pin_reader, serial, fd);
        }
    }
    if(serial->data_fd < 0) serial->data_fd = connect_unix(serial->data_path);
}

static void pin_send(MivoHalSerial* serial, const char* line) {
    int fd = serial->pin_fd;
    if(fd < 0) return;
    if(send(fd, line, strlen(line), MSG_NOSIGNAL) < 0) {
        MIVO_LOG_D(TAG, "Pin line lost: %s", strerror(errno));
    }
}

// Waits for the socket in short slices so that leaving DMA mode never waits on a
// peer that holds the line; false when DMA mode ends or the socket fails.
static bool dma_wait(MivoHalSerial* serial, int fd, short events) {
    for(;;) {
        if(serial->dma_stopping) return false;
        pollfd pfd{fd, events, 0};
        int ready = poll(&pfd, 1, 10);
        if(ready < 0 && errno != EINTR) return false;
        if(ready > 0) return true;
    }
}

static bool send_all(MivoHalSerial* serial, int fd, const uint8_t* data, size_t size) {
    while(size > 0) {
        if(!dma_wait(serial, fd, POLLOUT)) return false;
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if(n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if(n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

static bool recv_all(MivoHalSerial* serial, int fd, uint8_t* buffer, size_t size) {
    while(size > 0) {
        if(!dma_wait(serial, fd, POLLIN)) return false;
        ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if(n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if(n <= 0) return false;
        buffer += n;
        size -= (size_t)n;
    }
    return true;
}

static void tx_dma(MivoHalSerial* serial) {
    std::unique_lock<std::mutex> lock(serial->dma_mutex);
    for(;;) {
        serial->dma_cv.wait(
            lock, [serial] { return serial->closing || !serial->dma_enabled || serial->tx_data != nullptr; });
        if(serial->closing || !serial->dma_enabled) return;
        const uint8_t* data = serial->tx_data;
        size_t size = serial->tx_size;
        lock.unlock();
        // A peer that is gone holds CTS inactive for good: the transfer never ends.
        bool done = send_all(serial, serial->data_fd, data, size);
        lock.lock();
        serial->tx_data = nullptr;
        if(done && !serial->closing && serial->dma_enabled && serial->tx_callback) {
            port_isr_enter("USART1_TX_DMA");
            serial->tx_callback(serial->tx_context);
            port_isr_exit();
        }
    }
}

static void rx_dma(MivoHalSerial* serial) {
    std::unique_lock<std::mutex> lock(serial->dma_mutex);
    for(;;) {
        serial->dma_cv.wait(
            lock, [serial] { return serial->closing || !serial->dma_enabled || serial->rx_buffer != nullptr; });
        if(serial->closing || !serial->dma_enabled) return;
        uint8_t* buffer = serial->rx_buffer;
        size_t size = serial->rx_size;
        lock.unlock();
        bool done = recv_all(serial, serial->data_fd, buffer, size);
        lock.lock();
        serial->rx_buffer = nullptr;
        if(!done) {
            // The line went quiet for good; nothing more will arrive.
            serial->dma_cv.wait(lock, [serial] { return serial->closing || !serial->dma_enabled; });
            return;
        }
        if(!serial->closing && serial->dma_enabled && serial->rx_callback) {
            port_isr_enter("USART1_RX_DMA");
            serial->rx_callback(MivoHalSerialRxEventData, serial->rx_context);
            port_isr_exit();
        }
    }
}

MivoHalSerial* mivo_hal_serial_host_open(const char* data_path, const char* pin_path) {
    MivoHalSerial* serial = new MivoHalSerial();
    serial->data_path = data_path ? data_path : "";
    serial->pin_path = pin_path ? pin_path : "";
    std::lock_guard<std::mutex> lock(serial->connect_mutex);
    connect_locked(serial);
    return serial;
}

MivoHalSerial* mivo_hal_serial_acquire(MivoHalSerialId id) {
    mivo_check(id == MivoHalSerialIdCoprocessor);
    mivo_check(coprocessor_port == nullptr);
    char data_path[512] = {};
    char pin_path[512] = {};
    if(!host_state_path(data_path, sizeof(data_path), MIVO_HAL_SERIAL_HOST_DATA_SOCKET) ||
        !host_state_path(pin_path, sizeof(pin_path), MIVO_HAL_SERIAL_HOST_PIN_SOCKET)) {
        data_path[0] = '\0';
        pin_path[0] = '\0';
    }
    coprocessor_port = mivo_hal_serial_host_open(data_path, pin_path);
    return coprocessor_port;
}

void mivo_hal_serial_release(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    {
        std::lock_guard<std::mutex> lock(serial->dma_mutex);
        serial->closing = true;
    }
    serial->dma_stopping = true;
    serial->dma_cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(serial->connect_mutex);
        if(serial->data_fd >= 0) shutdown(serial->data_fd, SHUT_RDWR);
        if(serial->pin_fd >= 0) shutdown(serial->pin_fd, SHUT_RDWR);
    }
    if(serial->tx_thread.joinable()) serial->tx_thread.join();
    if(serial->rx_thread.joinable()) serial->rx_thread.join();
    if(serial->pin_thread.joinable()) serial->pin_thread.join();
    if(serial->data_fd >= 0) close(serial->data_fd);
    if(serial->pin_fd >= 0) close(serial->pin_fd);
    if(serial == coprocessor_port) coprocessor_port = nullptr;
    delete serial;
}

void mivo_hal_serial_init(MivoHalSerial* serial, uint32_t baud_rate) {
    mivo_check(serial != nullptr && baud_rate > 0);
    // The socket has no line rate; the simulator paces when asked to.
}

void mivo_hal_serial_enable_flow_control(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    serial->flow_control = true;
}

bool mivo_hal_serial_get_cts(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    if(serial->pin_fd < 0 || serial->data_fd < 0) {
        // A simulator started just after the firmware is still found while this
        // side waits for its presence; it boots on its own, like a board at power-on.
        std::lock_guard<std::mutex> lock(serial->connect_mutex);
        uint64_t now = port_get_tick64();
        if(now - serial->last_connect_tick >= 50) {
            serial->last_connect_tick = now;
            connect_locked(serial);
        }
    }
    return serial->cts_high;
}

bool mivo_hal_serial_tx(MivoHalSerial* serial, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    mivo_check(serial != nullptr && data != nullptr);
    int fd = serial->data_fd;
    if(fd < 0) return false;
    uint64_t deadline = port_get_tick64() + timeout_ms;
    while(size > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        if(poll(&pfd, 1, 1) < 0 && errno != EINTR) return false;
        if(pfd.revents & (POLLERR | POLLHUP)) return false;
        // With flow control on, nothing leaves while the other side's receiver is busy.
        bool held = serial->flow_control && serial->cts_high;
        if(!held && (pfd.revents & POLLOUT)) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if(n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if(n > 0) {
                data += n;
                size -= (size_t)n;
                continue;
            }
        }
        if(port_get_tick64() >= deadline) return false;
    }
    return true;
}

bool mivo_hal_serial_tx_wait_complete(MivoHalSerial* serial, uint32_t timeout_ms) {
    mivo_check(serial != nullptr);
    (void)timeout_ms;
    // A socket send is complete once it returned.
    return serial->data_fd >= 0;
}

bool mivo_hal_serial_rx_available(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    int fd = serial->data_fd;
    if(fd < 0) return false;
    uint8_t byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

uint8_t mivo_hal_serial_rx_byte(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    int fd = serial->data_fd;
    uint8_t byte = 0;
    if(fd < 0 || recv(fd, &byte, 1, MSG_DONTWAIT) != 1) return 0;
    return byte;
}

void mivo_hal_serial_set_rx_callback(MivoHalSerial* serial, MivoHalSerialRxCallback callback, void* context) {
    mivo_check(serial != nullptr);
    std::lock_guard<std::mutex> lock(serial->dma_mutex);
    serial->rx_callback = callback;
    serial->rx_context = context;
}

void mivo_hal_serial_set_tx_complete_callback(
    MivoHalSerial* serial, MivoHalSerialTxCompleteCallback callback, void* context) {
    mivo_check(serial != nullptr);
    std::lock_guard<std::mutex> lock(serial->dma_mutex);
    serial->tx_callback = callback;
    serial->tx_context = context;
}

void mivo_hal_serial_dma_enable(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    std::lock_guard<std::mutex> lock(serial->dma_mutex);
    if(serial->dma_enabled) return;
    serial->dma_enabled = true;
    serial->tx_thread = std::thread(tx_dma, serial);
    serial->rx_thread = std::thread(rx_dma, serial);
}

void mivo_hal_serial_dma_disable(MivoHalSerial* serial) {
    mivo_check(serial != nullptr);
    {
        std::lock_guard<std::mutex> lock(serial->dma_mutex);
        if(!serial->dma_enabled) return;
        // Callbacks run under this lock and check the flag first: none starts after it.
        serial->dma_enabled = false;
    }
    serial->dma_stopping = true;
    serial->dma_cv.notify_all();
    if(serial->tx_thread.joinable()) serial->tx_thread.join();
    if(serial->rx_thread.joinable()) serial->rx_thread.join();
    std::lock_guard<std::mutex> lock(serial->dma_mutex);
    serial->tx_data = nullptr;
    serial->rx_buffer = nullptr;
    serial->dma_stopping = false;
}

void mivo_hal_serial_dma_tx(MivoHalSerial* serial, const uint8_t* data, size_t size) {
    mivo_check(serial != nullptr && data != nullptr && size > 0);
    {
        std::lock_guard<std::mutex> lock(serial->dma_mutex);
        mivo_check(serial->dma_enabled && serial->tx_data == nullptr);
        serial->tx_data = data;
        serial->tx_size = size;
    }
    serial->dma_cv.notify_all();
}

void mivo_hal_serial_dma_rx(MivoHalSerial* serial, uint8_t* buffer, size_t size) {
    mivo_check(serial != nullptr && buffer != nullptr && size > 0);
    {
        std::lock_guard<std::mutex> lock(serial->dma_mutex);
        mivo_check(serial->dma_enabled && serial->rx_buffer == nullptr);
        serial->rx_buffer = buffer;
        serial->rx_size = size;
    }
    serial->dma_cv.notify_all();
}

void mivo_hal_serial_host_reset_peer(MivoHalSerial* serial, bool to_dfu) {
    mivo_check(serial != nullptr);
    {
        std::lock_guard<std::mutex> lock(serial->connect_mutex);
        connect_locked(serial);
    }
    pin_send(serial, to_dfu ? "boot 0\n" : "boot 1\n");
    pin_send(serial, "reset 0\n");
    // The peer raises CTS once it is held in reset and its transmitter has stopped;
    // only then is everything it sent before on this side, where the drain below
    // finds it.
    if(serial->pin_fd >= 0) {
        for(int waited = 0; !serial->cts_high && waited < kResetAckLimitMs; waited++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    mivo_delay_ms(20);
    // Whatever the old session left on the line is not part of the new one.
    while(mivo_hal_serial_rx_available(serial)) mivo_hal_serial_rx_byte(serial);
    pin_send(serial, "reset 1\n");
    if(to_dfu) mivo_delay_ms(150);
    pin_send(serial, "release\n");
}

void mivo_hal_power_reset_917(bool to_dfu) {
    if(coprocessor_port == nullptr) {
        MIVO_LOG_W(TAG, "Co-processor port not acquired; reset skipped");
        return;
    }
    mivo_hal_serial_host_reset_peer(coprocessor_port, to_dfu);
}
