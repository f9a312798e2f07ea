// The socket's life over loopback: create, bind, listen, accept, connect,
// shutdown, close, adoption of native sockets, inheritance, user data.
// Winsock 2 before <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "kiv_test.h"
#include "loopback.h"
#include "network/socket_internal.h"

namespace {

using kiv_test::Pair;

// Runs real sockets over the loopback interface, with both ends held by the same thread. That
// works because a connect completes once the listener has queued it, before accept is called, and
// because the few bytes sent fit into the system's buffers. Sockets live in a pool, and destroying
// it closes those that it owns. Local and remote addresses may be marked unknown and are filled in
// when somebody asks for them, so several tests look at these marks before and after the question.
class SocketTest : public kiv_test::PoolTest {};

// Sends four bytes there and back, then compares what each end says about the connection.
TEST_F(SocketTest, EchoOverIPv4) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    ASSERT_KIV_OK(kiv_test::send_all(p.client, "ping", 4));
    char buf[16];
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 4, &got));
    // The reply is sent from the bytes the server received, so the final comparison covers both
    // directions.
    ASSERT_KIV_OK(kiv_test::send_all(p.server, buf, 4));
    ASSERT_KIV_OK(kiv_test::recv_all(p.client, buf, 4, &got));
    EXPECT_EQ(std::string(buf, 4), "ping");

    // The accepted socket knows both ends: the client's port is its remote.
    kiv_sockaddr_t *server_remote = nullptr;
    kiv_sockaddr_t *client_local = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&server_remote, KIV_REMOTE, p.server));
    ASSERT_KIV_OK(kiv_socket_addr_get(&client_local, KIV_LOCAL, p.client));
    // The client never bound a port; the system chose one when it connected.
    EXPECT_NE(client_local->port, 0);
    EXPECT_EQ(server_remote->port, client_local->port);
    EXPECT_EQ(server_remote->addr_len, 28);  // the storage size, whatever the family
    EXPECT_TRUE(kiv_sockaddr_equal(server_remote, client_local));
    char *name = nullptr;
    ASSERT_KIV_OK(kiv_getnameinfo(&name, server_remote, NI_NUMERICHOST));
    EXPECT_STREQ(name, "127.0.0.1");
    kiv_sockaddr_t *server_local = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&server_local, KIV_LOCAL, p.server));
    // An accepted connection keeps the listener's port; it does not get one of its own.
    EXPECT_EQ(server_local->port, p.where->port);
    EXPECT_EQ(server_local->pool, pool);
    // The pointer must lead into this record. One copied along from another record would still
    // point at that record's bytes.
    EXPECT_EQ(server_local->ip, static_cast<void *>(server_local->addr.in4.addr));
}

TEST_F(SocketTest, EchoOverIPv6) {
    Pair p;
    const kiv_status_t rv = kiv_test::make_pair(&p, pool, "::1", KIV_INET6);
    // Only these two errors mean that the machine has no IPv6 loopback. Any other failure goes on
    // to the assertion below.
    if (rv == KIV_FROM_OS_ERROR(WSAEAFNOSUPPORT) || rv == KIV_FROM_OS_ERROR(WSAEADDRNOTAVAIL)) {
        GTEST_SKIP() << "no IPv6 loopback on this machine: " << kiv_test::describe(rv);
    }
    ASSERT_KIV_OK(rv);
    ASSERT_KIV_OK(kiv_test::send_all(p.client, "six", 3));
    char buf[3];
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 3, &got));
    // The buffer has no terminator, so the length is given.
    EXPECT_EQ(std::string(buf, 3), "six");
    kiv_sockaddr_t *remote = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&remote, KIV_REMOTE, p.server));
    EXPECT_EQ(remote->family, KIV_INET6);
    char text[64];
    ASSERT_KIV_OK(kiv_sockaddr_ip_getbuf(text, sizeof text, remote));
    EXPECT_STREQ(text, "::1");
}

