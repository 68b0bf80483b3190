// WebSocket server side of the networking kit, over Debian's wslay: the upgrade
// from an HTTP request, masked client frames, fragments joined into messages, ping,
// pong and close, and a cap on message size. Runs on the manager's thread.
#pragma once

#include "net_kit/net_http.h"

#ifdef __cplusplus
extern "C" {
#endif

// A message longer than this closes the connection with status 1009.
#define NET_WS_MAX_MESSAGE (64U * 1024U)

typedef enum {
    NetWsText = 0x1,
    NetWsBinary = 0x2,
    NetWsClose = 0x8,
    NetWsPing = 0x9,
    NetWsPong = 0xA,
} NetWsOpcode;

typedef struct {
    NetWsOpcode opcode;
    NetStr data;
    uint16_t close_status; // for NetWsClose; 0 when the peer sent none
} NetWsMessage;

// From NetEventHttpHead or NetEventHttpMsg of a request with "Sec-WebSocket-Key":
// answers 101 and turns the connection into a WebSocket; `fn` then sees
// NetEventWsOpen, NetEventWsMsg for data and NetEventWsCtl for ping, pong and close
// (pongs and the closing handshake are answered by the kit). False, with a 400
// queued, when the request is no valid upgrade.
bool net_ws_upgrade(NetConn* conn, const NetHttpMessage* message);
// Queues a whole message; false when the connection cannot take it.
bool net_ws_send(NetConn* conn, NetWsOpcode opcode, const void* data, size_t len);
// Starts the closing handshake.
void net_ws_close(NetConn* conn, uint16_t status);

#ifdef __cplusplus
}
#endif
