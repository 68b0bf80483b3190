#include "shell/cli_socket.h"

#include <atomic>
#include <new>

#include "network/network.h"

#define TAG "CliSocketServer"
#define CLIENT_TAG "CliSocketClient"

namespace {
constexpr uint32_t kBacklog = 32;
constexpr uint32_t kServerStack = 2048;
constexpr uint32_t kClientStack = 2048;
constexpr size_t kPipeSize = 8192;
constexpr size_t kPieceSize = 256;
constexpr uint32_t kAcceptPollMs = 100;
constexpr uint32_t kIdlePollMs = 10;

bool wifi_never(void) {
    return false;
}
} // namespace

struct CliSocketServer {
    CliRegistry* registry;
    CliShellMotd motd;
    void* motd_context;
    CliSocketWifiPermission wifi_permission;
    NetworkSocket* listener;
    uint16_t port;
    MivoThread* thread;
    std::atomic<bool> stopping;
    std::atomic<uint32_t> clients;
};

namespace {

struct Client {
    CliSocketServer* server;
    NetworkSocket* socket;
    char peer[48];
    uint16_t peer_port;
};

bool session_allowed(Client* client) {
    return network_socket_get_netif(client->socket) != NetworkNetifWifi || client->server->wifi_permission();
}

int32_t client_thread(void* context) {
    Client* client = (Client*)context;
    CliSocketServer* server = client->server;
    network_init_current_thread();
    MIVO_LOG_D(CLIENT_TAG, "Started for %s:%d", client->peer, client->peer_port);

    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    CliShell* shell = cli_shell_alloc(server->motd, server->motd_context, pipe.bobs_side, server->registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);

    uint8_t out[kPieceSize];
    size_t out_length = 0, out_offset = 0;
    uint8_t in[kPieceSize];
    while(!server->stopping) {
        if(!session_allowed(client)) {
            static const char kNotice[] = "\r\nCLI over Wi-Fi was disabled, closing the session\r\n";
            network_socket_send(client->socket, kNotice, sizeof(kNotice) - 1, 100);
            MIVO_LOG_I(CLIENT_TAG, "Closed WiFi CLI of %s:%d (disabled by sysctl)", client->peer, client->peer_port);
            break;
        }
        // Shell to client, in pieces; what the client does not take yet waits here.
        if(out_offset == out_length) {
            out_offset = 0;
            out_length = pipe_receive_timeout(pipe.alices_side, out, sizeof(out), 0);
        }
        if(out_offset < out_length) {
            int32_t sent = network_socket_send(client->socket, out + out_offset, out_length - out_offset, 0);
            if(sent < 0) break;
            out_offset += (size_t)sent;
        }
        bool output_waiting = out_offset < out_length || pipe_bytes_available(pipe.alices_side) > 0;
        if(!output_waiting && pipe_state(pipe.alices_side) == PipeStateBroken) break; // the shell ended

        // Client to shell, only as far as the pipe has room: the rest stays in the
        // socket, which holds the client back.
        size_t space = pipe_spaces_available(pipe.alices_side);
        uint32_t wanted = space ? NetworkSocketEventReadable : 0;
        if(out_offset < out_length) wanted |= NetworkSocketEventWritable;
        if(wanted == 0) {
            mivo_delay_ms(kIdlePollMs);
            continue;
        }
        // Output ready to go and a socket that takes it: do not sit in the wait.
        bool more_output = out_offset == out_length && output_waiting;
        uint32_t events = network_socket_wait(client->socket, wanted, more_output ? 0 : kIdlePollMs);
        if((events & NetworkSocketEventReadable) && space) {
            size_t take = space < sizeof(in) ? space : sizeof(in);
            int32_t got = network_socket_receive(client->socket, in, take, 0);
            if(got < 0) break;
            if(got > 0) pipe_send_timeout(pipe.alices_side, in, (size_t)got, 0);
        }
    }

    network_socket_close(client->socket);
    // The shell sees its pipe break, ends and frees its side.
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    MIVO_LOG_D(CLIENT_TAG, "Stopped for %s:%d", client->peer, client->peer_port);
    network_deinit_current_thread();
    mivo_free(client);
    server->clients--;
    return 0;
}

void free_when_stopped(MivoThread* thread, MivoThreadState state, void* context) {
    (void)context;
    mivo_check(thread != nullptr);
    if(state == MivoThreadStateStopped) mivo_thread_free(thread);
}

int32_t server_thread(void* context) {
    CliSocketServer* server = (CliSocketServer*)context;
    network_init_current_thread();
    while(!server->stopping) {
        NetworkSocket* socket = network_socket_accept(server->listener, kAcceptPollMs);
        if(!socket) continue;
        Client* client = (Client*)mivo_malloc(sizeof(Client));
        client->server = server;
        client->socket = socket;
        network_socket_get_peer(socket, client->peer, sizeof(client->peer), &client->peer_port);
        if(!session_allowed(client)) {
            MIVO_LOG_W(TAG, "Rejected WiFi CLI from %s:%d (disabled by sysctl)", client->peer, client->peer_port);
            network_socket_close(socket);
            mivo_free(client);
            continue;
        }
        MIVO_LOG_I(TAG, "Accepted %s:%d", client->peer, client->peer_port);
        server->clients++;
        MivoThread* thread = mivo_thread_alloc_ex("CliSocketClient", kClientStack, client_thread, client);
        mivo_thread_set_state_callback(thread, free_when_stopped);
        mivo_thread_start(thread);
    }
    network_deinit_current_thread();
    return 0;
}

} // namespace

