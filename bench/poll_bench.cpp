// Pollsets against raw select() and WSAPoll on the same sockets, a wake-up
// against a raw socket-pair write, and pipe throughput against raw
// ReadFile/WriteFile on the same pipe.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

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
