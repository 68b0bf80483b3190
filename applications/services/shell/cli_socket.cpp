#include "shell/cli_socket.h"

#include <atomic>
#include <new>

#include "network/network.h"

#define TAG "CliSocketServer"
#define CLIENT_TAG "CliSocketClient"

namespace {
constexpr uint32_t kBacklog = 32;
constexpr uint32_t kServerStack = 4096;
constexpr size_t kPipeSize = 8192;
constexpr size_t kPieceSize = 256;
constexpr size_t kMaxEvents = 16;
// How often Wi-Fi sessions are checked against the permission when nothing else
// wakes the poll thread.
constexpr uint32_t kPermissionCheckMs = 100;

bool wifi_never(void) {
    return false;
}

// One session. Owned by the poll thread; only `pipe_activity` is touched by the
// shell's threads (through the pipe's activity callback).
struct Client {
    CliSocketServer* server;
    Client* next;
    NetworkSocket* socket; // null once the connection is over
    PipeSide* pipe;        // the transport's side; the shell frees its own side
    CliShell* shell;
    char peer[NETWORK_ADDRESS_TEXT_SIZE];
    uint16_t peer_port;
    NetworkNetif netif;
    uint32_t wanted; // events asked of the poll set
    // Shell output waiting for the socket. While any waits, the pipe is not read:
    // a slow client holds back its own shell, never the poll thread.
    uint8_t out[kPieceSize];
    size_t out_length;
    size_t out_offset;
    std::atomic<bool> pipe_activity;
};

} // namespace

struct CliSocketServer {
    CliRegistry* registry;
    CliShellMotd motd;
    void* motd_context;
    CliSocketWifiPermission wifi_permission;
    NetworkSocket* listener;
    NetworkPoll* poll;
    uint16_t port;
    MivoThread* thread;
    Client* clients; // poll thread only
    std::atomic<bool> stopping;
};

