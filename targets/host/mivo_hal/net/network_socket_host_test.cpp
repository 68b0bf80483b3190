// The host backend's own controls: which loopback address stands for an interface
// and whether Wi-Fi is connected.
#include <gtest/gtest.h>

#include <chrono>

#include "mivo_hal/host_config.h"
#include "mivo_hal/mivo_hal_socket.h"
#include "mivo_hal/net/network_host.h"

namespace {

// The fixture runs each test on a registered thread with one poll set. TearDown turns Wi-Fi back
// on, so a test that disconnects it does not affect the next one. Listeners use port 0 or zeroed
// config ports, so the kernel picks free ports.
class NetworkSocketHost : public testing::Test {
protected:
    void SetUp() override {
        network_socket_thread_register();
        poll = network_poll_alloc();
    }
    void TearDown() override {
        network_host_set_wifi_connected(true);
        network_poll_free(poll);
        network_socket_thread_unregister();
    }
    // The next connection the listener hands out within a bounded wait, or null.
    NetworkSocket* accept_within_deadline(NetworkSocket* listener) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while(std::chrono::steady_clock::now() < give_up) {
            NetworkPollEvent events[2];
            // The poll result only says the listener may be ready; accept decides, and it may
            // still return null, for example for a Wi-Fi connection that it closes.
            if(network_poll_wait(poll, events, 2, 50) == 0) continue;
            if(NetworkSocket* accepted = network_socket_accept(listener)) return accepted;
        }
        return nullptr;
    }
    NetworkPoll* poll = nullptr;
};

TEST_F(NetworkSocketHost, WifiConnectionsAreClosedWhileWifiIsDown) {
    // Port 0 means both interfaces share one kernel-chosen port, so the two addresses differ only
    // in IP.
    NetworkSocket* listener = network_socket_listen(0, 4);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(network_poll_add(poll, listener, NetworkSocketEventReadable, nullptr));
    uint16_t port = network_socket_get_local_port(listener);
    NetworkAddress wifi = {}, usb = {};
    ASSERT_TRUE(network_address_parse(network_host_get_netif_address(NetworkNetifWifi), port, &wifi));
    ASSERT_TRUE(network_address_parse(network_host_get_netif_address(NetworkNetifUsb), port, &usb));

    // Wi-Fi goes down after the listener is bound, so its Wi-Fi socket still exists: the kernel
    // completes the handshake and only network_socket_accept hangs the connection up.
    network_host_set_wifi_connected(false);
    EXPECT_FALSE(network_socket_netif_is_up(NetworkNetifWifi));
    NetworkAddress none = {};
    EXPECT_FALSE(network_socket_get_netif_address(NetworkNetifWifi, &none));
    NetworkSocket* refused = network_socket_connect(&wifi);
    NetworkSocket* served = network_socket_connect(&usb);
    // Only the USB connection comes out of the listener; the Wi-Fi one is hung up.
    NetworkSocket* accepted = accept_within_deadline(listener);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(network_socket_get_netif(accepted), NetworkNetifUsb);
    // refused is watched so each wait returns as soon as the hang-up arrives, rather than after
    // the full 50 ms.
    ASSERT_TRUE(network_poll_add(poll, refused, NetworkSocketEventReadable, nullptr));
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    char data[4];
    int32_t got = NetworkIoWouldBlock;
    while(got == NetworkIoWouldBlock && std::chrono::steady_clock::now() < give_up) {
        NetworkPollEvent events[2];
        network_poll_wait(poll, events, 2, 50);
        // Each pass also checks that the Wi-Fi connection never comes out of accept.
        EXPECT_EQ(network_socket_accept(listener), nullptr);
        got = network_socket_receive(refused, data, sizeof(data));
    }
    // Either outcome counts, since the test only needs the connection to end.
    EXPECT_TRUE(got == NetworkIoClosed || got == NetworkIoError) << got;

    // The same listener hands out Wi-Fi connections again once the flag is back on, with no
    // rebinding.
    network_host_set_wifi_connected(true);
    NetworkSocket* later = network_socket_connect(&wifi);
    NetworkSocket* accepted_later = accept_within_deadline(listener);
    ASSERT_NE(accepted_later, nullptr);
    EXPECT_EQ(network_socket_get_netif(accepted_later), NetworkNetifWifi);

    for(NetworkSocket* socket : {refused, served, accepted, later, accepted_later, listener}) {
        network_socket_close(socket);
    }
}

TEST_F(NetworkSocketHost, ShellAndHttpDevicePortsMapToConfiguredHostPorts) {
    uint16_t shell_port = host_config.shell_port, http_port = host_config.http_port;
    // Zero config ports let the kernel choose free ports. The originals are restored straight
    // after binding, before any assertion can end the test early.
    host_config.shell_port = 0;
    host_config.http_port = 0;
    NetworkSocket* shell = network_socket_listen(23, 4);
    NetworkSocket* http = network_socket_listen(80, 4);
    host_config.shell_port = shell_port;
    host_config.http_port = http_port;
    ASSERT_NE(shell, nullptr);
    ASSERT_NE(http, nullptr);
    // Port 0 means "any": neither ended up on the device port itself.
    EXPECT_NE(network_socket_get_local_port(shell), 23);
    EXPECT_NE(network_socket_get_local_port(http), 80);
    // A nonzero port shows the kernel's choice was read back and stored.
    EXPECT_NE(network_socket_get_local_port(shell), 0);
    network_socket_close(shell);
    network_socket_close(http);
}

} // namespace