CliSocketServer* cli_socket_server_alloc(CliRegistry* registry, CliShellMotd motd, void* motd_context) {
    mivo_check(registry != nullptr);
    CliSocketServer* server = (CliSocketServer*)mivo_malloc(sizeof(CliSocketServer));
    new(&server->stopping) std::atomic<bool>(false);
    new(&server->clients) std::atomic<uint32_t>(0);
    server->registry = registry;
    server->motd = motd;
    server->motd_context = motd_context;
    server->wifi_permission = wifi_never;
    return server;
}

void cli_socket_server_set_wifi_permission(CliSocketServer* server, CliSocketWifiPermission permission) {
    mivo_check(server != nullptr && permission != nullptr);
    server->wifi_permission = permission;
}

bool cli_socket_server_start(CliSocketServer* server, uint16_t device_port) {
    mivo_check(server != nullptr && server->thread == nullptr);
    network_init_current_thread();
    server->listener = network_socket_listen(device_port, kBacklog);
    network_deinit_current_thread();
    if(!server->listener) {
        MIVO_LOG_E(TAG, "Cannot listen on port %u", device_port);
        return false;
    }
    server->port = network_socket_get_local_port(server->listener);
    server->thread = mivo_thread_alloc_ex("CliSocketServer", kServerStack, server_thread, server);
    mivo_thread_start(server->thread);
    MIVO_LOG_I(TAG, "Started");
    return true;
}

uint16_t cli_socket_server_get_port(CliSocketServer* server) {
    mivo_check(server != nullptr);
    return server->port;
}

void cli_socket_server_stop(CliSocketServer* server) {
    mivo_check(server != nullptr);
    if(!server->thread) return;
    server->stopping = true;
    mivo_thread_join(server->thread);
    mivo_thread_free(server->thread);
    server->thread = nullptr;
    // Clients notice `stopping` within one poll and end by themselves.
    while(server->clients) mivo_delay_ms(kIdlePollMs);
    network_socket_close(server->listener);
    server->listener = nullptr;
}

void cli_socket_server_free(CliSocketServer* server) {
    mivo_check(server != nullptr && server->thread == nullptr);
    server->stopping.~atomic();
    server->clients.~atomic();
    mivo_free(server);
}
