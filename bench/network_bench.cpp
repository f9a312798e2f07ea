// Sockets against raw Winsock in the same run: 1-byte ping-pong, bulk
// throughput, connect+accept+close, sendfile against the fastest raw file
// loop, and the address texts against the system's inet_ntop/inet_pton.
// Everything runs over 127.0.0.1; the far end of every connection is the
// same raw Winsock code for both sides, so only the near end differs.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kiv.h"

namespace {

// Listens on loopback with port 0, so the system picks a free port, and getsockname then stores
// the chosen address in `where` for clients to connect to. The caller owns the returned socket and
// closes it.
SOCKET raw_listener(sockaddr_in *where) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 64);
    int len = sizeof *where;
    getsockname(l, reinterpret_cast<sockaddr *>(where), &len);
    return l;
}

// Turns off Nagle's algorithm, which could otherwise hold back a small send until earlier data is
// acknowledged and so put waiting time into the measurement.
void nodelay(SOCKET s) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

// The far end: echoes single bytes, or drains and counts, until EOF.
struct FarEnd {
    // Must be set to the accepted socket before echo or drain starts the thread, which reads it
    // without any lock.
    SOCKET s = INVALID_SOCKET;
    // Only ever grows: it is not reset between repetitions, so a caller has to wait for a running
    // total and not for the size of one transfer.
    std::atomic<unsigned long long> received{0};
    std::thread thread;

    // The thread ends when recv returns 0 after the near end shuts down sending, or on an error.
    // It captures `this`, so the object has to stay in place until stop has joined the thread.
    void echo() {
        thread = std::thread([this] {
            char b;
            while (recv(s, &b, 1, 0) == 1) {
                send(s, &b, 1, 0);
            }
        });
    }
    // Reads as fast as it can into a large private buffer and publishes only the byte count, which
    // wait_for polls from the timing thread.
    void drain() {
        thread = std::thread([this] {
            std::vector<char> buf(256 * 1024);
            int n;
            while ((n = recv(s, buf.data(), static_cast<int>(buf.size()), 0)) > 0) {
                received.fetch_add(static_cast<unsigned long long>(n), std::memory_order_release);
            }
        });
    }
    // Waits until the far end has total bytes; a transfer that stalls for
    // a minute ends the program rather than hanging it.
    void wait_for(unsigned long long total) {
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (received.load(std::memory_order_acquire) < total) {
            if (GetTickCount64() > deadline) {
                std::fprintf(stderr, "network_bench: the far end got %llu of %llu bytes in a minute\n",
                             received.load(), total);
                ExitProcess(3);
            }
            // Gives up the rest of the time slice without sleeping for a fixed time, since a sleep
            // of even a millisecond would show in the measured times.
            Sleep(0);
        }
    }
    // The near end must have shut down its sending side first: that is what makes recv return 0
    // and the thread finish. Without it the join would wait forever. The socket is closed after
    // the join, so the thread never uses a closed handle.
    void stop() {
        thread.join();
        closesocket(s);
    }
};

// A kiv client and a raw client, each connected to its own raw far end.
struct Pairs {
    kiv_socket_t *kiv_client = nullptr;
    SOCKET raw_client = INVALID_SOCKET;
    FarEnd kiv_far, raw_far;

    // One thread can connect first and accept afterwards, because the system completes the
    // handshake for a listening socket and queues the connection. Connecting and accepting one
    // client at a time makes sure each far end gets the right client. The listener can then be
    // closed, as accepted sockets do not depend on it.
    explicit Pairs(kiv_pool_t *pool) {
        sockaddr_in where{};
        SOCKET l = raw_listener(&where);
        kiv_sockaddr_t *sa = nullptr;
        kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, ntohs(where.sin_port), 0, pool);
        kiv_socket_create(&kiv_client, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
        kiv_socket_connect(kiv_client, sa);
        kiv_far.s = accept(l, nullptr, nullptr);
        raw_client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(raw_client, reinterpret_cast<sockaddr *>(&where), sizeof where);
        raw_far.s = accept(l, nullptr, nullptr);
        closesocket(l);
    }
    // Both clients stop sending first, so that both far-end threads see the end and can be joined;
    // only then are the clients closed.
    void stop() {
        kiv_socket_shutdown(kiv_client, KIV_SHUTDOWN_WRITE);
        shutdown(raw_client, SD_SEND);
        kiv_far.stop();
        raw_far.stop();
        kiv_socket_close(kiv_client);
        closesocket(raw_client);
    }
};

