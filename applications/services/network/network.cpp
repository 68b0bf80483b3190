/*
 * Brings the socket stack up and answers which interfaces exist and what they are called. Start-up
 * blocks on a semaphore, starting at zero, until the stack's ready callback releases it, so the
 * record is created only after the stack is up. Interface lookups stop fatally on an index at or
 * past NetworkNetifCount.
 */
#include "network/network.h"

#include "mivo/core/core.h"
#include "mivo_hal/mivo_hal_socket.h"

namespace {
// Indexed by NetworkNetif, so the order must follow that enum.
const char* const kNetifNames[NetworkNetifCount] = {"WL", "EX"};

void stack_ready(void* context) {
    mivo_semaphore_release((MivoSemaphore*)context);
}
} // namespace

void network_on_system_start(void) {
    MivoSemaphore* ready = mivo_semaphore_alloc(1, 0);
    network_socket_stack_start(stack_ready, ready);
    mivo_check(mivo_semaphore_acquire(ready, MivoWaitForever) == MivoStatusOk);
    mivo_semaphore_free(ready);
    mivo_record_create(NETWORK_RECORD, nullptr);
}

const char* network_netif_name(NetworkNetif netif) {
    mivo_check(netif < NetworkNetifCount);
    return kNetifNames[netif];
}

bool network_find_netif(NetworkNetif netif) {
    mivo_check(netif < NetworkNetifCount);
    return network_socket_netif_is_up(netif);
}

void network_init_current_thread(void) {
    network_socket_thread_register();
}

void network_deinit_current_thread(void) {
    network_socket_thread_unregister();
}
