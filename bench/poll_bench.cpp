// Pollsets against raw select() and WSAPoll on the same sockets, the
// completion-port set against the raw completion-port loop over N idle
// sockets and one active one, a wake-up against a raw socket-pair write or
// a raw posted packet, and pipe throughput against raw ReadFile/WriteFile on
// the same pipe.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kiv.h"

namespace {

using WSAPollFn = int(WSAAPI *)(LPWSAPOLLFD, ULONG, INT);

// A connected pair of loopback TCP sockets.
void tcp_pair(SOCKET *a, SOCKET *b) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
    listen(l, 1);
    *b = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(*b, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    *a = accept(l, nullptr, nullptr);
    closesocket(l);
    BOOL on = TRUE;
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof(on));
}

SOCKET idle_udp() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    return s;
}

kiv_socket_t *wrap(SOCKET s, kiv_pool_t *pool) {
    kiv_socket_t *sock = nullptr;
    kiv_os_sock_put(&sock, &s, pool);
    return sock;
}

// The harness warms both sides up and alternates which runs first from one
// repetition to the next: whichever runs after the other's burst of system
// calls pays for it, and must not always be kiv.
template <typename K, typename P>
bench::Row compare_alternating(const char *workload, const char *peer, const char *target, long ops, K &&kiv,
                               P &&peer_body, int reps = 11) {
    return bench::compare("poll", workload, peer, target, ops, kiv, peer_body, reps);
}

// select's sets at the size the select provider uses.
struct BigSet {
    u_int fd_count;
    SOCKET fd_array[1024];
};

// N idle UDP sockets and one connected pair whose accepted end is the
// active one.
struct Group {
    std::vector<SOCKET> idle;
    SOCKET active = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
    std::vector<SOCKET> all() const {
        std::vector<SOCKET> v = idle;
        v.insert(v.begin() + static_cast<long>(v.size() / 2), active);
        return v;
    }
};

Group make_group(int n) {
    Group g;
    for (int i = 0; i < n; ++i) {
        g.idle.push_back(idle_udp());
    }
    tcp_pair(&g.active, &g.peer);
    return g;
}

void close_group(Group &g) {
    for (SOCKET s : g.idle) {
        closesocket(s);
    }
    if (g.active != INVALID_SOCKET) {
        closesocket(g.active);
        closesocket(g.peer);
    }
    g.idle.clear();
    g.active = g.peer = INVALID_SOCKET;
}

// The events of one repetition: enough to time, few where one costs
// milliseconds.
long events_for(int n, bool grows) {
    if (bench::tiny) {
        return 5;
    }
    if (!grows) {
        return 2000;
    }
    return n <= 100 ? 2000 : n <= 1000 ? 500 : 10;
}

// One event through a pollset: send, poll, receive.
void pollset_events(kiv_pollset_t *set, const Group &g, long events) {
    char buf[16];
    for (long i = 0; i < events; ++i) {
        send(g.peer, "x", 1, 0);
        kiv_int32_t num = 0;
        const kiv_pollfd_t *res = nullptr;
        kiv_pollset_poll(set, -1, &num, &res);
        bench::keep(res);
        recv(g.active, buf, sizeof(buf), 0);
    }
}

kiv_pollset_t *pollset_over(const Group &g, kiv_pollset_method_e method, kiv_pool_t *pool) {
    kiv_pollset_t *set = nullptr;
    const std::vector<SOCKET> all = g.all();
    if (kiv_pollset_create_ex(&set, static_cast<kiv_uint32_t>(all.size()), pool, KIV_POLLSET_NODEFAULT,
                              method) != KIV_SUCCESS) {
        return nullptr;
    }
    for (SOCKET s : all) {
        kiv_pollfd_t fd{};
        fd.pool = pool;
        fd.desc_type = KIV_POLL_SOCKET;
        fd.requested = KIV_POLLIN;
        fd.desc.s = wrap(s, pool);
        kiv_pollset_add(set, &fd);
    }
    kiv_int32_t num = 0;
    kiv_pollset_poll(set, 0, &num, nullptr);  // the completion port's requests go out
    return set;
}

