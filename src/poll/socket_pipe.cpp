// The loopback socket pair that pollsets wait on to be woken: two connected
// TCP sockets on 127.0.0.1 posing as the two ends of a pipe. Only the
// writer's own connection, proven by its address and a random token, is
// taken as the reader.
#include "files/file_internal.h"
// After the Windows umbrella header, which it needs.
#include <ntsecapi.h>

#include <cstring>

#include "internal/error.h"
#include "internal/handle.h"
#include "memory/cleanup.h"
#include "network/socket_internal.h"
#include "poll/poll_internal.h"

namespace {

kiv_status_t socket_pipe_cleanup(void *theend) {
    auto *end = static_cast<kiv_file_t *>(theend);
    const auto sock = reinterpret_cast<SOCKET>(end->handle);
    if (sock != INVALID_SOCKET) {
        shutdown(sock, SD_BOTH);
        if (closesocket(sock) == SOCKET_ERROR) {
            return kiv::net_failure();
        }
        end->handle = INVALID_HANDLE_VALUE;
    }
    return KIV_SUCCESS;
}

// The connection token of a socket pair: random, so that a stranger who
// connects to the listener first cannot pass for the writer.
constexpr int kTokenSize = 16;

// Accepts on a listener that has a connection pending and checks that it
// is the writer's: its peer address must be the writer's own local address
// and it must send the token. Success with *accepted set, KIV_EAGAIN for a
// stranger (dropped), or an error.
kiv_status_t accept_writer(SOCKET listener, const sockaddr_in &writer_addr, const unsigned char *token,
                           kiv::UniqueSocket *accepted) noexcept {
    sockaddr_in peer{};
    int peer_len = sizeof(peer);
    kiv::UniqueSocket sock(accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len));
    if (!sock) {
        const int err = WSAGetLastError();
        // The pending connection went away before it was taken.
        return err == WSAEWOULDBLOCK || err == WSAECONNRESET ? KIV_EAGAIN : kiv::failure_from(err);
    }
    kiv_status_t rv = kiv::sock_noinherit(sock.get());
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (peer_len != sizeof(peer) || peer.sin_family != AF_INET ||
        peer.sin_addr.s_addr != writer_addr.sin_addr.s_addr || peer.sin_port != writer_addr.sin_port) {
        return KIV_EAGAIN;
    }
    // The token is waited for a little at a time, within about a second:
    // a receive that waited could be held up for ever.
    if ((rv = kiv::sononblock(sock.get())) != KIV_SUCCESS) {
        return rv;
    }
    unsigned char got[kTokenSize];
    int have = 0;
    for (int tries = 0; have < kTokenSize && tries < 1000; ++tries) {
        if (tries > 0) {
            Sleep(1);
        }
        const int n = recv(sock.get(), reinterpret_cast<char *>(got) + have, kTokenSize - have, 0);
        if (n == SOCKET_ERROR) {
            const int err = WSAGetLastError();
            if (err != WSAEWOULDBLOCK) {
                return KIV_EAGAIN;  // this connection failed; the writer's may still come
            }
            continue;
        }
        if (n == 0) {
            return KIV_EAGAIN;
        }
        have += n;
    }
    if (have != kTokenSize || std::memcmp(got, token, kTokenSize) != 0) {
        return KIV_EAGAIN;
    }
    *accepted = std::move(sock);
    return KIV_SUCCESS;
}

