// Every creation that owns a system resource, into a pool that has room for
// the object but not for the cleanup record that would release it: the
// creation fails with KIV_ENOMEM, does not call the pool's abort function
// (the status is the report), and closes what it made, so the process has
// exactly the handles it had before. Without the check it would report
// success for an object whose handles no pool ever closes.
#include <windows.h>
#include <winsock2.h>

#include <functional>
#include <string>
#include <vector>

#include "exhaust.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"
#include "scratch.h"

namespace kiv_test {
namespace {

int abort_calls = 0;

int counting_abort(int) {
    ++abort_calls;
    return 0;
}

// What a pool cleanup record takes.
constexpr kiv_size_t kCleanupRecord = sizeof(kiv_cleanup_t);

struct Case {
    const char *name;
    // The creation into a pool. What it made stays in the pool.
    std::function<kiv_status_t(kiv_pool_t *)> make;
    // How many cleanup records the creation registers last (the two ends of
    // a pipe register two): each of them missing is tried.
    int cleanups = 1;
    // Address space the creation maps (views, in 64 KiB pieces), which the
    // exhaustion must leave it.
    int holes = 0;
    // Runs before every creation, outside the handle count (a connection to
    // accept, a caller's handle to wrap).
    std::function<void()> prepare = [] {};
    // Checked after a failed creation (a backing file is gone, say), after
    // the handle count; then releases what the caller still owns.
    std::function<void()> after_failure = [] {};
};

// Makes the pool's active node one with at least `bytes` free, so that a
// creation of any size is laid out in one node and its cost can be measured
// and budgeted there. The node the pool had is filled first: the pool tries
// the node after its active one before it asks for a new one, and that node
// must not offer room either.
void one_roomy_node(kiv_pool_t *pool, kiv_size_t bytes) {
    kiv_memnode_t *first = pool->active;
    ASSERT_NE(kiv_palloc(pool, static_cast<kiv_size_t>(first->endp - first->first_avail)), nullptr);
    auto *block = static_cast<char *>(kiv_palloc(pool, bytes));
    ASSERT_NE(block, nullptr);
    ASSERT_NE(pool->active, first);
    // The block's bytes become free again.
    pool->active->first_avail = block;
}

constexpr kiv_size_t kRoomyNode = 64 * 1024;

class CreationWithoutItsCleanup : public ScratchTest {
protected:
    // The bytes a creation takes from a fresh pool of its own. Also the
    // warm-up: whatever the system opens once per process for this kind of
    // object is open before the handles are counted.
    kiv_size_t cost_of(const Case &c) {
        kiv_pool_t *fresh = nullptr;
        EXPECT_KIV_OK(kiv_pool_create_unmanaged_ex(&fresh, counting_abort, nullptr));
        one_roomy_node(fresh, kRoomyNode);
        c.prepare();
        const kiv_memnode_t *node = fresh->active;
        const char *before = node->first_avail;
        EXPECT_KIV_OK(c.make(fresh));
        EXPECT_EQ(fresh->active, node) << "the creation fits in one node";
        const auto used = static_cast<kiv_size_t>(fresh->active->first_avail - before);
        kiv_pool_destroy(fresh);
        return used;
    }

    // The creation into a pool with exactly `room` bytes for it and no way
    // to get more; the pool is destroyed after `after`.
    void make_with_room(const Case &c, kiv_size_t room, const std::function<void(kiv_status_t)> &after) {
        kiv_pool_t *tight = nullptr;
        ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&tight, counting_abort, nullptr));
        one_roomy_node(tight, kRoomyNode);
        kiv_memnode_t *active = tight->active;
        const auto avail = static_cast<kiv_size_t>(active->endp - active->first_avail);
        ASSERT_GT(avail, room);
        ASSERT_NE(kiv_palloc(tight, avail - room), nullptr);
        c.prepare();
        abort_calls = 0;
        kiv_status_t rv;
        {
            MemoryExhaustion exhaust(8192, c.holes);
            rv = c.make(tight);
        }
        after(rv);
        kiv_pool_destroy(tight);
    }

    // Room for everything the creation allocates but its last `missing`
    // cleanup records, for each of them in turn.
    void run(const Case &c) {
        SCOPED_TRACE(c.name);
        const kiv_size_t cost = cost_of(c);
        ASSERT_GE(cost, kCleanupRecord * static_cast<kiv_size_t>(c.cleanups));
        for (int missing = 1; missing <= c.cleanups; ++missing) {
            SCOPED_TRACE(testing::Message() << missing << " cleanup record(s) short");
            unsigned long before = 0;
            Case counted = c;
            counted.prepare = [&] {
                c.prepare();
                before = open_handle_count();
            };
            make_with_room(
                counted, cost - kCleanupRecord * static_cast<kiv_size_t>(missing), [&](kiv_status_t rv) {
                    const int aborts = abort_calls;
                    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
                    EXPECT_EQ(aborts, 0) << "the status reports the failure; the abort function is not told";
                    EXPECT_EQ(open_handle_count(), before) << "the failed creation closed what it made";
                    c.after_failure();
                });
        }
    }
};

