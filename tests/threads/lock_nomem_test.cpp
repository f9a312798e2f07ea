// Locks when the pool has no room for the cleanup record that would release
// them: the creation fails with KIV_ENOMEM and closes what it made, instead
// of reporting success for a lock whose handles the pool never closes.
#include <windows.h>

#include <functional>
#include <string>

#include "exhaust.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"
#include "win_text.h"

namespace {

int quiet_abort(int) {
    return 0;
}

// What a pool cleanup record takes.
constexpr kiv_size_t kCleanupRecord = 16;

// A creation into a pool; returns its status and stores the object made.
using Make = std::function<kiv_status_t(kiv_pool_t *, void **)>;

// The bytes a creation takes from a fresh pool of its own.
kiv_size_t cost_of(const Make &make) {
    kiv_pool_t *fresh = nullptr;
    EXPECT_KIV_OK(kiv_pool_create_unmanaged_ex(&fresh, quiet_abort, nullptr));
    const char *before = fresh->active->first_avail;
    void *made = nullptr;
    EXPECT_KIV_OK(make(fresh, &made));
    const auto used = static_cast<kiv_size_t>(fresh->active->first_avail - before);
    kiv_pool_destroy(fresh);
    return used;
}

TEST(LockNoMemory, CreationWithoutRoomForItsCleanupFailsAndClosesItsHandles) {
    const std::string proc_name = kiv_test::unique_name("kiv-nomem");
    struct Case {
        const char *name;
        Make make;
    };
    const Case cases[] = {
        {"thread mutex",
         [](kiv_pool_t *p, void **out) {
             return kiv_thread_mutex_create(reinterpret_cast<kiv_thread_mutex_t **>(out),
                                            KIV_THREAD_MUTEX_DEFAULT, p);
         }},
        {"unnested thread mutex",
         [](kiv_pool_t *p, void **out) {
             return kiv_thread_mutex_create(reinterpret_cast<kiv_thread_mutex_t **>(out),
                                            KIV_THREAD_MUTEX_UNNESTED, p);
         }},
        {"read-write lock",
         [](kiv_pool_t *p, void **out) {
             return kiv_thread_rwlock_create(reinterpret_cast<kiv_thread_rwlock_t **>(out), p);
         }},
        {"condition variable",
         [](kiv_pool_t *p, void **out) {
             return kiv_thread_cond_create(reinterpret_cast<kiv_thread_cond_t **>(out), p);
         }},
        {"process mutex",
         [&](kiv_pool_t *p, void **out) {
             return kiv_proc_mutex_create(reinterpret_cast<kiv_proc_mutex_t **>(out), proc_name.c_str(),
                                          KIV_LOCK_DEFAULT, p);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kiv_size_t cost = cost_of(c.make);
        ASSERT_GE(cost, kCleanupRecord);
        kiv_pool_t *tight = nullptr;
        ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&tight, quiet_abort, nullptr));
        // Leaves room for everything but the cleanup record.
        kiv_memnode_t *active = tight->active;
        const auto avail = static_cast<kiv_size_t>(active->endp - active->first_avail);
        ASSERT_NE(kiv_palloc(tight, avail - (cost - kCleanupRecord)), nullptr);
        void *made = nullptr;
        kiv_status_t rv;
        {
            kiv_test::MemoryExhaustion exhaust;
            rv = c.make(tight, &made);
        }
        EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
        EXPECT_EQ(made, nullptr);
        kiv_pool_destroy(tight);
    }
    // The named lock shows that its handle was closed: no such mutex is
    // left in the system.
    HANDLE left = OpenMutexW(SYNCHRONIZE, FALSE, (L"Global\\" + kiv_test::widen(proc_name)).c_str());
    EXPECT_EQ(left, nullptr) << "the failed creation closed its mutex";
    if (left != nullptr) {
        CloseHandle(left);
    }
}

}  // namespace