// Port 0 lets the system choose. The bind only marks the port as unknown, and the first question
// for the local address fetches it and clears the mark.
TEST_F(SocketTest, BindToPortZeroIsReadBack) {
    kiv_sockaddr_t *sa = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 0, pool);
    ASSERT_NE(sa, nullptr);
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&s, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_bind(s, sa));
    EXPECT_EQ(s->local_port_unknown, 1);
    kiv_sockaddr_t *local = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&local, KIV_LOCAL, s));
    EXPECT_EQ(local, sa);  // bind keeps the caller's record
    EXPECT_NE(local->port, 0);
    EXPECT_EQ(s->local_port_unknown, 0);
    kiv_sockaddr_t *other = nullptr;
    // 7 is neither of the two ends that can be asked for, and no record is handed out.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_socket_addr_get(&other, 7, s));
    EXPECT_EQ(other, nullptr);
}

TEST_F(SocketTest, WildcardListenerMarksLocalIpUnknown) {
    kiv_sockaddr_t *any = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&any, nullptr, KIV_INET, 0, 0, pool));
    ASSERT_TRUE(kiv_sockaddr_is_wildcard(any));
    kiv_socket_t *l = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&l, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_bind(l, any));
    ASSERT_KIV_OK(kiv_socket_listen(l, 4));
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&where, KIV_LOCAL, l));
    // Only the port is taken from the listener: the wildcard is an address to listen on, so the
    // client gets a definite target.
    kiv_sockaddr_t *target = kiv_test::numeric_addr("127.0.0.1", KIV_INET, where->port, pool);
    kiv_socket_t *c = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_connect(c, target));
    kiv_socket_t *a = nullptr;
    ASSERT_KIV_OK(kiv_socket_accept(&a, l, pool));
    EXPECT_EQ(a->local_ip_unknown, 1);
    kiv_sockaddr_t *local = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&local, KIV_LOCAL, a));
    char text[16];
    ASSERT_KIV_OK(kiv_sockaddr_ip_getbuf(text, sizeof text, local));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(a->local_ip_unknown, 0);
}

// Each connection is accepted before the next one starts, so 40 rounds fit a listen queue of 16.
TEST_F(SocketTest, ManyConnections) {
    kiv_socket_t *l = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&l, &where, "127.0.0.1", KIV_INET, pool));
    for (int i = 0; i < 40; ++i) {
        kiv_pool_t *conn = nullptr;
        // A child pool for each round keeps its two sockets apart from the listener, which has to
        // survive all the rounds.
        ASSERT_KIV_OK(kiv_pool_create_ex(&conn, pool, nullptr, nullptr));
        kiv_socket_t *c = nullptr;
        kiv_socket_t *a = nullptr;
        ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, conn));
        ASSERT_KIV_OK(kiv_socket_connect(c, where));
        ASSERT_KIV_OK(kiv_socket_accept(&a, l, conn));
        // Neighbouring rounds send different letters, so a byte from the wrong connection would be
        // noticed. The modulo keeps to the alphabet: round 27 sends 'b' again.
        const char byte = static_cast<char>('a' + i % 26);
        ASSERT_KIV_OK(kiv_test::send_all(c, &byte, 1));
        char in = 0;
        kiv_size_t got = 0;
        ASSERT_KIV_OK(kiv_test::recv_all(a, &in, 1, &got));
        EXPECT_EQ(in, byte);
        kiv_pool_destroy(conn);  // closes both ends
    }
}

TEST_F(SocketTest, HalfCloseAndEndOfInput) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    ASSERT_KIV_OK(kiv_test::send_all(p.client, "last", 4));
    // Ends only the client's sending side. Bytes already sent still arrive, and the server sees
    // the end of the stream after them.
    ASSERT_KIV_OK(kiv_socket_shutdown(p.client, KIV_SHUTDOWN_WRITE));
    char buf[8];
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 4, &got));
    // Goes in as the size of the buffer and comes back as the number of bytes received, here none.
    kiv_size_t n = sizeof buf;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(p.server, buf, &n));
    EXPECT_EQ(n, 0u);
    // The other direction still works.
    ASSERT_KIV_OK(kiv_test::send_all(p.server, "back", 4));
    ASSERT_KIV_OK(kiv_test::recv_all(p.client, buf, 4, &got));
    EXPECT_EQ(std::string(buf, 4), "back");
    // 3 names no direction and is refused as a bad argument.
    EXPECT_KIV_STATUS(KIV_BADARG, kiv_socket_shutdown(p.client, 3));
}