// Writes a file of `size` bytes and returns its name; the caller deletes it. CREATE_ALWAYS
// replaces a leftover of the same name. The content is built in memory and written in one call,
// which suits the sizes used here, 10 MiB at most.
std::string scratch_file(std::size_t size, const char *what) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    const std::string name =
        std::string(dir) + "kiv-netbench-" + std::to_string(GetCurrentProcessId()) + "-" + what;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::string block(size, 'f');
    DWORD n = 0;
    WriteFile(h, block.data(), static_cast<DWORD>(size), &n, nullptr);
    CloseHandle(h);
    return name;
}

// One client connection with a raw far end that drains it.
struct RawConn {
    SOCKET client = INVALID_SOCKET;
    FarEnd drain;
    // Bytes sent over the whole life of the connection, to match the far end's counter, which is
    // never reset.
    unsigned long long total = 0;

    // Connects, accepts and starts the draining thread, so the connection is ready for sending
    // once constructed. The accepted socket is stored before the thread starts.
    RawConn() {
        sockaddr_in where{};
        SOCKET l = raw_listener(&where);
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(client, reinterpret_cast<sockaddr *>(&where), sizeof where);
        drain.s = accept(l, nullptr, nullptr);
        closesocket(l);
        nodelay(client);
        drain.drain();
    }
    // Takes the bytes of one repetition and waits for the running total. Two repetitions of 400
    // calls with 65,536 bytes wait for 26,214,400 and then 52,428,800.
    void wait(unsigned long long sent) {
        total += sent;
        drain.wait_for(total);
    }
    void stop() {
        shutdown(client, SD_SEND);
        drain.stop();
        closesocket(client);
    }
};

// The counterpart of RawConn with a kiv socket as the near end. Its far end is the same raw
// draining thread, and wait and stop follow the same rules.
struct KivConn {
    kiv_socket_t *client = nullptr;
    FarEnd drain;
    unsigned long long total = 0;

    explicit KivConn(kiv_pool_t *pool) {
        sockaddr_in where{};
        SOCKET l = raw_listener(&where);
        kiv_sockaddr_t *sa = nullptr;
        kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, ntohs(where.sin_port), 0, pool);
        kiv_socket_create(&client, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
        kiv_socket_connect(client, sa);
        drain.s = accept(l, nullptr, nullptr);
        closesocket(l);
        // Matches the nodelay call in RawConn, so that neither near end is held back by Nagle's
        // algorithm.
        kiv_socket_opt_set(client, KIV_TCP_NODELAY, 1);
        drain.drain();
    }
    void wait(unsigned long long sent) {
        total += sent;
        drain.wait_for(total);
    }
    void stop() {
        kiv_socket_shutdown(client, KIV_SHUTDOWN_WRITE);
        drain.stop();
        kiv_socket_close(client);
    }
};