TEST_F(CreationWithoutItsCleanup, FilesDirectoriesAndLocks) {
    put("entry.txt", "x");
    const std::string file = path("made.txt");
    const std::string proc_name = unique_name("kiv-cleanups");
    kiv_file_t *source = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&source, path("source.txt").c_str(),
                                KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND, KIV_FPROT_OS_DEFAULT,
                                pool));
    // A file to move with kiv_file_setaside: a new one each time, since a
    // successful move takes it.
    kiv_file_t *to_move = nullptr;
    const Case cases[] = {
        {.name = "file",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_file_t *f = nullptr;
                 return kiv_file_open(&f, file.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE,
                                      KIV_FPROT_OS_DEFAULT, p);
             }},
        {.name = "buffered file",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_file_t *f = nullptr;
                 return kiv_file_open(&f, file.c_str(),
                                      KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED,
                                      KIV_FPROT_OS_DEFAULT, p);
             }},
        {.name = "file dup",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_file_t *f = nullptr;
                 return kiv_file_dup(&f, source, p);
             }},
        {.name = "file setaside",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_file_t *f = nullptr;
                 return kiv_file_setaside(&f, to_move, p);
             },
         .prepare =
             [&] {
                 ASSERT_KIV_OK(kiv_file_open(&to_move, path("moved.txt").c_str(),
                                             KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND,
                                             KIV_FPROT_OS_DEFAULT, pool));
             },
         .after_failure =
             [&] {
                 // The failed move left the object whole: it still writes
                 // and closes.
                 kiv_size_t n = 4;
                 EXPECT_KIV_OK(kiv_file_write(to_move, "kept", &n));
                 EXPECT_KIV_OK(kiv_file_close(to_move));
             }},
        {.name = "directory",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_dir_t *d = nullptr;
                 return kiv_dir_open(&d, dir_.c_str(), p);
             }},
        {.name = "thread mutex",
         .make =
             [](kiv_pool_t *p) {
                 kiv_thread_mutex_t *m = nullptr;
                 return kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_DEFAULT, p);
             }},
        {.name = "read-write lock",
         .make =
             [](kiv_pool_t *p) {
                 kiv_thread_rwlock_t *l = nullptr;
                 return kiv_thread_rwlock_create(&l, p);
             }},
        {.name = "condition variable",
         .make =
             [](kiv_pool_t *p) {
                 kiv_thread_cond_t *c = nullptr;
                 return kiv_thread_cond_create(&c, p);
             }},
        {.name = "process mutex",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_proc_mutex_t *m = nullptr;
                 return kiv_proc_mutex_create(&m, proc_name.c_str(), KIV_LOCK_DEFAULT, p);
             }},
    };
    for (const Case &c : cases) {
        run(c);
    }
}

TEST_F(CreationWithoutItsCleanup, PipesAndProcessStreams) {
    HANDLE caller_read = nullptr;
    HANDLE caller_write = nullptr;
    std::vector<Case> cases;
    for (kiv_int32_t mode : {KIV_FULL_BLOCK, KIV_FULL_NONBLOCK, KIV_READ_BLOCK, KIV_WRITE_BLOCK}) {
        cases.push_back({.name = "pipe",
                         .make =
                             [mode](kiv_pool_t *p) {
                                 kiv_file_t *in = nullptr;
                                 kiv_file_t *out = nullptr;
                                 return kiv_file_pipe_create_ex(&in, &out, mode, p);
                             },
                         .cleanups = 2});
    }
    cases.push_back({.name = "wrapped pipe end the pool closes",
                     .make =
                         [&](kiv_pool_t *p) {
                             kiv_file_t *end = nullptr;
                             return kiv_os_pipe_put_ex(&end, &caller_write, 1, p);
                         },
                     .prepare = [&] { ASSERT_TRUE(CreatePipe(&caller_read, &caller_write, nullptr, 0)); },
                     .after_failure =
                         [&] {
                             // The caller's handle stays the caller's: open.
                             EXPECT_TRUE(CloseHandle(caller_write));
                             EXPECT_TRUE(CloseHandle(caller_read));
                         }});
    // One stream at a time: each is one pipe, whose two ends register last.
    const kiv_int32_t none = KIV_NO_PIPE;
    for (const auto &streams : {std::vector<kiv_int32_t>{KIV_FULL_BLOCK, none, none},
                                std::vector<kiv_int32_t>{none, KIV_FULL_NONBLOCK, none},
                                std::vector<kiv_int32_t>{none, none, KIV_PARENT_BLOCK}}) {
        cases.push_back({.name = "process attributes' pipe",
                         .make =
                             [streams](kiv_pool_t *p) {
                                 kiv_procattr_t *attr = nullptr;
                                 kiv_status_t rv = kiv_procattr_create(&attr, p);
                                 if (rv == KIV_SUCCESS) {
                                     rv = kiv_procattr_io_set(attr, streams[0], streams[1], streams[2]);
                                 }
                                 return rv;
                             },
                         .cleanups = 2});
    }
    for (const Case &c : cases) {
        run(c);
    }
    // The read end of the pipe whose write end the successful warm-up
    // handed to its pool.
    CloseHandle(caller_read);
}