// Closing releases the native handle, but the kiv_socket_t stays in its pool. It can still be used
// afterwards, and the calls have to notice that the handle is gone.
TEST_F(SocketTest, CloseTwiceAndConnectClosed) {
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&s, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_close(s));
    // A second close finds nothing left to do and counts as success.
    EXPECT_KIV_OK(kiv_socket_close(s));
    kiv_sockaddr_t *sa = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 9, pool);
    // Nobody needs to listen on the port: the call has to fail on the closed socket itself.
    EXPECT_KIV_STATUS(KIV_ENOTSOCK, kiv_socket_connect(s, sa));
    // Starts at a value other than INVALID_SOCKET, so the check below sees what the call stored.
    kiv_os_sock_t native = 0;
    ASSERT_KIV_OK(kiv_os_sock_get(&native, s));
    EXPECT_EQ(native, INVALID_SOCKET);
}

// Winsock itself reports an error for a second connect on a connected stream socket; here the goal
// is already reached, so it is a success.
TEST_F(SocketTest, ConnectAlreadyConnectedIsSuccess) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    EXPECT_KIV_OK(kiv_socket_connect(p.client, p.where));
}

TEST_F(SocketTest, RefusedConnectIsReported) {
    // A port that was just free: bind, read the port, close.
    kiv_socket_t *probe = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&probe, &where, "127.0.0.1", KIV_INET, pool));
    // Copied before the close; the later target is built from this number alone.
    const kiv_port_t port = where->port;
    ASSERT_KIV_OK(kiv_socket_close(probe));
    kiv_sockaddr_t *target = kiv_test::numeric_addr("127.0.0.1", KIV_INET, port, pool);
    // Once waiting without limit and once for at most two seconds, 2000000 microseconds. Both ways
    // have to report the refusal itself and not, say, a timeout.
    for (const kiv_interval_time_t timeout : {kiv_interval_time_t(-1), kiv_interval_time_t(2000000)}) {
        SCOPED_TRACE(timeout);
        // A new socket for each round, so that the second does not start from one whose connect
        // has failed.
        kiv_socket_t *c = nullptr;
        ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
        ASSERT_KIV_OK(kiv_socket_timeout_set(c, timeout));
        EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAECONNREFUSED), kiv_socket_connect(c, target));
    }
}

// A timeout of 0 makes a socket non-blocking: calls that would wait return a status at once, and
// the test has to do the waiting.
TEST_F(SocketTest, NonBlockingConnectAndAccept) {
    kiv_socket_t *l = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&l, &where, "127.0.0.1", KIV_INET, pool));
    ASSERT_KIV_OK(kiv_socket_timeout_set(l, 0));
    kiv_socket_t *a = nullptr;
    // Nobody has connected yet, so there is nothing to accept.
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAEWOULDBLOCK), kiv_socket_accept(&a, l, pool));

    kiv_socket_t *c = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_timeout_set(c, 0));
    const kiv_status_t rv = kiv_socket_connect(c, where);
    // Over loopback the connect may be finished at once, so success is allowed beside the
    // in-progress status.
    if (rv != KIV_SUCCESS) {
        EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAEINPROGRESS), rv);
    }
    kiv_sockaddr_t *remote = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&remote, KIV_REMOTE, c));
    EXPECT_EQ(remote, where);  // recorded even while the connect is under way

    // Accept within a bounded number of tries; each try that finds nothing
    // is the would-block status.
    kiv_status_t arv = KIV_EGENERAL;
    // 500 tries with pauses of 10 ms give the connection about five seconds. Any status other than
    // would-block, good or bad, ends the loop and is judged after it.
    for (int i = 0; i < 500; ++i) {
        arv = kiv_socket_accept(&a, l, pool);
        if (arv != KIV_FROM_OS_ERROR(WSAEWOULDBLOCK)) {
            break;
        }
        Sleep(10);
    }
    ASSERT_KIV_OK(arv);
    // The accepted socket is non-blocking like the listener, and says so.
    kiv_int32_t on = 0;
    ASSERT_KIV_OK(kiv_socket_opt_get(a, KIV_SO_NONBLOCK, &on));
    EXPECT_EQ(on, 1);
    char buf[4];
    kiv_size_t n = sizeof buf;
    // The client has sent nothing. A blocking socket would hang here for good.
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAEWOULDBLOCK), kiv_socket_recv(a, buf, &n));
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_socket_timeout_get(a, &t));
    // The timeout is still the default of -1 even though the socket does not block, so the timeout
    // alone does not tell the mode; KIV_SO_NONBLOCK does.
    EXPECT_EQ(t, -1);
}

