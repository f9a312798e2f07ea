// The socket object record and the steps its operations share. Other
// subsystems that make sockets of their own (the loopback socket pair of
// the pipes) use the same steps, so that every socket the library holds is
// made the same way: not inheritable (sock_noinherit), closed by its pool
// (socket_cleanup).
#pragma once

#include <cstddef>

#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_network.h"
#include "kiv_win32.h"
#include "network/iovec.h"

struct kiv_sock_userdata_t {
    kiv_sock_userdata_t *next;
    const char *key;
    void *data;
};

struct kiv_socket_t {
    kiv_pool_t *pool;
    kiv_os_sock_t os_sock;  // INVALID_SOCKET once closed or disconnected
    kiv_int32_t type;
    kiv_int32_t protocol;
    kiv_sockaddr_t *local_addr;   // never null
    kiv_sockaddr_t *remote_addr;  // never null
    kiv_int32_t timeout_ms;       // the receive and send time-out last handed to Winsock
    kiv_interval_time_t timeout;  // < 0 blocking, 0 non-blocking, > 0 bounded (microseconds)
    kiv_int32_t disconnected;
    kiv_int32_t local_port_unknown;
    kiv_int32_t local_ip_unknown;
    kiv_int32_t remote_unknown;
    kiv_int32_t options;     // KIV_SO_* bits as set; KIV_SO_NONBLOCK is always the real mode
    OVERLAPPED *overlapped;  // made by the first sendfile, in a larger record (sendfile_internal.h)
    kiv_sock_userdata_t *userdata;
};

// What the 32-bit build promises: the record is laid out as documented.
KIV_LAYOUT32(offsetof(kiv_socket_t, os_sock) == 4);
KIV_LAYOUT32(offsetof(kiv_socket_t, local_addr) == 16);
KIV_LAYOUT32(offsetof(kiv_socket_t, timeout_ms) == 24);
KIV_LAYOUT32(offsetof(kiv_socket_t, timeout) == 32);
KIV_LAYOUT32(offsetof(kiv_socket_t, options) == 56);
KIV_LAYOUT32(offsetof(kiv_socket_t, userdata) == 64);
KIV_LAYOUT32(sizeof(kiv_socket_t) == 72);

namespace kiv {

// A zero-filled record in pool with fresh address records and the remote
// address marked unknown. Null when the pool is out of memory.
kiv_socket_t *alloc_socket(kiv_pool_t *pool) noexcept;

// Gives a zeroed record its pool, fresh address records, the remote address
// marked unknown and the timeout -1. False when the pool is out of memory.
bool init_socket(kiv_socket_t *sock, kiv_pool_t *pool) noexcept;

// Stores type and protocol and the family of both address records.
void set_socket_vars(kiv_socket_t *sock, int family, int type, int protocol) noexcept;

// The pool cleanup of every socket the library owns: closes the socket and
// releases the sendfile state (that also when closing fails).
kiv_status_t socket_cleanup(void *sock);

// Makes a native socket not inherited by child processes.
kiv_status_t sock_noinherit(SOCKET s) noexcept;

// Blocking and non-blocking mode switches (FIONBIO), without touching the
// recorded options.
kiv_status_t soblock(SOCKET s) noexcept;
kiv_status_t sononblock(SOCKET s) noexcept;

// The Winsock time-out in milliseconds for a positive timeout in
// microseconds: at least 1 (0 would mean no limit), at most what the 32-bit
// field holds.
DWORD timeout_to_ms(kiv_interval_time_t t) noexcept;

// Refreshes the socket's local or remote record from getsockname or
// getpeername.
kiv_status_t get_local_addr(kiv_socket_t *sock) noexcept;
kiv_status_t get_remote_addr(kiv_socket_t *sock) noexcept;

// Copies a native address of len bytes into a record, bounded by the
// record's storage, and derives its fields from the native family and port.
void sockaddr_from_native(kiv_sockaddr_t *sa, const void *native, int len) noexcept;

}  // namespace kiv