// The raw completion-port loop of a Win32 program: every socket tied to
// the port with a zero-byte receive out; the active one re-armed after each
// receive.
struct RawPort {
    HANDLE port = nullptr;
    std::vector<OVERLAPPED> ovs;
    SOCKET active = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;

    static void arm(SOCKET s, OVERLAPPED *ov) {
        std::memset(ov, 0, sizeof(*ov));
        WSABUF buf{0, nullptr};
        DWORD flags = 0;
        DWORD got = 0;
        WSARecv(s, &buf, 1, &got, &flags, ov, nullptr);
    }
    void open(const Group &g) {
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ovs.resize(g.idle.size() + 1);
        for (size_t i = 0; i < g.idle.size(); ++i) {
            CreateIoCompletionPort(reinterpret_cast<HANDLE>(g.idle[i]), port, i + 1, 0);
            arm(g.idle[i], &ovs[i]);
        }
        active = g.active;
        peer = g.peer;
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(active), port, 0, 0);
        arm(active, &ovs.back());
    }
    void events(long n) {
        char buf[16];
        for (long i = 0; i < n; ++i) {
            send(peer, "x", 1, 0);
            OVERLAPPED_ENTRY e[16];
            ULONG got = 0;
            GetQueuedCompletionStatusEx(port, e, 16, &got, INFINITE, FALSE);
            recv(active, buf, sizeof(buf), 0);
            arm(active, &ovs.back());
        }
    }
    void close() {
        CloseHandle(port);
        port = nullptr;
    }
};

// Raw WSAPoll over the same sockets as a user writes it: one array, the
// whole of it scanned for what came back.
void wsapoll_events(WSAPollFn raw_wsapoll, std::vector<WSAPOLLFD> &fds, const Group &g, long events) {
    char buf[16];
    for (long i = 0; i < events; ++i) {
        send(g.peer, "x", 1, 0);
        raw_wsapoll(fds.data(), static_cast<ULONG>(fds.size()), -1);
        int ready = 0;
        for (const WSAPOLLFD &f : fds) {
            ready += f.revents != 0;
        }
        bench::keep(ready);
        recv(g.active, buf, sizeof(buf), 0);
    }
}