// The counterpart of the case before: a listener with a time limit must not hand on a non-blocking
// mode.
TEST_F(SocketTest, AcceptedSocketIsBlockingWhenTheListenerIsBounded) {
    kiv_socket_t *l = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&l, &where, "127.0.0.1", KIV_INET, pool));
    // The order matters. The listener is first made non-blocking and then given a limit of three
    // seconds, so a mode left behind by the first call would show in the accepted socket.
    ASSERT_KIV_OK(kiv_socket_timeout_set(l, 0));
    ASSERT_KIV_OK(kiv_socket_timeout_set(l, 3000000));
    kiv_socket_t *c = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_connect(c, where));
    kiv_socket_t *a = nullptr;
    ASSERT_KIV_OK(kiv_socket_accept(&a, l, pool));
    // Starts at 1, so the 0 expected below must come from the call.
    kiv_int32_t on = 1;
    ASSERT_KIV_OK(kiv_socket_opt_get(a, KIV_SO_NONBLOCK, &on));
    EXPECT_EQ(on, 0);
    // Blocking for real: data sent a little later is waited for, not
    // refused with would-block.
    ASSERT_KIV_OK(kiv_test::send_all(c, "x", 1));
    char b = 0;
    kiv_size_t n = 1;
    EXPECT_KIV_OK(kiv_socket_recv(a, &b, &n));
    EXPECT_EQ(b, 'x');
}

// With no client at all, the accept has to give up by itself after 200000 microseconds, a fifth of
// a second.
TEST_F(SocketTest, BoundedAcceptTimesOut) {
    kiv_socket_t *l = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&l, &where, "127.0.0.1", KIV_INET, pool));
    ASSERT_KIV_OK(kiv_socket_timeout_set(l, 200000));
    kiv_socket_t *a = nullptr;
    const ULONGLONG start = GetTickCount64();
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAETIMEDOUT), kiv_socket_accept(&a, l, pool));
    const ULONGLONG elapsed = GetTickCount64() - start;
    // The lower bound shows that the call really waited, with 50 ms of slack. The upper one
    // catches a wait in the wrong unit: 200000 ms would be over three minutes.
    EXPECT_GE(elapsed, 150u);  // the tick is coarse
    EXPECT_LT(elapsed, 5000u);
}