// Connects a pair of loopback TCP sockets: *reader is the accepted end,
// *writer the connecting end, both not inheritable and neither waiting in
// a receive or send: the reader is only ever drained of what has arrived,
// and a wake-up must never block the thread that sends it. The writer sends
// without delay, so that a wake-up is not held back for the acknowledgement
// of the one before.
kiv_status_t create_socket_pipe(SOCKET *reader, SOCKET *writer) noexcept {
    kiv::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener) {
        return kiv::net_failure();
    }
    kiv_status_t rv = kiv::sock_noinherit(listener.get());
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // Nobody may bind the same port with address reuse and take the
    // writer's connection. Without the option that could happen, so a
    // listener the system refuses it to is not used.
    BOOL exclusive = TRUE;
    if (setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char *>(&exclusive), sizeof(exclusive)) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    sockaddr_in listen_addr{};
    listen_addr.sin_family = AF_INET;
    listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listen_addr.sin_port = 0;
    int len = sizeof(listen_addr);
    if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&listen_addr), sizeof(listen_addr)) ==
            SOCKET_ERROR ||
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&listen_addr), &len) == SOCKET_ERROR ||
        listen(listener.get(), 1) == SOCKET_ERROR) {
        return kiv::net_failure();
    }

    kiv::UniqueSocket out(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!out) {
        return kiv::net_failure();
    }
    if ((rv = kiv::sock_noinherit(out.get())) != KIV_SUCCESS) {
        return rv;
    }
    sockaddr_in writer_addr{};
    len = sizeof(writer_addr);
    if (connect(out.get(), reinterpret_cast<const sockaddr *>(&listen_addr), sizeof(listen_addr)) ==
            SOCKET_ERROR ||
        getsockname(out.get(), reinterpret_cast<sockaddr *>(&writer_addr), &len) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    unsigned char token[kTokenSize];
    if (!RtlGenRandom(token, sizeof(token))) {
        return kiv::os_failure();
    }
    const int sent = send(out.get(), reinterpret_cast<const char *>(token), kTokenSize, 0);
    if (sent != kTokenSize) {
        return sent == SOCKET_ERROR ? kiv::net_failure() : KIV_EINVAL;
    }
    if ((rv = kiv::sononblock(listener.get())) != KIV_SUCCESS) {
        return rv;
    }

    // The writer's connection is already in the backlog: normally the
    // first accept is it. Strangers are dropped, a bounded number of times.
    kiv::UniqueSocket in;
    for (int attempt = 0; attempt < 10 && !in; ++attempt) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener.get(), &readable);
        timeval tv{1, 0};
        const int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) {
            rv = kiv::net_failure();
            Sleep(100);
            continue;
        }
        if (ready == 0) {
            rv = KIV_TIMEUP;
            continue;
        }
        rv = accept_writer(listener.get(), writer_addr, token, &in);
        if (rv != KIV_SUCCESS && rv != KIV_EAGAIN) {
            return rv;
        }
    }
    if (!in) {
        return rv == KIV_SUCCESS || rv == KIV_EAGAIN ? KIV_TIMEUP : rv;
    }
    BOOL nodelay = TRUE;
    if ((rv = kiv::sononblock(in.get())) != KIV_SUCCESS || (rv = kiv::sononblock(out.get())) != KIV_SUCCESS) {
        return rv;
    }
    if (setsockopt(out.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&nodelay),
                   sizeof(nodelay)) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    *reader = in.release();
    *writer = out.release();
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t kiv_file_socket_pipe_create(kiv_file_t **in, kiv_file_t **out, kiv_pool_t *pool) noexcept {
    SOCKET reader = INVALID_SOCKET;
    SOCKET writer = INVALID_SOCKET;
    kiv_status_t rv = create_socket_pipe(&reader, &writer);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    UniqueSocket r(reader);
    UniqueSocket w(writer);
    kiv_file_t *rd = kiv::pipe_end_alloc(pool);
    kiv_file_t *wr = kiv::pipe_end_alloc(pool);
    if (rd == nullptr || wr == nullptr) {
        return KIV_ENOMEM;
    }
    // Registered while the wrappers still hold both sockets: a failure
    // closes them here.
    rv = cleanup_register_both(pool, rd, wr, socket_pipe_cleanup, kiv_pool_cleanup_null);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    rd->handle = reinterpret_cast<HANDLE>(r.release());
    wr->handle = reinterpret_cast<HANDLE>(w.release());
    *in = rd;
    *out = wr;
    return KIV_SUCCESS;
}

kiv_status_t kiv_file_socket_pipe_close(kiv_file_t *file) noexcept {
    if (!file->is_pipe) {
        return kiv_file_close(file);
    }
    const kiv_status_t rv = socket_pipe_cleanup(file);
    if (rv == KIV_SUCCESS) {
        kiv_pool_cleanup_kill(file->pool, file, socket_pipe_cleanup);
        if (file->mutex != nullptr) {
            kiv_thread_mutex_destroy(file->mutex);
            file->mutex = nullptr;
        }
    }
    return rv;
}

kiv_status_t socket_pipe_wake(kiv_file_t *out) noexcept {
    const char one = 1;
    if (send(reinterpret_cast<SOCKET>(out->handle), &one, 1, 0) == SOCKET_ERROR) {
        // A full send buffer holds wake-ups nobody has read yet: the poll
        // they are for will return anyway.
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            return KIV_SUCCESS;
        }
        return net_failure();
    }
    return KIV_SUCCESS;
}

void socket_pipe_drain(kiv_file_t *in) noexcept {
    const auto sock = reinterpret_cast<SOCKET>(in->handle);
    char buf[512];
    // The reader does not wait: each receive takes what has arrived, and a
    // short one means there is no more. The bound keeps a waker that never
    // stops from holding the poll here.
    for (int round = 0; round < 64; ++round) {
        if (recv(sock, buf, sizeof(buf), 0) < static_cast<int>(sizeof(buf))) {
            return;
        }
    }
}

}  // namespace kiv