// The scaling rows for N idle sockets. The completion-port set and the raw
// loop are timed alternately; at 10,000 the two groups do not fit in one
// process together (each socket holds a descriptor here and one in the
// Wine server, 20,000 allowed), so each is timed with its own group in
// turn, set up once.
void scaling_rows(int n, WSAPollFn raw_wsapoll, kiv_pool_t *parent, std::vector<bench::Row> *rows) {
    const int idle = bench::tiny ? n / 50 : n;
    const int reps = bench::tiny ? 1 : n >= 10000 ? 5 : 7;
    // A wait over every socket costs about 0.1 s at 10,000: fewer rounds.
    const int slow_reps = bench::tiny ? 1 : n >= 10000 ? 3 : reps;
    kiv_pool_t *pool = nullptr;
    kiv_pool_create(&pool, parent);
    const std::string label = " idle + 1 active, per event";
    const std::string count = std::to_string(n);
    const long iocp_events = events_for(n, false);
    bench::Samples kiv_iocp;
    bench::Samples raw_port;
    Group a = make_group(idle);
    kiv_pollset_t *iocp = pollset_over(a, KIV_POLLSET_IOCP, pool);
    const bool together = n < 10000;
    Group b;
    RawPort raw;
    if (together) {
        b = make_group(idle);
        raw.open(b);
    }
    if (iocp != nullptr) {
        if (together) {
            bench::alternate(
                reps, kiv_iocp, raw_port,
                [&] { return bench::time_once([&] { pollset_events(iocp, a, iocp_events); }, iocp_events); },
                [&] { return bench::time_once([&] { raw.events(iocp_events); }, iocp_events); });
        } else {
            bench::Samples none;
            bench::alternate(
                reps, kiv_iocp, none,
                [&] { return bench::time_once([&] { pollset_events(iocp, a, iocp_events); }, iocp_events); },
                [] { return 0.0; });
        }
    }
    // WSAPoll and the providers that ask about every socket, on the same
    // sockets as the completion-port set.
    const long slow_events = events_for(n, true);
    std::vector<WSAPOLLFD> fds;
    for (SOCKET s : a.all()) {
        fds.push_back(WSAPOLLFD{s, POLLRDNORM | POLLRDBAND, 0});
    }
    bench::Samples raw_poll;
    bench::Samples kiv_poll_provider;
    kiv_pollset_t *pollp = raw_wsapoll != nullptr ? pollset_over(a, KIV_POLLSET_POLL, pool) : nullptr;
    if (pollp != nullptr) {
        bench::alternate(
            slow_reps, kiv_poll_provider, raw_poll,
            [&] { return bench::time_once([&] { pollset_events(pollp, a, slow_events); }, slow_events); },
            [&] {
                return bench::time_once([&] { wsapoll_events(raw_wsapoll, fds, a, slow_events); },
                                        slow_events);
            });
        rows->push_back(bench::row("poll", "pollset, " + count + label + " (poll)", "raw WSAPoll",
                                   kiv_poll_provider, raw_poll, "-"));
    }
    kiv_pollset_t *selectp = pollset_over(a, KIV_POLLSET_SELECT, pool);
    if (selectp != nullptr && raw_wsapoll != nullptr) {
        bench::Samples kiv_select;
        bench::Samples raw_poll2;
        bench::alternate(
            slow_reps, kiv_select, raw_poll2,
            [&] { return bench::time_once([&] { pollset_events(selectp, a, slow_events); }, slow_events); },
            [&] {
                return bench::time_once([&] { wsapoll_events(raw_wsapoll, fds, a, slow_events); },
                                        slow_events);
            });
        rows->push_back(bench::row("poll", "pollset, " + count + label + " (select)", "raw WSAPoll",
                                   kiv_select, raw_poll2, "-"));
    }
    if (iocp != nullptr && raw_poll.ns.size() > 0) {
        rows->push_back(bench::row("poll", "pollset, " + count + label + " (iocp)", "raw WSAPoll", kiv_iocp,
                                   raw_poll, n == 1000 ? "<= 0.2" : "-"));
    }
    if (iocp != nullptr) {
        kiv_pollset_destroy(iocp);
    }
    if (!together) {
        close_group(a);
        b = make_group(idle);
        raw.open(b);
        bench::Samples none;
        bench::alternate(
            reps, raw_port, none,
            [&] { return bench::time_once([&] { raw.events(iocp_events); }, iocp_events); },
            [] { return 0.0; });
    }
    if (iocp != nullptr) {
        rows->push_back(bench::row("poll", "pollset, " + count + label + " (iocp)",
                                   "raw completion-port loop, zero-byte receives", kiv_iocp, raw_port,
                                   "<= 1.1"));
        static bench::Samples at_100;
        if (n == 100) {
            at_100 = kiv_iocp;
        } else if (n == 10000) {
            rows->push_back(bench::row("poll", "pollset, " + count + label + " (iocp)",
                                       "the same at 100 idle", kiv_iocp, at_100, "<= 1.2"));
        }
    }
    raw.close();
    close_group(a);
    close_group(b);
    kiv_pool_destroy(pool);
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;
    const WSAPollFn raw_wsapoll = reinterpret_cast<WSAPollFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll")));

    // 1000 idle sockets and one whose unread byte keeps it readable.
    const int idle_count = bench::tiny ? 20 : 1000;
    std::vector<SOCKET> sockets;
    for (int i = 0; i < idle_count; ++i) {
        sockets.push_back(idle_udp());
    }
    SOCKET active = INVALID_SOCKET;
    SOCKET active_peer = INVALID_SOCKET;
    tcp_pair(&active, &active_peer);
    send(active_peer, "x", 1, 0);
    Sleep(20);
    // The active one sits in the middle, where a scan finds it no sooner
    // than the average.
    sockets.insert(sockets.begin() + idle_count / 2, active);
    const long polls = bench::tiny ? 10 : 500;

    for (kiv_pollset_method_e method : {KIV_POLLSET_SELECT, KIV_POLLSET_POLL}) {
        kiv_pollset_t *set = nullptr;
        if (kiv_pollset_create_ex(&set, static_cast<kiv_uint32_t>(sockets.size()), pool,
                                  KIV_POLLSET_NODEFAULT, method) != KIV_SUCCESS) {
            continue;
        }
        for (SOCKET s : sockets) {
            kiv_pollfd_t fd{};
            fd.pool = pool;
            fd.desc_type = KIV_POLL_SOCKET;
            fd.requested = KIV_POLLIN;
            fd.desc.s = wrap(s, pool);
            kiv_pollset_add(set, &fd);
        }
        auto kiv_body = [&] {
            for (long i = 0; i < polls; ++i) {
                kiv_int32_t n = 0;
                const kiv_pollfd_t *res = nullptr;
                kiv_pollset_poll(set, 0, &n, &res);
                bench::keep(res);
            }
        };
        if (method == KIV_POLLSET_SELECT) {
            // The raw user keeps a master set and copies it for each call,
            // then walks what select left in it: only the ready sockets.
            BigSet master{};
            for (SOCKET s : sockets) {
                master.fd_array[master.fd_count++] = s;
            }
            rows.push_back(compare_alternating(
                "pollset poll, 1000 idle + 1 active (select)", "raw select", "<= 1.05", polls, kiv_body, [&] {
                    for (long i = 0; i < polls; ++i) {
                        BigSet work;
                        work.fd_count = master.fd_count;
                        std::memcpy(work.fd_array, master.fd_array, master.fd_count * sizeof(SOCKET));
                        timeval tv{0, 0};
                        select(0, reinterpret_cast<fd_set *>(&work), nullptr, nullptr, &tv);
                        int ready = 0;
                        for (u_int k = 0; k < work.fd_count; ++k) {
                            ready += work.fd_array[k] != INVALID_SOCKET;
                        }
                        bench::keep(ready);
                    }
                }));
        } else if (raw_wsapoll != nullptr) {
            std::vector<WSAPOLLFD> fds;
            for (SOCKET s : sockets) {
                fds.push_back(WSAPOLLFD{s, POLLRDNORM | POLLRDBAND, 0});
            }
            rows.push_back(compare_alternating("pollset poll, 1000 idle + 1 active (WSAPoll)", "raw WSAPoll",
                                               "<= 1.05", polls, kiv_body, [&] {
                                                   for (long i = 0; i < polls; ++i) {
                                                       raw_wsapoll(fds.data(), static_cast<ULONG>(fds.size()),
                                                                   0);
                                                       int ready = 0;
                                                       for (const WSAPOLLFD &f : fds) {
                                                           ready += f.revents != 0;
                                                       }
                                                       bench::keep(ready);
                                                   }
                                               }));
        }
    }

    // One active socket among N idle ones: each event is a byte sent, the
    // wait that reports it, and its receive. The completion-port set and
    // the raw completion-port loop (a zero-byte overlapped receive on each
    // socket, re-armed after each receive) each have sockets of their own,
    // as a socket is tied to one port for life; WSAPoll and the other
    // providers wait on the completion-port set's sockets.
    for (const int n : {100, 1000, 10000}) {
        scaling_rows(n, raw_wsapoll, pool, &rows);
    }

    // Wake-up to return: kiv wakes its set and polls it back (drained,
    // KIV_EINTR); the raw user sends a byte on a socket pair, polls the
    // reader and receives the byte.
    {
        kiv_pollset_t *set = nullptr;
        kiv_pollset_create(&set, 1, pool, KIV_POLLSET_WAKEABLE);
        SOCKET r = INVALID_SOCKET;
        SOCKET w = INVALID_SOCKET;
        tcp_pair(&r, &w);
        u_long on = 1;
        ioctlsocket(r, FIONBIO, &on);
        ioctlsocket(w, FIONBIO, &on);
        const long wakes = bench::tiny ? 10 : 5000;
        const bool poll_method = std::strcmp(kiv_pollset_method_name(set), "poll") == 0;
        rows.push_back(compare_alternating(
            poll_method ? "wake-up to return (WSAPoll)" : "wake-up to return (select)",
            "raw socket-pair write", "<= 1.1", wakes,
            [&] {
                for (long i = 0; i < wakes; ++i) {
                    kiv_pollset_wakeup(set);
                    kiv_int32_t n = 0;
                    kiv_pollset_poll(set, -1, &n, nullptr);
                }
            },
            [&] {
                char buf[512];
                for (long i = 0; i < wakes; ++i) {
                    send(w, "\1", 1, 0);
                    if (poll_method && raw_wsapoll != nullptr) {
                        WSAPOLLFD fd{r, POLLRDNORM | POLLRDBAND, 0};
                        raw_wsapoll(&fd, 1, -1);
                    } else {
                        fd_set set1;
                        FD_ZERO(&set1);
                        FD_SET(r, &set1);
                        select(0, &set1, nullptr, nullptr, nullptr);
                    }
                    recv(r, buf, sizeof(buf), 0);
                }
            }));
    }

    // A byte sent back and forth between two threads, each waiting for it
    // when it comes (a server's case: the wait starts before the data), on
    // 1,000 idle sockets each: the completion-port set against the raw
    // completion-port loop.
    {
        const int idle = bench::tiny ? 10 : 1000;
        const long trips = bench::tiny ? 5 : 1000;
        Group ga = make_group(idle);
        Group gb = make_group(idle);
        kiv_pool_t *pp = nullptr;
        kiv_pool_create(&pp, pool);
        kiv_pollset_t *sa = pollset_over(ga, KIV_POLLSET_IOCP, pp);
        kiv_pollset_t *sb = pollset_over(gb, KIV_POLLSET_IOCP, pp);
        Group ra = make_group(idle);
        Group rb = make_group(idle);
        RawPort pa;
        RawPort pb;
        pa.open(ra);
        pb.open(rb);
        if (sa != nullptr && sb != nullptr) {
            // Each side receives on its active socket and answers through
            // the other side's peer socket.
            auto kiv_side = [](kiv_pollset_t *set, SOCKET in, SOCKET answer, long n, bool first) {
                char buf[16];
                if (first) {
                    send(answer, "x", 1, 0);
                }
                for (long i = 0; i < n; ++i) {
                    kiv_int32_t num = 0;
                    kiv_pollset_poll(set, -1, &num, nullptr);
                    recv(in, buf, sizeof(buf), 0);
                    if (!first || i + 1 < n) {
                        send(answer, "x", 1, 0);
                    }
                }
            };
            auto raw_side = [](RawPort *port, SOCKET answer, long n, bool first) {
                char buf[16];
                if (first) {
                    send(answer, "x", 1, 0);
                }
                for (long i = 0; i < n; ++i) {
                    OVERLAPPED_ENTRY e[16];
                    ULONG got = 0;
                    GetQueuedCompletionStatusEx(port->port, e, 16, &got, INFINITE, FALSE);
                    recv(port->active, buf, sizeof(buf), 0);
                    RawPort::arm(port->active, &port->ovs.back());
                    if (!first || i + 1 < n) {
                        send(answer, "x", 1, 0);
                    }
                }
            };
            rows.push_back(compare_alternating(
                "byte between two waiting threads, 1000 idle each (iocp)",
                "raw completion-port loops, zero-byte receives", "<= 1.1", 2 * trips,
                [&] {
                    std::thread other([&] { kiv_side(sb, gb.active, ga.peer, trips, false); });
                    kiv_side(sa, ga.active, gb.peer, trips, true);
                    other.join();
                },
                [&] {
                    std::thread other([&] { raw_side(&pb, ra.peer, trips, false); });
                    raw_side(&pa, rb.peer, trips, true);
                    other.join();
                },
                bench::tiny ? 1 : 7));
        }
        if (sa != nullptr) {
            kiv_pollset_destroy(sa);
        }
        if (sb != nullptr) {
            kiv_pollset_destroy(sb);
        }
        pa.close();
        pb.close();
        for (Group *g : {&ga, &gb, &ra, &rb}) {
            close_group(*g);
        }
        kiv_pool_destroy(pp);
    }

    // Wake-up to return through a completion port: the set posts a packet
    // and polls it back; the raw user posts and dequeues one.
    {
        kiv_pollset_t *set = nullptr;
        kiv_pollset_create_ex(&set, 1, pool, KIV_POLLSET_WAKEABLE | KIV_POLLSET_NODEFAULT, KIV_POLLSET_IOCP);
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        const long wakes = bench::tiny ? 10 : 5000;
        if (set != nullptr) {
            rows.push_back(compare_alternating(
                "wake-up to return (iocp)", "raw PostQueuedCompletionStatus", "<= 1.1", wakes,
                [&] {
                    for (long i = 0; i < wakes; ++i) {
                        kiv_pollset_wakeup(set);
                        kiv_int32_t n = 0;
                        kiv_pollset_poll(set, -1, &n, nullptr);
                    }
                },
                [&] {
                    for (long i = 0; i < wakes; ++i) {
                        PostQueuedCompletionStatus(port, 0, 1, nullptr);
                        OVERLAPPED_ENTRY e[8];
                        ULONG got = 0;
                        GetQueuedCompletionStatusEx(port, e, 8, &got, INFINITE, FALSE);
                    }
                }));
            kiv_pollset_destroy(set);
        }
        CloseHandle(port);
    }

    // Pipe throughput: 64 KiB transfers between two threads through a kiv
    // pipe, and raw ReadFile/WriteFile on the handles of the same pipe.
    {
        kiv_file_t *in = nullptr;
        kiv_file_t *out = nullptr;
        kiv_file_pipe_create(&in, &out, pool);
        const size_t chunk = 65536;
        const long chunks = bench::tiny ? 16 : 1024;  // 64 MiB
        std::vector<char> wbuf(chunk, 'p');
        std::vector<char> rbuf(chunk);
        HANDLE rh = nullptr;
        HANDLE wh = nullptr;
        kiv_os_file_get(&rh, in);
        kiv_os_file_get(&wh, out);
        rows.push_back(compare_alternating(
            "pipe throughput, 64 MiB in 64 KiB transfers", "raw ReadFile/WriteFile", "<= 1.05", chunks,
            [&] {
                std::thread writer([&] {
                    for (long i = 0; i < chunks; ++i) {
                        kiv_file_write_full(out, wbuf.data(), chunk, nullptr);
                    }
                });
                size_t total = 0;
                while (total < chunk * chunks) {
                    kiv_size_t n = chunk;
                    kiv_file_read(in, rbuf.data(), &n);
                    total += n;
                }
                writer.join();
            },
            [&] {
                std::thread writer([&] {
                    for (long i = 0; i < chunks; ++i) {
                        size_t done = 0;
                        while (done < chunk) {
                            DWORD n = 0;
                            WriteFile(wh, wbuf.data() + done, static_cast<DWORD>(chunk - done), &n, nullptr);
                            done += n;
                        }
                    }
                });
                size_t total = 0;
                while (total < chunk * chunks) {
                    DWORD n = 0;
                    ReadFile(rh, rbuf.data(), static_cast<DWORD>(chunk), &n, nullptr);
                    total += n;
                }
                writer.join();
            },
            bench::tiny ? 1 : 7));
    }

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