// A child process must not receive these handles unless it is asked for. This holds for sockets
// that were created and for those that were accepted.
TEST_F(SocketTest, SocketsAreNotInheritable) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    for (kiv_socket_t *s : {p.listener, p.client, p.server}) {
        // All the low bits start set, so a clear inherit bit must have been stored by the call.
        DWORD flags = 0xffff;
        ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s->os_sock), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
    // Turned on and off again for one socket, reading the flag back from the system each time.
    ASSERT_KIV_OK(kiv_socket_inherit_set(p.server));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(p.server->os_sock), &flags));
    EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_KIV_OK(kiv_socket_inherit_unset(p.server));
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(p.server->os_sock), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST_F(SocketTest, UnspecifiedFamilyAndAccessors) {
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&s, KIV_UNSPEC, KIV_SOCK_DGRAM, KIV_PROTO_UDP, pool));
    // Which family is chosen depends on the machine, so both are accepted, but the two address
    // records have to agree on it.
    EXPECT_TRUE(s->local_addr->family == KIV_INET6 || s->local_addr->family == KIV_INET);
    EXPECT_EQ(s->remote_addr->family, s->local_addr->family);
    int type = 0;
    int protocol = 0;
    ASSERT_KIV_OK(kiv_socket_type_get(s, &type));
    ASSERT_KIV_OK(kiv_socket_protocol_get(s, &protocol));
    EXPECT_EQ(type, KIV_SOCK_DGRAM);
    EXPECT_EQ(protocol, KIV_PROTO_UDP);
    EXPECT_EQ(kiv_socket_pool_get(s), pool);
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_socket_timeout_get(s, &t));
    // -1 is the default of a new socket: wait without limit.
    EXPECT_EQ(t, -1);
    // Never connected, so there is no peer to report.
    EXPECT_EQ(s->remote_unknown, 1);
}

// Setting the same key again replaces what a lookup finds.
TEST_F(SocketTest, UserDataLatestWins) {
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&s, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    int one = 1;
    int two = 2;
    // An array and not a literal, because the test changes it after the call.
    char key[] = "key";
    ASSERT_KIV_OK(kiv_socket_data_set(s, &one, key, nullptr));
    ASSERT_KIV_OK(kiv_socket_data_set(s, &two, "key", nullptr));
    key[0] = 'x';  // the key was copied
    void *data = nullptr;
    ASSERT_KIV_OK(kiv_socket_data_get(&data, "key", s));
    // The stored pointer itself comes back; the integer behind it is not copied.
    EXPECT_EQ(data, &two);
    // data still holds the earlier result, so the null below shows that an unknown key clears it.
    ASSERT_KIV_OK(kiv_socket_data_get(&data, "other", s));
    EXPECT_EQ(data, nullptr);
}

// Wrapping a native socket leaves it with the caller: the end of the pool must not close it.
TEST_F(SocketTest, PutWrapsWithoutOwning) {
    SOCKET native = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(native, INVALID_SOCKET);
    kiv_pool_t *sub = nullptr;
    // A pool of its own, so that the wrapper can be ended while the test goes on.
    ASSERT_KIV_OK(kiv_pool_create_ex(&sub, pool, nullptr, nullptr));
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_os_sock_put(&s, &native, sub));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->local_addr->family, KIV_INET);
    EXPECT_EQ(s->type, KIV_SOCK_STREAM);
    // All three marks are set, since a bare handle brings no addresses with it.
    EXPECT_EQ(s->local_port_unknown + s->local_ip_unknown + s->remote_unknown, 3);
    kiv_os_sock_t back = INVALID_SOCKET;
    ASSERT_KIV_OK(kiv_os_sock_get(&back, s));
    EXPECT_EQ(back, native);
    kiv_pool_destroy(sub);
    // Still open: the caller keeps it.
    int type = 0;
    int len = sizeof type;
    // Any query would do here: it succeeds only while the handle is open.
    EXPECT_EQ(getsockopt(native, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len), 0);
    closesocket(native);
    kiv_socket_t *none = nullptr;
    // There is no socket object yet, and without a pool there is nowhere to create one.
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_sock_put(&none, &native, nullptr));
}

// The opposite of a wrap: here the native socket passes to the pool and is closed with it.
TEST_F(SocketTest, MakeAdoptsAndOwns) {
    SOCKET native = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(native, INVALID_SOCKET);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(native, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    int len = sizeof local;
    // The bind used port 0. This replaces it in local with the port that was chosen, so the
    // description below carries a real address.
    ASSERT_EQ(getsockname(native, reinterpret_cast<sockaddr *>(&local), &len), 0);
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_ex(&sub, pool, nullptr, nullptr));
    // The null in third place means that no remote address is known, which the remote_unknown
    // check below confirms.
    kiv_os_sock_info_t info{&native,    reinterpret_cast<sockaddr *>(&local), nullptr, KIV_INET, SOCK_DGRAM,
                            IPPROTO_UDP};
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_os_sock_make(&s, &info, sub));
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&sa, KIV_LOCAL, s));
    // sin_port is in network order and sa->port in host order, hence the conversion.
    EXPECT_EQ(sa->port, ntohs(local.sin_port));
    EXPECT_EQ(s->remote_unknown, 1);
    kiv_pool_destroy(sub);
    int type = 0;
    // len was last used for the size of an address and has to be set again for an int.
    len = sizeof type;
    // The query that succeeds on an open handle now fails, because destroying the pool closed it.
    EXPECT_EQ(getsockopt(native, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len), SOCKET_ERROR);
}