// The plain way to send a file: ReadFile in pieces of the given size from
// the start, each piece sent whole. Returns the bytes sent.
unsigned long long read_and_send(SOCKET s, HANDLE h, std::vector<char> &buf, std::size_t piece,
                                 std::size_t size) {
    // The same handle is reused call after call and stands at the end of the file after the last
    // one, so each call rewinds it.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    unsigned long long sent = 0;
    std::size_t left = size;
    while (left > 0) {
        // The last piece is cut to what is left: a 4096-byte file takes one read of 4096 whatever
        // the piece, and 10 MiB in 64 KiB pieces takes 160 reads. `buf` must hold at least `piece`
        // bytes.
        const DWORD want = static_cast<DWORD>(left < piece ? left : piece);
        DWORD got = 0;
        // On a failed or empty read the count so far is returned. The caller waits only for that
        // count, so a short transfer does not leave it waiting for bytes that were never sent.
        if (!ReadFile(h, buf.data(), want, &got, nullptr) || got == 0) {
            return sent;
        }
        const char *at = buf.data();
        int rest = static_cast<int>(got);
        // send may accept fewer bytes than asked, so the rest of the piece is offered again until
        // it is all taken.
        while (rest > 0) {
            const int n = send(s, at, rest, 0);
            if (n <= 0) {
                return sent;
            }
            at += n;
            rest -= n;
            sent += static_cast<unsigned long long>(n);
        }
        left -= got;
    }
    return sent;
}