TEST_F(CreationWithoutItsCleanup, SocketsAndPollsets) {
    kiv_socket_t *listener = nullptr;
    kiv_sockaddr_t *where = nullptr;
    {
        kiv_sockaddr_t *sa = nullptr;
        ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, 0, 0, pool));
        ASSERT_KIV_OK(kiv_socket_create(&listener, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
        ASSERT_KIV_OK(kiv_socket_bind(listener, sa));
        ASSERT_KIV_OK(kiv_socket_listen(listener, 16));
        ASSERT_KIV_OK(kiv_socket_addr_get(&where, KIV_LOCAL, listener));
    }
    // Connections to accept, made by raw clients and closed at the end.
    std::vector<SOCKET> clients;
    SOCKET adopted = INVALID_SOCKET;
    std::vector<Case> cases = {
        {.name = "socket",
         .make =
             [](kiv_pool_t *p) {
                 kiv_socket_t *s = nullptr;
                 return kiv_socket_create(&s, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, p);
             }},
        {.name = "accepted connection",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_socket_t *s = nullptr;
                 return kiv_socket_accept(&s, listener, p);
             },
         .prepare =
             [&] {
                 SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                 ASSERT_NE(c, INVALID_SOCKET);
                 clients.push_back(c);
                 ASSERT_EQ(connect(c, reinterpret_cast<const sockaddr *>(&where->addr), where->addr_len), 0);
             }},
        {.name = "adopted socket",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_socket_t *s = nullptr;
                 kiv_os_sock_info_t info{};
                 info.os_sock = &adopted;
                 info.family = AF_INET;
                 info.type = SOCK_STREAM;
                 info.protocol = IPPROTO_TCP;
                 const kiv_status_t rv = kiv_os_sock_make(&s, &info, p);
                 EXPECT_EQ(s == nullptr, rv != KIV_SUCCESS) << "no object without its cleanup";
                 return rv;
             },
         .prepare =
             [&] {
                 adopted = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                 ASSERT_NE(adopted, INVALID_SOCKET);
             },
         .after_failure =
             [&] {
                 // Not adopted: still the caller's, and open.
                 EXPECT_EQ(closesocket(adopted), 0);
             }},
    };
    // The wake-up channel is the loopback socket pair: its two ends register
    // their cleanups before the set registers its own.
    for (kiv_pollset_method_e method : {KIV_POLLSET_POLL, KIV_POLLSET_SELECT}) {
        cases.push_back({.name = "wakeable pollset and its socket pair",
                         .make =
                             [method](kiv_pool_t *p) {
                                 kiv_pollset_t *set = nullptr;
                                 return kiv_pollset_create_ex(&set, 4, p, KIV_POLLSET_WAKEABLE, method);
                             },
                         .cleanups = 3});
    }
    // A completion-port set holds its port and a helper socket; its wake-up
    // goes through the port.
    for (kiv_uint32_t flags : {0u, static_cast<kiv_uint32_t>(KIV_POLLSET_WAKEABLE)}) {
        cases.push_back({.name = "completion-port pollset", .make = [flags](kiv_pool_t *p) {
                             kiv_pollset_t *set = nullptr;
                             return kiv_pollset_create_ex(&set, 4, p, flags | KIV_POLLSET_NODEFAULT,
                                                          KIV_POLLSET_IOCP);
                         }});
    }
    cases.push_back({.name = "poll-callback set", .make = [](kiv_pool_t *p) {
                         kiv_pollcb_t *cb = nullptr;
                         const kiv_status_t rv = kiv_pollcb_create(&cb, 4, p, 0);
                         EXPECT_EQ(cb == nullptr, rv != KIV_SUCCESS);
                         return rv;
                     }});
    for (const Case &c : cases) {
        run(c);
    }
    for (SOCKET c : clients) {
        closesocket(c);
    }
}