// The wrap is given a handle and no family, so the IPv6 address has to be recognised when the
// local address is read back from the system.
TEST_F(SocketTest, PutOfAnIPv6SocketReadsTheRightFamilyBack) {
    SOCKET native = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (native == INVALID_SOCKET) {
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // The last of the 16 bytes set to one, the rest zero, is ::1. The port stays 0 and is chosen
    // by the bind.
    local.sin6_addr.s6_addr[15] = 1;
    if (bind(native, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        // The skip leaves the function at once, so the handle has to be closed before it.
        closesocket(native);
        GTEST_SKIP() << "no ::1 here";
    }
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_os_sock_put(&s, &native, pool));
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&sa, KIV_LOCAL, s));
    EXPECT_EQ(sa->family, KIV_INET6);
    char text[64];
    ASSERT_KIV_OK(kiv_sockaddr_ip_getbuf(text, sizeof text, sa));
    EXPECT_STREQ(text, "::1");
    // The wrapper does not own the handle, so the test closes it.
    closesocket(native);
}

}  // namespace

namespace {

// A wrapped listener is taken as IPv4 until its address is read back; the
// connections it accepts must still carry the address the system gave.
TEST_F(SocketTest, AcceptOnAWrappedIPv6ListenerKnowsThePeer) {
    SOCKET native = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (native == INVALID_SOCKET) {
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr.s6_addr[15] = 1;
    if (bind(native, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        closesocket(native);
        GTEST_SKIP() << "no ::1 here";
    }
    ASSERT_EQ(listen(native, 4), 0);
    int len = sizeof local;
    ASSERT_EQ(getsockname(native, reinterpret_cast<sockaddr *>(&local), &len), 0);
    kiv_socket_t *l = nullptr;
    ASSERT_KIV_OK(kiv_os_sock_put(&l, &native, pool));

    kiv_sockaddr_t *target = kiv_test::numeric_addr("::1", KIV_INET6, ntohs(local.sin6_port), pool);
    ASSERT_NE(target, nullptr);
    kiv_socket_t *c = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET6, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_connect(c, target));
    kiv_sockaddr_t *client_addr = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&client_addr, KIV_LOCAL, c));

    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_accept(&s, l, pool));
    kiv_sockaddr_t *remote = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&remote, KIV_REMOTE, s));
    EXPECT_EQ(remote->family, KIV_INET6);
    EXPECT_EQ(remote->port, client_addr->port);
    char text[64];
    ASSERT_KIV_OK(kiv_sockaddr_ip_getbuf(text, sizeof text, remote));
    EXPECT_STREQ(text, "::1");
    EXPECT_TRUE(kiv_sockaddr_equal(remote, client_addr));
    kiv_sockaddr_t *here = nullptr;
    ASSERT_KIV_OK(kiv_socket_addr_get(&here, KIV_LOCAL, s));
    EXPECT_EQ(here->family, KIV_INET6);
    EXPECT_EQ(here->port, ntohs(local.sin6_port));
    closesocket(native);
}