namespace {

void on_pipe_activity(void* context) {
    Client* client = (Client*)context;
    // Many shell writes between two passes need one wake-up only.
    if(!client->pipe_activity.exchange(true)) network_poll_wake(client->server->poll);
}

// The connection is over: the shell sees its pipe break and ends by itself.
void hang_up(Client* client) {
    if(!client->socket) return;
    network_socket_close(client->socket);
    client->socket = nullptr;
    pipe_close(client->pipe);
}

// Shell output to the socket until either runs dry; false when the connection failed.
bool flush_output(Client* client) {
    while(true) {
        if(client->out_offset == client->out_length) {
            client->out_offset = 0;
            client->out_length = pipe_receive_timeout(client->pipe, client->out, sizeof(client->out), 0);
            if(client->out_length == 0) return true;
        }
        int32_t sent = network_socket_send(
            client->socket, client->out + client->out_offset, client->out_length - client->out_offset);
        if(sent == NetworkIoWouldBlock) return true;
        if(sent < 0) return false;
        client->out_offset += (size_t)sent;
    }
}

// Client input to the shell, only as far as the pipe has room: the rest stays in the
// socket, which holds the client back. False once the client hung up.
bool forward_input(Client* client) {
    uint8_t in[kPieceSize];
    size_t space = pipe_spaces_available(client->pipe);
    while(space > 0) {
        int32_t got = network_socket_receive(client->socket, in, space < sizeof(in) ? space : sizeof(in));
        if(got == NetworkIoWouldBlock) return true;
        if(got < 0) return false;
        pipe_send_timeout(client->pipe, in, (size_t)got, 0);
        space -= (size_t)got;
    }
    return true;
}

// Moves what can move without waiting, then asks the poll set for what would let
// more move.
void serve(Client* client, uint32_t events) {
    if(!client->socket) return;
    bool alive = !(events & NetworkSocketEventError);
    if(alive && (events & NetworkSocketEventReadable)) alive = forward_input(client);
    if(alive) alive = flush_output(client);
    bool output_waiting = client->out_offset < client->out_length || pipe_bytes_available(client->pipe) > 0;
    if(alive && !output_waiting && pipe_state(client->pipe) == PipeStateBroken) {
        // The shell ended and everything it said went out.
        alive = false;
    }
    if(!alive) {
        hang_up(client);
        return;
    }
    uint32_t wanted = pipe_spaces_available(client->pipe) > 0 ? NetworkSocketEventReadable : 0;
    if(client->out_offset < client->out_length) wanted |= NetworkSocketEventWritable;
    if(wanted != client->wanted) {
        network_poll_modify(client->server->poll, client->socket, wanted);
        client->wanted = wanted;
    }
}

void check_permission(Client* client, bool wifi_allowed) {
    if(!client->socket || client->netif != NetworkNetifWifi || wifi_allowed) return;
    static const char kNotice[] = "\r\nCLI over Wi-Fi was disabled, closing the session\r\n";
    // Best effort: a client that cannot take the notice now is closed all the same.
    network_socket_send(client->socket, kNotice, sizeof(kNotice) - 1);
    MIVO_LOG_I(CLIENT_TAG, "Closed WiFi CLI of %s:%d (disabled by sysctl)", client->peer, client->peer_port);
    hang_up(client);
}

void client_free(Client* client) {
    pipe_set_peer_activity_callback(client->pipe, nullptr, nullptr);
    pipe_free(client->pipe);
    client->pipe_activity.~atomic();
    mivo_free(client);
}

// After the hang-up; true once the shell freed its side of the pipe, so joining it
// only waits for its thread to return.
bool finish_if_ended(Client* client) {
    if(client->socket || !pipe_peer_freed(client->pipe)) return false;
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
    MIVO_LOG_D(CLIENT_TAG, "Stopped for %s:%d", client->peer, client->peer_port);
    client_free(client);
    return true;
}

void start_session(CliSocketServer* server, NetworkSocket* socket) {
    Client* client = (Client*)mivo_calloc(1, sizeof(Client));
    new(&client->pipe_activity) std::atomic<bool>(false);
    client->server = server;
    client->socket = socket;
    client->netif = network_socket_get_netif(socket);
    NetworkAddress peer = {};
    network_socket_get_peer(socket, &peer);
    network_address_format(&peer, client->peer, sizeof(client->peer));
    client->peer_port = peer.port;
    if(client->netif == NetworkNetifWifi && !server->wifi_permission()) {
        MIVO_LOG_W(TAG, "Rejected WiFi CLI from %s:%d (disabled by sysctl)", client->peer, client->peer_port);
        network_socket_close(socket);
        client->pipe_activity.~atomic();
        mivo_free(client);
        return;
    }
    client->wanted = NetworkSocketEventReadable;
    if(!network_poll_add(server->poll, socket, client->wanted, client)) {
        network_socket_close(socket);
        client->pipe_activity.~atomic();
        mivo_free(client);
        return;
    }
    MIVO_LOG_I(TAG, "Accepted %s:%d", client->peer, client->peer_port);

    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    client->pipe = pipe.alices_side;
    // Before the shell runs, so none of its output goes unnoticed.
    pipe_set_peer_activity_callback(client->pipe, on_pipe_activity, client);
    client->shell = cli_shell_alloc(server->motd, server->motd_context, pipe.bobs_side, server->registry, nullptr);
    cli_shell_free_pipe_on_exit(client->shell);
    cli_shell_start(client->shell);
    client->next = server->clients;
    server->clients = client;
}

void accept_waiting(CliSocketServer* server) {
    NetworkSocket* socket;
    while((socket = network_socket_accept(server->listener)) != nullptr) start_session(server, socket);
}

// One pass over the sessions: those whose shell did something, the permission of
// Wi-Fi sessions, and the ended ones.
void sweep(CliSocketServer* server) {
    bool wifi_allowed = server->wifi_permission();
    Client** link = &server->clients;
    while(*link) {
        Client* client = *link;
        Client* next = client->next;
        if(client->pipe_activity.exchange(false)) serve(client, 0);
        check_permission(client, wifi_allowed);
        if(finish_if_ended(client)) {
            *link = next;
        } else {
            link = &client->next;
        }
    }
}

// Stop: hang up every session, then wait for each shell to end.
void end_all_sessions(CliSocketServer* server) {
    for(Client* client = server->clients; client; client = client->next) hang_up(client);
    while(server->clients) {
        Client* client = server->clients;
        server->clients = client->next;
        cli_shell_join(client->shell);
        cli_shell_free(client->shell);
        client_free(client);
    }
}

int32_t server_thread(void* context) {
    CliSocketServer* server = (CliSocketServer*)context;
    network_init_current_thread();
    network_poll_add(server->poll, server->listener, NetworkSocketEventReadable, nullptr);
    NetworkPollEvent events[kMaxEvents];
    while(!server->stopping) {
        size_t count = network_poll_wait(server->poll, events, kMaxEvents, kPermissionCheckMs);
        for(size_t i = 0; i < count; i++) {
            if(events[i].socket == server->listener) {
                accept_waiting(server);
            } else {
                serve((Client*)events[i].context, events[i].events);
            }
        }
        sweep(server);
    }
    end_all_sessions(server);
    network_poll_remove(server->poll, server->listener);
    network_deinit_current_thread();
    return 0;
}

} // namespace

CliSocketServer* cli_socket_server_alloc(CliRegistry* registry, CliShellMotd motd, void* motd_context) {
    mivo_check(registry != nullptr);
    CliSocketServer* server = (CliSocketServer*)mivo_calloc(1, sizeof(CliSocketServer));
    new(&server->stopping) std::atomic<bool>(false);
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
    if(server->listener) server->poll = network_poll_alloc();
    network_deinit_current_thread();
    if(!server->listener) {
        MIVO_LOG_E(TAG, "Cannot listen on port %u", device_port);
        return false;
    }
    server->port = network_socket_get_local_port(server->listener);
    server->stopping = false;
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
    network_poll_wake(server->poll);
    // The poll thread ends every session before it returns.
    mivo_thread_join(server->thread);
    mivo_thread_free(server->thread);
    server->thread = nullptr;
    network_socket_close(server->listener);
    server->listener = nullptr;
    network_poll_free(server->poll);
    server->poll = nullptr;
}

void cli_socket_server_free(CliSocketServer* server) {
    mivo_check(server != nullptr && server->thread == nullptr);
    server->stopping.~atomic();
    mivo_free(server);
}
