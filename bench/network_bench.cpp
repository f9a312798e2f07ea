// Sockets against raw Winsock in the same run: 1-byte ping-pong, bulk
// throughput, connect+accept+close, sendfile against TransmitFile, and the
// address texts against the system's inet_ntop/inet_pton. Everything runs
// over 127.0.0.1; the far end of every connection is the same raw Winsock
// code for both sides, so only the near end differs.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kiv.h"

namespace {

// Leaves sin_port at zero, so bind takes a free port from the system, and getsockname then reports
// which one through where, in network byte order. The caller owns the returned listener and closes
// it.
SOCKET raw_listener(sockaddr_in *where) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The backlog lets a connect finish before accept is called, which is what allows one thread
    // to do both in turn.
    listen(l, 64);
    int len = sizeof *where;
    getsockname(l, reinterpret_cast<sockaddr *>(where), &len);
    return l;
}

// Switches off the Nagle algorithm, so a small send leaves at once instead of waiting for the
// acknowledgement of earlier data.
void nodelay(SOCKET s) {
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

// The far end: echoes single bytes, or drains and counts, until EOF.
struct FarEnd {
    // Must be set before echo() or drain() starts the thread that reads it. stop() closes it.
    SOCKET s = INVALID_SOCKET;
    // Bytes drained since the connection opened. It is never reset between runs, so callers
    // compare it with running totals of their own.
    std::atomic<unsigned long long> received{0};
    std::thread thread;

    // The thread ends as soon as recv returns anything but 1: zero once the near end has shut down
    // its sending, or an error. It captures this, so the FarEnd must stay where it is until stop()
    // has joined.
    void echo() {
        thread = std::thread([this] {
            char b;
            while (recv(s, &b, 1, 0) == 1) {
                send(s, &b, 1, 0);
            }
        });
    }
    void drain() {
        thread = std::thread([this] {
            std::vector<char> buf(256 * 1024);
            int n;
            while ((n = recv(s, buf.data(), static_cast<int>(buf.size()), 0)) > 0) {
                // The count is raised only after the bytes have been received, and pairs with the
                // acquire load in wait_for().
                received.fetch_add(static_cast<unsigned long long>(n), std::memory_order_release);
            }
        });
    }
    // The total is cumulative for the connection, not the size of the last run. Sleep(0) gives up
    // the rest of the time slice, so the draining thread can run while this one polls.
    void wait_for(unsigned long long total) {
        while (received.load(std::memory_order_acquire) < total) {
            Sleep(0);
        }
    }
    // The join returns only when the thread's loop has seen the end of the stream, so the near end
    // has to shut down its sending first. The socket is closed after the join because the thread
    // is still using it until then.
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

    // Each connect is followed by its own accept before the next connect starts. That order is
    // what matches kiv_far to kiv_client and raw_far to raw_client over the one listener.
    explicit Pairs(kiv_pool_t *pool) {
        sockaddr_in where{};
        SOCKET l = raw_listener(&where);
        kiv_sockaddr_t *sa = nullptr;
        // getsockname left the port in network byte order, so it is turned back to host order
        // here.
        kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, ntohs(where.sin_port), 0, pool);
        kiv_socket_create(&kiv_client, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
        kiv_socket_connect(kiv_client, sa);
        kiv_far.s = accept(l, nullptr, nullptr);
        raw_client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(raw_client, reinterpret_cast<sockaddr *>(&where), sizeof where);
        raw_far.s = accept(l, nullptr, nullptr);
        // Accepted sockets do not depend on the listener, so it can go once both pairs exist.
        closesocket(l);
    }
    // Both sending directions are shut down first: that ends the far threads' loops, which the two
    // joins then wait for. The near sockets are closed last, when nobody is talking to them any
    // more.
    void stop() {
        kiv_socket_shutdown(kiv_client, KIV_SHUTDOWN_WRITE);
        shutdown(raw_client, SD_SEND);
        kiv_far.stop();
        raw_far.stop();
        kiv_socket_close(kiv_client);
        closesocket(raw_client);
    }
};

// Writes size bytes of 'f' and returns the path, which the caller deletes. The process id keeps
// two simultaneous runs apart, what keeps the files of one run apart, and CREATE_ALWAYS replaces a
// leftover of the same name.
std::string scratch_file(std::size_t size, const char *what) {
    char dir[MAX_PATH];
    // The path comes back with a trailing backslash, so the file name can be appended directly.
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
        // All four ends get the same setting before the echo threads start, so neither connection
        // has an advantage.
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
                    kiv_size_t n = 1;
                    kiv_socket_send(p.kiv_client, &b, &n);
                    // The length goes in as the bytes wanted and comes back as the bytes moved, so
                    // it is set again before the receive.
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
        // Has to run before p goes out of scope, since destroying a std::thread that is still
        // joinable terminates the program.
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
        // 512 sends of 65536 bytes make 33554432 bytes; the tiny run sends 16, which is 1 MiB.
        const long chunks = bench::tiny ? 16 : 512;  // 32 MiB
        std::string block(chunk, 'b');
        // These live outside the bodies because compare runs a body repeatedly while the far ends
        // keep counting. With 512 chunks the first run waits for 33554432 bytes, the second for
        // 67108864. The sendfile runs below go on adding to the same totals.
        unsigned long long kiv_total = 0, raw_total = 0;
        rows.push_back(bench::compare(
            "network", "bulk send of 32 MiB over loopback (64 KiB sends; time per send)", "raw Winsock send",
            "<= 1.05 (throughput >= 0.95x)", chunks,
            [&] {
                for (long i = 0; i < chunks; ++i) {
                    kiv_size_t left = chunk;
                    const char *at = block.data();
                    while (left > 0) {
                        // A send may take less than it was offered. n returns what was taken, and
                        // the loop moves on by that much until the chunk is gone.
                        kiv_size_t n = left;
                        if (kiv_socket_send(p.kiv_client, at, &n) != KIV_SUCCESS) {
                            break;
                        }
                        at += n;
                        left -= n;
                    }
                }
                kiv_total += static_cast<unsigned long long>(chunks) * chunk;
                // Waiting here puts delivery to the far end into the measured time; otherwise a
                // run could finish with data still sitting in socket buffers.
                p.kiv_far.wait_for(kiv_total);
            },
            [&] {
                for (long i = 0; i < chunks; ++i) {
                    int left = static_cast<int>(chunk);
                    const char *at = block.data();
                    while (left > 0) {
                        // The same partial-send loop as on kiv's side, with the count coming from
                        // the return value.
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

        // sendfile of 1 MB and of 4 KB files against raw TransmitFile (the
        // peer on a plain handle, waiting in the call).
        for (const std::size_t size : {std::size_t(1) << 20, std::size_t(4096)}) {
            // The size picks the label, the file name and the number of sends: 1048576 bytes go 32
            // times per run, 4096 bytes 100 times, which is 409600 bytes.
            const std::string name = scratch_file(size, size > 4096 ? "1m" : "4k");
            kiv_file_t *f = nullptr;
            kiv_file_open(&f, name.c_str(), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED, KIV_FPROT_OS_DEFAULT,
                          pool);
            // FILE_SHARE_READ lets this handle exist beside kiv's read handle on the same file.
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            const long sends = bench::tiny ? 4 : (size > 4096 ? 32 : 100);
            rows.push_back(bench::compare(
                "network", size > 4096 ? "sendfile of a 1 MB file" : "sendfile of a 4 KB file",
                "raw TransmitFile", "<= 1.05 (throughput >= 0.95x)", sends,
                [&] {
                    for (long i = 0; i < sends; ++i) {
                        // Offset and length are handed over by address, so both are set afresh for
                        // each send, starting at the beginning of the file.
                        kiv_off_t off = 0;
                        kiv_size_t len = size;
                        kiv_socket_sendfile(p.kiv_client, f, nullptr, &off, &len, 0);
                    }
                    kiv_total += static_cast<unsigned long long>(sends) * size;
                    p.kiv_far.wait_for(kiv_total);
                },
                [&] {
                    for (long i = 0; i < sends; ++i) {
                        // Without an OVERLAPPED, TransmitFile starts at the handle's current
                        // position. The previous send left that at the end of the file, so it has
                        // to be rewound each time.
                        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
                        TransmitFile(p.raw_client, h, static_cast<DWORD>(size), 0, nullptr, nullptr, 0);
                    }
                    raw_total += static_cast<unsigned long long>(sends) * size;
                    p.raw_far.wait_for(raw_total);
                },
                reps));
            // Both handles are closed before the delete: h does not share delete access, so
            // DeleteFileA would fail while it is open.
            kiv_file_close(f);
            CloseHandle(h);
            DeleteFileA(name.c_str());
        }
        p.stop();
    }

    // connect + accept + close, a pool per connection as a server has.
    {
        sockaddr_in where{};
        SOCKET raw_l = raw_listener(&where);
        kiv_sockaddr_t *sa = nullptr;
        // Port 0 again leaves the choice to the system; the clients use the address read back from
        // the listener below.
        kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, 0, 0, pool);
        kiv_socket_t *kiv_l = nullptr;
        kiv_socket_create(&kiv_l, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
        kiv_socket_bind(kiv_l, sa);
        kiv_socket_listen(kiv_l, 64);
        kiv_sockaddr_t *kiv_where = nullptr;
        kiv_socket_addr_get(&kiv_where, KIV_LOCAL, kiv_l);
        // Holds the sockets of one connection at a time. Being a child of pool, it goes when that
        // is destroyed.
        kiv_pool_t *conn = nullptr;
        kiv_pool_create(&conn, pool);
        // Few enough that the closed connections waiting out their time
        // do not use up the ephemeral ports.
        const long conns = bench::tiny ? 10 : 300;
        rows.push_back(bench::compare(
            "network", "connect + accept + close over loopback", "raw Winsock (accept taking the address)",
            "<= 1.05", conns,
            [&] {
                for (long i = 0; i < conns; ++i) {
                    kiv_socket_t *c = nullptr;
                    kiv_socket_t *a = nullptr;
                    kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, conn);
                    // Completes against the listener's backlog, so the accept can follow on the
                    // same thread.
                    kiv_socket_connect(c, kiv_where);
                    kiv_socket_accept(&a, kiv_l, conn);
                    kiv_socket_close(a);
                    kiv_socket_close(c);
                    // Both sockets came from conn, so they are closed before the clear and their
                    // pointers are dead after it. Clearing each time keeps memory from growing
                    // over the run.
                    kiv_pool_clear(conn);
                }
            },
            [&] {
                for (long i = 0; i < conns; ++i) {
                    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                    // Winsock's socket() returns an inheritable handle. Clearing the flag on both
                    // sockets is part of the raw side's timed work.
                    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
                    connect(c, reinterpret_cast<sockaddr *>(&where), sizeof where);
                    // The peer's address, which every kiv socket records.
                    sockaddr_storage peer;
                    int peer_len = sizeof peer;
                    SOCKET a = accept(raw_l, reinterpret_cast<sockaddr *>(&peer), &peer_len);
                    SetHandleInformation(reinterpret_cast<HANDLE>(a), HANDLE_FLAG_INHERIT, 0);
                    // The accepted end closes first, as in kiv's body, so the waiting state after
                    // a close falls on the same end for both sides.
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
        // The fixed seed gives the same addresses on every run.
        std::mt19937 rng(42);
        const int count = bench::tiny ? 64 : 4096;
        std::vector<std::array<unsigned char, 16>> v6(count);
        std::vector<std::array<unsigned char, 4>> v4(count);
        for (int i = 0; i < count; ++i) {
            for (auto &b : v6[i]) {
                b = static_cast<unsigned char>(rng());
            }
            // Zeroes a random run of 16-bit groups, so that many texts have something to shorten
            // to "::". start is 0 to 7 and len at most 8 - start: with start 5, len is 0 to 3,
            // which clears at most bytes 10 to 15 and never passes the end.
            const int start = static_cast<int>(rng() % 8);
            const int len = static_cast<int>(rng() % (9 - start));
            std::fill(v6[i].begin() + 2 * start, v6[i].begin() + 2 * (start + len), 0);
            for (auto &b : v4[i]) {
                // About a third of the bytes are drawn from 0 to 9 and the rest from the full
                // range, which mixes one-digit and longer decimal parts.
                b = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 10 : rng());
            }
        }
        std::vector<std::string> t6, t4;
        char buf[64];
        for (int i = 0; i < count; ++i) {
            // buf is overwritten by each call, so the text is copied into a string at once. Its 64
            // bytes exceed the 46 the longest IPv6 text needs with its terminator.
            t6.emplace_back(kiv_inet_ntop(KIV_INET6, v6[i].data(), buf, sizeof buf));
            t4.emplace_back(kiv_inet_ntop(KIV_INET, v4[i].data(), buf, sizeof buf));
        }
        const int loops = bench::tiny ? 1 : 20;
        // Each pass converts one IPv6 and one IPv4 address per index, hence the 2: 4096 * 20 * 2 =
        // 163840 conversions.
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
        // Sized for an IPv6 address; an IPv4 result takes the first four bytes. Both parsers read
        // the texts made above, so their input is identical.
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
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