// The sendfile event is the library's own: a close whose closesocket fails
// (here the socket was closed behind the library's back) still closes it,
// since the cleanup runs only once.
TEST_F(SocketTest, FailedCloseStillClosesTheSendfileEvent) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    const std::string name = std::string(dir) + "kiv-close-" + std::to_string(GetCurrentProcessId()) + ".bin";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "bytes", 5, &written, nullptr));
    CloseHandle(h);
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, name.c_str(), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED,
                                KIV_FPROT_OS_DEFAULT, pool));
    kiv_off_t offset = 0;
    kiv_size_t len = 5;
    ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, 0));
    char buf[5];
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 5, &got));
    ASSERT_KIV_OK(kiv_file_close(f));
    DeleteFileA(name.c_str());
    if (p.client->overlapped == nullptr) {
        GTEST_SKIP() << "this sendfile keeps no event on the socket";
    }
    const HANDLE event = p.client->overlapped->hEvent;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(event, &flags));

    ASSERT_EQ(closesocket(p.client->os_sock), 0);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAENOTSOCK), kiv_socket_close(p.client));
    EXPECT_FALSE(GetHandleInformation(event, &flags)) << "the sendfile event was closed";
    // The value is stale now; nothing may close it again.
    p.client->os_sock = INVALID_SOCKET;
}

// A closed socket holds INVALID_SOCKET, which as a handle is the current
// process's pseudo-handle: no call may hand it on. Each call that acts on
// the socket says it has none, either the library's own KIV_ENOTSOCK or
// Winsock's WSAENOTSOCK (kiv_socket_opt_get only reads the record, which
// still tells a disconnected socket from one that is not).
TEST_F(SocketTest, EveryCallRefusesAClosedSocket) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    kiv_socket_t *s = p.client;
    ASSERT_KIV_OK(kiv_socket_close(s));
    kiv_sockaddr_t *sa = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 0, pool);
    char buf[8] = "abc";
    kiv_iovec_t vec = {buf, 3};
    int flag = 0;
    kiv_sockaddr_t *got = nullptr;
    kiv_socket_t *accepted = nullptr;
    struct Call {
        const char *name;
        std::function<kiv_status_t()> call;
    };
    const Call calls[] = {
        {"bind", [&] { return kiv_socket_bind(s, sa); }},
        {"listen", [&] { return kiv_socket_listen(s, 1); }},
        {"accept", [&] { return kiv_socket_accept(&accepted, s, pool); }},
        {"connect", [&] { return kiv_socket_connect(s, p.where); }},
        {"shutdown", [&] { return kiv_socket_shutdown(s, KIV_SHUTDOWN_READWRITE); }},
        {"send",
         [&] {
             kiv_size_t n = 3;
             return kiv_socket_send(s, buf, &n);
         }},
        {"sendv",
         [&] {
             kiv_size_t n = 0;
             return kiv_socket_sendv(s, &vec, 1, &n);
         }},
        {"sendto",
         [&] {
             kiv_size_t n = 3;
             return kiv_socket_sendto(s, p.where, 0, buf, &n);
         }},
        {"recv",
         [&] {
             kiv_size_t n = sizeof buf;
             return kiv_socket_recv(s, buf, &n);
         }},
        {"recvfrom",
         [&] {
             kiv_size_t n = sizeof buf;
             return kiv_socket_recvfrom(sa, s, 0, buf, &n);
         }},
        {"opt_set nonblock", [&] { return kiv_socket_opt_set(s, KIV_SO_NONBLOCK, 1); }},
        {"opt_set keepalive", [&] { return kiv_socket_opt_set(s, KIV_SO_KEEPALIVE, 1); }},
        {"timeout_set", [&] { return kiv_socket_timeout_set(s, 1000000); }},
        {"atmark", [&] { return kiv_socket_atmark(s, &flag); }},
        {"atreadeof", [&] { return kiv_socket_atreadeof(s, &flag); }},
        {"inherit_set", [&] { return kiv_socket_inherit_set(s); }},
        {"inherit_unset", [&] { return kiv_socket_inherit_unset(s); }},
        {"addr_get",
         [&] {
             s->local_port_unknown = 1;
             return kiv_socket_addr_get(&got, KIV_LOCAL, s);
         }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        const kiv_status_t rv = c.call();
        EXPECT_TRUE(rv == KIV_ENOTSOCK || rv == KIV_FROM_OS_ERROR(WSAENOTSOCK)) << kiv_test::describe(rv);
    }
}

}  // namespace