// kiv_socket_sendfile of one file, calls after calls on one connection,
// against the fastest of the raw loops a careful Winsock user would write
// for it (ReadFile + send in 64 KiB or 256 KiB pieces, or TransmitFile on
// a plain handle, waiting in the call); the rows name the one that won.
// TransmitFile keeps what it sends until its socket closes here, so it runs
// first, alone, on a connection of its own that is closed before the
// others run, with no more calls than keep that under 256 MB.
void sendfile_rows(std::vector<bench::Row> &rows, kiv_pool_t *pool) {
    struct Size {
        std::size_t bytes;
        const char *label;
        long calls;
    };
    // The larger the file, the fewer the calls, which keeps one repetition between about 8 MB
    // (2000 of 4 KB) and 63 MB (6 of 10 MB).
    const Size sizes[] = {
        {4096, "4 KB", 2000}, {65536, "64 KB", 400}, {1 << 20, "1 MB", 48}, {10 << 20, "10 MB", 6}};
    const int reps = bench::tiny ? 1 : 9;
    // One buffer for both raw loops, sized for the larger piece. Sharing it works because the
    // sides run one after another.
    std::vector<char> buf(256 * 1024);
    for (const Size &z : sizes) {
        const long calls = bench::tiny ? 2 : z.calls;
        // Each call keeps its bytes and some 68 KB besides.
        const unsigned long long per_call = z.bytes + 70000;
        // `reps + 1` counts the warm-up run. For 4096 bytes, 268,435,456 / (10 * 74,096) gives 362
        // calls; for 64 KB 198, for 1 MB 23 and for 10 MB 2.
        const unsigned long long kept =
            (256ULL << 20) / (static_cast<unsigned long long>(reps + 1) * per_call);
        // The clamp keeps at least one call, so the time per operation never divides by zero, and
        // no more calls than the other sides make.
        const long tf_calls =
            bench::tiny ? 2 : static_cast<long>(std::clamp<unsigned long long>(kept, 1, calls));
        const std::string name = scratch_file(z.bytes, z.label);
        kiv_file_t *plain = nullptr;
        kiv_file_t *overlapped = nullptr;
        // The same file is opened twice by kiv, with and without KIV_FOPEN_SENDFILE_ENABLED, so
        // that each way of opening gets a row of its own.
        kiv_file_open(&plain, name.c_str(), KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool);
        kiv_file_open(&overlapped, name.c_str(), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED,
                      KIV_FPROT_OS_DEFAULT, pool);
        // The raw side's own handle, used by both the loops and TransmitFile. They share its file
        // position, which is why each of them rewinds it before sending.
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        // Each kiv variant has its own connection. The two raw loops share `copy`, and
        // TransmitFile has `tf` to itself so that it can be closed early.
        KivConn k(pool), ko(pool);
        RawConn copy, tf;
        auto kiv_side = [&](KivConn &c, kiv_file_t *f) {
            // `f` is captured by value because the parameter is gone once kiv_side returns.
            // Everything else is captured by reference and belongs to this pass of the outer loop,
            // so the returned function must not outlive it.
            return [&, f] {
                return bench::time_once(
                    [&] {
                        unsigned long long sent = 0;
                        for (long i = 0; i < calls; ++i) {
                            // Offset and length are passed by address, so both are set anew for
                            // each call; `len` is read back afterwards and added to the total.
                            kiv_off_t off = 0;
                            kiv_size_t len = static_cast<kiv_size_t>(z.bytes);
                            kiv_socket_sendfile(c.client, f, nullptr, &off, &len, 0);
                            sent += len;
                        }
                        // The wait is part of the timed body. Without it the time would end when
                        // the data is in the socket buffers and not when the far end has it.
                        c.wait(sent);
                    },
                    calls);
            };
        };
        auto loop_side = [&](std::size_t piece) {
            return [&, piece] {
                return bench::time_once(
                    [&] {
                        unsigned long long sent = 0;
                        for (long i = 0; i < calls; ++i) {
                            sent += read_and_send(copy.client, h, buf, piece, z.bytes);
                        }
                        copy.wait(sent);
                    },
                    calls);
            };
        };
        // Holds the first TransmitFile error. Once it is set, later calls and repetitions send
        // nothing, and the check below leaves this side out of the peers, so its meaningless times
        // are never printed.
        int tf_error = 0;
        auto transmit_side = [&] {
            return bench::time_once(
                [&] {
                    unsigned long long sent = 0;
                    for (long i = 0; i < tf_calls && tf_error == 0; ++i) {
                        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
                        // No OVERLAPPED is given, so the call returns only when the transfer is
                        // done. A piece size of 0 lets the system choose its own.
                        if (TransmitFile(tf.client, h, static_cast<DWORD>(z.bytes), 0, nullptr, nullptr, 0)) {
                            sent += z.bytes;
                        } else {
                            tf_error = WSAGetLastError();
                        }
                    }
                    // Only successful calls were added to `sent`, so a failure does not make this
                    // wait for missing bytes.
                    tf.wait(sent);
                },
                tf_calls);
        };
        bench::Samples kiv, kiv_overlapped, loop64, loop256, transmit;
        if (!bench::tiny) {
            transmit_side();
        }
        for (int r = 0; r < reps; ++r) {
            transmit.ns.push_back(transmit_side());
        }
        // Closes the TransmitFile connection before any other side is timed, so that the memory it
        // holds cannot slow them down.
        tf.stop();
        // Each entry ties a sample list to the function that fills it, so shuffling the entries
        // cannot put a time in the wrong list. The call through std::function lies outside
        // time_once and is not timed.
        std::vector<std::pair<bench::Samples *, std::function<double()>>> sides = {
            {&kiv, kiv_side(k, plain)},
            {&loop64, loop_side(64 * 1024)},
            {&kiv_overlapped, kiv_side(ko, overlapped)},
            {&loop256, loop_side(256 * 1024)}};
        if (!bench::tiny) {
            for (auto &side : sides) {
                side.second();
            }
        }
        // Each repetition runs every side once, in an order of its own, so
        // that no side always follows the same other one.
        std::mt19937 order(7);
        // The shuffle has a fixed seed, so the changing orders are the same in every run.
        for (int r = 0; r < reps; ++r) {
            std::shuffle(sides.begin(), sides.end(), order);
            for (auto &side : sides) {
                side.first->ns.push_back(side.second());
            }
        }
        struct Peer {
            const bench::Samples *samples;
            const char *name;
        };
        std::vector<Peer> peers = {{&loop64, "raw ReadFile + send, 64 KiB pieces"},
                                   {&loop256, "raw ReadFile + send, 256 KiB pieces"}};
        // The two loops are always candidates, so `peers` is never empty and peers[0] below is
        // valid.
        if (tf_error == 0) {
            peers.push_back({&transmit, "raw TransmitFile"});
        } else {
            std::fprintf(stderr, "network_bench: TransmitFile of %s failed with %d; not a peer\n", z.label,
                         tf_error);
        }
        // Points into `peers`, which must not grow from here on. The comparison is strict, so on
        // equal medians the earlier entry stays.
        const Peer *best = &peers[0];
        for (const Peer &peer : peers) {
            if (peer.samples->median() < best->samples->median()) {
                best = &peer;
            }
        }
        const std::string what = std::string("sendfile of a ") + z.label + " file, plain open";
        rows.push_back(
            bench::row("network", what, best->name, kiv, *best->samples, "<= 1.05 (throughput >= 0.95x)"));
        for (const Peer &peer : peers) {
            // Compares addresses and not times, so a peer that ties with the winner still gets its
            // own row.
            if (&peer != best) {
                rows.push_back(
                    bench::row("network", what + " (a slower peer)", peer.name, kiv, *peer.samples, ""));
            }
        }
        rows.push_back(bench::row(
            "network", std::string("sendfile of a ") + z.label + " file, KIV_FOPEN_SENDFILE_ENABLED open",
            best->name, kiv_overlapped, *best->samples, ""));
        // All timing is over. Each stop shuts down its client's sending side and joins the
        // draining thread before the sockets close.
        k.stop();
        ko.stop();
        copy.stop();
        kiv_file_close(plain);
        kiv_file_close(overlapped);
        CloseHandle(h);
        // Comes after the closes, since `h` was opened without delete sharing and the file could
        // not be deleted while it was open.
        DeleteFileA(name.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;
    const int reps = bench::tiny ? 1 : 7;

    // 1-byte ping-pong.
    {
        Pairs p(pool);
        // Both ends of both connections send single bytes, so all four sockets get the option, and
        // before the echo threads start.
        kiv_socket_opt_set(p.kiv_client, KIV_TCP_NODELAY, 1);
        nodelay(p.raw_client);
        nodelay(p.kiv_far.s);
        nodelay(p.raw_far.s);
        p.kiv_far.echo();
        p.raw_far.echo();
        const long trips = bench::tiny ? 50 : 3000;
        rows.push_back(bench::compare(
            "network", "1-byte ping-pong round trip over loopback", "raw Winsock send/recv", "<= 1.05", trips,
            [&] {
                char b = 'x';
                for (long i = 0; i < trips; ++i) {
                    // The length is passed by address, so it is set to 1 again before the send and
                    // before the receive.
                    kiv_size_t n = 1;
                    kiv_socket_send(p.kiv_client, &b, &n);
                    n = 1;
                    kiv_socket_recv(p.kiv_client, &b, &n);
                }
            },
            [&] {
                char b = 'x';
                for (long i = 0; i < trips; ++i) {
                    send(p.raw_client, &b, 1, 0);
                    recv(p.raw_client, &b, 1, 0);
                }
            },
            reps));
        // Has to come before `p` goes out of scope: destroying a std::thread that has not been
        // joined ends the program.
        p.stop();
    }

    // Bulk throughput: 64 KiB sends until the far end has it all.
    {
        Pairs p(pool);
        // Small files would otherwise wait for the far end's delayed
        // acknowledgement after every send, on both sides alike.
        kiv_socket_opt_set(p.kiv_client, KIV_TCP_NODELAY, 1);
        nodelay(p.raw_client);
        p.kiv_far.drain();
        p.raw_far.drain();
        const std::size_t chunk = 65536;
        const long chunks = bench::tiny ? 16 : 512;  // 32 MiB
        std::string block(chunk, 'b');
        // Running totals over the warm-up and all repetitions, because the far ends' counters are
        // never reset.
        unsigned long long kiv_total = 0, raw_total = 0;
        rows.push_back(bench::compare(
            "network", "bulk send of 32 MiB over loopback (64 KiB sends; time per send)", "raw Winsock send",
            "<= 1.05 (throughput >= 0.95x)", chunks,
            [&] {
                for (long i = 0; i < chunks; ++i) {
                    kiv_size_t left = chunk;
                    const char *at = block.data();
                    // A send may take only part of the chunk; `n` says how much, and the loop goes
                    // on from there. The raw side does the same.
                    while (left > 0) {
                        kiv_size_t n = left;
                        if (kiv_socket_send(p.kiv_client, at, &n) != KIV_SUCCESS) {
                            break;
                        }
                        at += n;
                        left -= n;
                    }
                }
                // Counts every chunk as sent in full. If bytes never arrive after a failed send,
                // wait_for runs into its one-minute limit and ends the program, so no false time
                // is printed.
                kiv_total += static_cast<unsigned long long>(chunks) * chunk;
                p.kiv_far.wait_for(kiv_total);
            },
            [&] {
                for (long i = 0; i < chunks; ++i) {
                    int left = static_cast<int>(chunk);
                    const char *at = block.data();
                    while (left > 0) {
                        const int n = send(p.raw_client, at, left, 0);
                        if (n <= 0) {
                            break;
                        }
                        at += n;
                        left -= n;
                    }
                }
                raw_total += static_cast<unsigned long long>(chunks) * chunk;
                p.raw_far.wait_for(raw_total);
            },
            reps));

        p.stop();
    }

    sendfile_rows(rows, pool);

    // connect + accept + close, a pool per connection as a server has.
    {
        sockaddr_in where{};
        SOCKET raw_l = raw_listener(&where);
        kiv_sockaddr_t *sa = nullptr;
        // Port 0 again leaves the choice to the system. The real port is known only after the
        // bind, so the address to connect to is fetched from the socket further down.
        kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, 0, 0, pool);
        kiv_socket_t *kiv_l = nullptr;
        kiv_socket_create(&kiv_l, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
        kiv_socket_bind(kiv_l, sa);
        kiv_socket_listen(kiv_l, 64);
        kiv_sockaddr_t *kiv_where = nullptr;
        kiv_socket_addr_get(&kiv_where, KIV_LOCAL, kiv_l);
        kiv_pool_t *conn = nullptr;
        // One child pool serves every connection in turn and is cleared after each, once both of
        // its sockets are closed. Clearing it counts as part of the kiv side's time.
        kiv_pool_create(&conn, pool);
        // Few enough that the closed connections waiting out their time
        // do not use up the ephemeral ports.
        const long conns = bench::tiny ? 10 : 300;
        rows.push_back(bench::compare(
            "network", "connect + accept + close over loopback", "raw Winsock (accept taking the address)",
            "<= 1.05", conns,
            [&] {
                // A single thread plays client and server: the connect completes against the
                // listener's queue, and the accept then picks up that connection. With a warm-up
                // and five repetitions each side opens 1800 connections.
                for (long i = 0; i < conns; ++i) {
                    kiv_socket_t *c = nullptr;
                    kiv_socket_t *a = nullptr;
                    kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, conn);
                    kiv_socket_connect(c, kiv_where);
                    kiv_socket_accept(&a, kiv_l, conn);
                    // The accepted socket closes first on both sides of the comparison, so the
                    // wait that follows a TCP close falls on the same end in each.
                    kiv_socket_close(a);
                    kiv_socket_close(c);
                    kiv_pool_clear(conn);
                }
            },
            [&] {
                for (long i = 0; i < conns; ++i) {
                    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
                    connect(c, reinterpret_cast<sockaddr *>(&where), sizeof where);
                    // The peer's address, which every kiv socket records.
                    sockaddr_storage peer;
                    // accept overwrites the length with the size of the address it stored, so it
                    // is set again for each connection.
                    int peer_len = sizeof peer;
                    SOCKET a = accept(raw_l, reinterpret_cast<sockaddr *>(&peer), &peer_len);
                    SetHandleInformation(reinterpret_cast<HANDLE>(a), HANDLE_FLAG_INHERIT, 0);
                    closesocket(a);
                    closesocket(c);
                }
            },
            bench::tiny ? 1 : 5));
        kiv_socket_close(kiv_l);
        closesocket(raw_l);
    }

    // Address texts: varied addresses in shuffled order.
    {
        std::mt19937 rng(42);
        const int count = bench::tiny ? 64 : 4096;
        std::vector<std::array<unsigned char, 16>> v6(count);
        std::vector<std::array<unsigned char, 4>> v4(count);
        for (int i = 0; i < count; ++i) {
            for (auto &b : v6[i]) {
                b = static_cast<unsigned char>(rng());
            }
            // Zeroes a run of whole 16-bit groups, so that many texts contain "::". `start` is 0
            // to 7 and `len` 0 to 8 - start, so the run never passes the 16th byte. With start 2
            // and len 3, bytes 4 to 9 become zero; a len of 0 leaves the address as it is.
            const int start = static_cast<int>(rng() % 8);
            const int len = static_cast<int>(rng() % (9 - start));
            std::fill(v6[i].begin() + 2 * start, v6[i].begin() + 2 * (start + len), 0);
            for (auto &b : v4[i]) {
                // About a third of the bytes are a single digit, so that the IPv4 texts vary in
                // length; the others cover 0 to 255.
                b = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 10 : rng());
            }
        }
        std::vector<std::string> t6, t4;
        char buf[64];
        for (int i = 0; i < count; ++i) {
            // Each text is copied into a string, because the next call writes over `buf`. Both
            // parsers below read these same texts, so they work on identical input.
            t6.emplace_back(kiv_inet_ntop(KIV_INET6, v6[i].data(), buf, sizeof buf));
            t4.emplace_back(kiv_inet_ntop(KIV_INET, v4[i].data(), buf, sizeof buf));
        }
        const int loops = bench::tiny ? 1 : 20;
        // Each pass handles one IPv6 and one IPv4 address per index, hence the factor 2: 4096 * 20
        // * 2 gives 163,840 operations.
        const long ops = static_cast<long>(count) * loops * 2;
        rows.push_back(bench::compare(
            "network", "address to text (IPv6 and IPv4, mixed)", "system inet_ntop", "<= 1.0", ops,
            [&] {
                for (int l = 0; l < loops; ++l) {
                    for (int i = 0; i < count; ++i) {
                        bench::keep(kiv_inet_ntop(KIV_INET6, v6[i].data(), buf, sizeof buf));
                        bench::keep(kiv_inet_ntop(KIV_INET, v4[i].data(), buf, sizeof buf));
                    }
                }
            },
            [&] {
                for (int l = 0; l < loops; ++l) {
                    for (int i = 0; i < count; ++i) {
                        bench::keep(inet_ntop(AF_INET6, v6[i].data(), buf, sizeof buf));
                        bench::keep(inet_ntop(AF_INET, v4[i].data(), buf, sizeof buf));
                    }
                }
            },
            reps));
        // Large enough for an IPv6 address; an IPv4 result uses the first 4 bytes.
        unsigned char out[16];
        rows.push_back(bench::compare(
            "network", "text to address (IPv6 and IPv4, mixed)", "system inet_pton", "<= 1.0", ops,
            [&] {
                for (int l = 0; l < loops; ++l) {
                    for (int i = 0; i < count; ++i) {
                        bench::keep(kiv_inet_pton(KIV_INET6, t6[i].c_str(), out));
                        bench::keep(kiv_inet_pton(KIV_INET, t4[i].c_str(), out));
                    }
                }
            },
            [&] {
                for (int l = 0; l < loops; ++l) {
                    for (int i = 0; i < count; ++i) {
                        bench::keep(inet_pton(AF_INET6, t6[i].c_str(), out));
                        bench::keep(inet_pton(AF_INET, t4[i].c_str(), out));
                    }
                }
            },
            reps));
    }

    bench::print(rows);
    // Nothing opened from the pool is used after this point, and the library is shut down only
    // once the pool is gone.
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