TEST_F(CreationWithoutItsCleanup, MapsSegmentsAndModules) {
    kiv_file_t *mapped = nullptr;
    put("mapped.bin", std::string(4096, 'm'));
    ASSERT_KIV_OK(
        kiv_file_open(&mapped, path("mapped.bin").c_str(), KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool));
    kiv_mmap_t *map = nullptr;
    ASSERT_KIV_OK(kiv_mmap_create(&map, mapped, 0, 4096, KIV_MMAP_READ, pool));
    const std::string segment = path("segment.shm");
    const std::string shared = path("shared.shm");
    kiv_shm_t *existing = nullptr;
    ASSERT_KIV_OK(kiv_shm_create(&existing, 1024, shared.c_str(), pool));
    kiv_os_shm_t existing_handle = nullptr;
    ASSERT_KIV_OK(kiv_os_shm_get(&existing_handle, existing));
    // The test library beside this program. The test holds it loaded, so
    // that a load through the library maps nothing new, and shows by
    // unloading it at the end that the failed loads left no reference.
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(len, 0u);
    std::wstring dir(self, len);
    dir.erase(dir.find_last_of(L"\\/") + 1);
    const std::string library = narrow(dir + L"dso_test.dll");
    HMODULE held = LoadLibraryW((dir + L"dso_test.dll").c_str());
    ASSERT_NE(held, nullptr);
    const Case cases[] = {
        {.name = "memory map",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_mmap_t *m = nullptr;
                 return kiv_mmap_create(&m, mapped, 0, 4096, KIV_MMAP_READ, p);
             },
         .holes = 4},
        {.name = "memory map copy",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_mmap_t *m = nullptr;
                 return kiv_mmap_dup(&m, map, p);
             }},
        {.name = "anonymous segment",
         .make =
             [](kiv_pool_t *p) {
                 kiv_shm_t *m = nullptr;
                 return kiv_shm_create(&m, 1024, nullptr, p);
             },
         .holes = 4},
        {.name = "named segment",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_shm_t *m = nullptr;
                 return kiv_shm_create(&m, 1024, segment.c_str(), p);
             },
         .holes = 4,
         .after_failure =
             [&] {
                 EXPECT_EQ(contents("segment.shm"), "<missing>") << "the failed creation removed its file";
             }},
        {.name = "attached segment",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_shm_t *m = nullptr;
                 return kiv_shm_attach(&m, shared.c_str(), p);
             },
         .holes = 4},
        {.name = "wrapped segment",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_shm_t *m = nullptr;
                 return kiv_os_shm_put(&m, &existing_handle, p);
             },
         .holes = 4},
        {.name = "module",
         .make =
             [&](kiv_pool_t *p) {
                 kiv_dso_handle_t *d = nullptr;
                 return kiv_dso_load(&d, library.c_str(), p);
             },
         .holes = 4},
    };
    for (const Case &c : cases) {
        run(c);
    }
    ASSERT_TRUE(FreeLibrary(held));
    EXPECT_EQ(GetModuleHandleW(L"dso_test.dll"), nullptr) << "no failed load kept a reference";
    ASSERT_KIV_OK(kiv_mmap_delete(map));
}

// The cleanup of a named segment removes its backing file by the name it
// keeps: without room for that copy the creation fails too, and the file
// is gone (before, the segment was made without a name and its file
// outlived it).
TEST_F(CreationWithoutItsCleanup, NamedSegmentWithoutRoomForItsNameLeavesNoFile) {
    const std::string segment = path("unnamed.shm");
    const Case c{.name = "named segment",
                 .make =
                     [&](kiv_pool_t *p) {
                         kiv_shm_t *m = nullptr;
                         return kiv_shm_create(&m, 1024, segment.c_str(), p);
                     },
                 .holes = 4};
    const kiv_size_t cost = cost_of(c);
    const kiv_size_t name = kiv::align8(static_cast<kiv_size_t>(segment.size() + 1));
    make_with_room(c, cost - kCleanupRecord - name,
                   [&](kiv_status_t rv) { EXPECT_KIV_STATUS(KIV_ENOMEM, rv); });
    EXPECT_EQ(contents("unnamed.shm"), "<missing>") << "no backing file is left";
}

}  // namespace
}  // namespace kiv_test
