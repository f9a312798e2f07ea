// Pools: arenas in a tree, each with a ring of nodes from an allocator and
// lists of cleanups that release what lives in it.
#include <cstring>
#include <initializer_list>

#include "internal/platform.h"
#include "kiv_proc.h"
#include "kiv_thread_mutex.h"
#include "kiv_time.h"
#include "memory/cleanup.h"
#include "memory/pool_internal.h"

using namespace kiv;

namespace {

// A 32-bit count: nested initialisation must not wrap after 256 calls.
kiv_uint32_t kiv_pools_initialized = 0;
kiv_pool_t *global_pool = nullptr;
kiv_allocator_t *global_allocator = nullptr;

inline void call_abort(const kiv_pool_t *pool, kiv_status_t status) noexcept {
    if (pool->abort_fn) {
        pool->abort_fn(status);
    }
}

// Places the pool record at the start of a fresh node and makes the node a
// ring of one.
kiv_pool_t *pool_from_node(kiv_memnode_t *node, kiv_allocator_t *allocator,
                           kiv_abortfunc_t abort_fn) noexcept {
    node->next = node;
    node->ref = &node->next;
    auto *pool = reinterpret_cast<kiv_pool_t *>(node->first_avail);
    KIV_UNPOISON(pool, kPoolRecordSize);
    node->first_avail += kPoolRecordSize;
    std::memset(pool, 0, sizeof(*pool));
    pool->self_first_avail = node->first_avail;
    pool->allocator = allocator;
    pool->active = pool->self = node;
    pool->abort_fn = abort_fn;
    return pool;
}

void run_cleanups(kiv_cleanup_t **list) noexcept {
    // Unlink before calling, so that a cleanup registered or killed by a
    // running cleanup sees a consistent list.
    kiv_cleanup_t *c;
    while ((c = *list) != nullptr) {
        *list = c->next;
        c->plain_cleanup_fn(const_cast<void *>(c->data));
    }
}

// Ends the children noted on a pool: those that have ended are only reaped;
// every other one, unless noted never to be killed, is killed at once (a
// kill ends a process outright here, so there is nothing to gain by waiting
// for it to go first), given one short pause to exit, and reaped.
void free_proc_chain(kiv_process_chain_t *procs) noexcept {
    if (procs == nullptr) {
        return;
    }
    for (kiv_process_chain_t *pc = procs; pc != nullptr; pc = pc->next) {
        if (kiv_proc_wait(pc->proc, nullptr, nullptr, KIV_NOWAIT) != KIV_CHILD_NOTDONE) {
            pc->kill_how = KIV_KILL_NEVER;
        }
    }
    bool killed = false;
    for (kiv_process_chain_t *pc = procs; pc != nullptr; pc = pc->next) {
        if (pc->kill_how != KIV_KILL_NEVER) {
            // A child that cannot be killed would make the wait below block
            // the pool's clear or destroy for good: it is left running.
            if (kiv_proc_kill(pc->proc, 9) == KIV_SUCCESS) {
                pc->kill_how = KIV_KILL_ALWAYS;
                killed = true;
            } else {
                pc->kill_how = KIV_KILL_NEVER;
            }
        }
    }
    if (killed) {
        kiv_sleep(3000000 / 64);
    }
    for (kiv_process_chain_t *pc = procs; pc != nullptr; pc = pc->next) {
        if (pc->kill_how != KIV_KILL_NEVER) {
            kiv_proc_wait(pc->proc, nullptr, nullptr, KIV_WAIT);
        }
    }
}

// Everything clear and destroy share, in their fixed order: pre-cleanups,
// children (youngest first), cleanups, subprocesses.
void pool_release_contents(kiv_pool_t *pool) noexcept {
    run_cleanups(&pool->pre_cleanups);
    pool->pre_cleanups = nullptr;
    while (pool->child != nullptr) {
        kiv_pool_destroy(pool->child);
    }
    run_cleanups(&pool->cleanups);
    free_proc_chain(pool->subprocesses);
}

kiv_cleanup_t *remove_first_match(kiv_cleanup_t **list, const void *data,
                                  kiv_status_t (*fn)(void *)) noexcept {
    for (kiv_cleanup_t **ref = list; *ref != nullptr; ref = &(*ref)->next) {
        kiv_cleanup_t *c = *ref;
        if (c->data == data && c->plain_cleanup_fn == fn) {
            *ref = c->next;
            return c;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_pool_initialize(void) {
    if (kiv_pools_initialized++ != 0) {
        return KIV_SUCCESS;
    }
    kiv_status_t rv = kiv_allocator_create(&global_allocator);
    if (rv != KIV_SUCCESS) {
        kiv_pools_initialized = 0;
        return rv;
    }
    rv = kiv_pool_create_ex(&global_pool, nullptr, nullptr, global_allocator);
    if (rv != KIV_SUCCESS) {
        kiv_allocator_destroy(global_allocator);
        global_allocator = nullptr;
        kiv_pools_initialized = 0;
        return rv;
    }
    kiv_pool_tag(global_pool, "kiv_global_pool");

    kiv_thread_mutex_t *mutex = nullptr;
    rv = kiv_thread_mutex_create(&mutex, KIV_THREAD_MUTEX_DEFAULT, global_pool);
    if (rv != KIV_SUCCESS) {
        // Undo everything: leaving the count raised would make the next
        // initialisation report success with an unguarded allocator.
        kiv_allocator_owner_set(global_allocator, global_pool);
        kiv_pool_destroy(global_pool);
        global_pool = nullptr;
        global_allocator = nullptr;
        kiv_pools_initialized = 0;
        return rv;
    }
    kiv_allocator_mutex_set(global_allocator, mutex);
    kiv_allocator_owner_set(global_allocator, global_pool);
    return KIV_SUCCESS;
}

KIV_DECLARE(void) kiv_pool_terminate(void) {
    if (kiv_pools_initialized == 0) {
        return;
    }
    if (--kiv_pools_initialized != 0) {
        return;
    }
    kiv_pool_destroy(global_pool);  // as owner, it takes the allocator along
    global_pool = nullptr;
    global_allocator = nullptr;
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_ex(kiv_pool_t **newpool, kiv_pool_t *parent, kiv_abortfunc_t abort_fn,
                   kiv_allocator_t *allocator) {
    *newpool = nullptr;
    if (parent == nullptr) {
        parent = global_pool;
    }
    if (abort_fn == nullptr && parent != nullptr) {
        abort_fn = parent->abort_fn;
    }
    if (allocator == nullptr) {
        if (parent == nullptr) {
            // No pool system yet: nothing to take an allocator from.
            return KIV_ENOPOOL;
        }
        allocator = parent->allocator;
    }

    // A child that shares its parent's guarded allocator takes its node and
    // joins the parent's child list under one hold of the mutex.
    kiv_thread_mutex_t *held = nullptr;
    kiv_memnode_t *node;
    if (parent != nullptr && parent->allocator == allocator && allocator->mutex != nullptr) {
        held = allocator->mutex;
        kiv_thread_mutex_lock(held);
        node = allocator_take_locked(allocator, kFirstNodeIndex);
        if (node == nullptr) {
            kiv_thread_mutex_unlock(held);  // never call malloc under the lock
            held = nullptr;
            node = allocator_fresh(kMinAlloc, kFirstNodeIndex);
        }
    } else {
        node = kiv_allocator_alloc(allocator, kFirstNodeRequest);
    }
    if (node == nullptr) {
        if (abort_fn) {
            abort_fn(KIV_ENOMEM);
        }
        return KIV_ENOMEM;
    }
    kiv_pool_t *pool = pool_from_node(node, allocator, abort_fn);
    pool->parent = parent;
    if (parent != nullptr) {
        if (held == nullptr) {
            held = parent->allocator->mutex;
            if (held != nullptr) {
                kiv_thread_mutex_lock(held);
            }
        }
        pool->sibling = parent->child;
        if (pool->sibling != nullptr) {
            pool->sibling->ref = &pool->sibling;
        }
        parent->child = pool;
        pool->ref = &parent->child;
        if (held != nullptr) {
            kiv_thread_mutex_unlock(held);
        }
    }
    *newpool = pool;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_unmanaged_ex(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator) {
    *newpool = nullptr;
    if (kiv_pools_initialized == 0) {
        return KIV_ENOPOOL;
    }
    kiv_allocator_t *own = nullptr;
    if (allocator == nullptr) {
        if (kiv_allocator_create(&own) != KIV_SUCCESS) {
            if (abort_fn) {
                abort_fn(KIV_ENOMEM);
            }
            return KIV_ENOMEM;
        }
        allocator = own;
    }
    kiv_memnode_t *node = kiv_allocator_alloc(allocator, kFirstNodeRequest);
    if (node == nullptr) {
        if (abort_fn) {
            abort_fn(KIV_ENOMEM);
        }
        if (own != nullptr) {
            kiv_allocator_destroy(own);
        }
        return KIV_ENOMEM;
    }
    kiv_pool_t *pool = pool_from_node(node, allocator, abort_fn);
    if (own != nullptr) {
        kiv_allocator_owner_set(own, pool);
    }
    *newpool = pool;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_core_ex(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator) {
    return kiv_pool_create_unmanaged_ex(newpool, abort_fn, allocator);
}

KIV_DECLARE(void *) kiv_palloc(kiv_pool_t *pool, kiv_size_t in_size) {
    const kiv_size_t size = align8(in_size);
    if (size < in_size) {
        call_abort(pool, KIV_ENOMEM);
        return nullptr;
    }
    kiv_memnode_t *active = pool->active;
    // The common path: a bounds check and a pointer bump.
    if (size <= node_free_space(active)) {
        void *mem = active->first_avail;
        active->first_avail += size;
        KIV_UNPOISON(mem, size);
        return mem;
    }

    // Only the node right after active, the roomiest one, is worth trying.
    kiv_memnode_t *node = active->next;
    if (size <= node_free_space(node)) {
        list_remove(node);
    } else {
        node = kiv_allocator_alloc(pool->allocator, size);
        if (node == nullptr) {
            call_abort(pool, KIV_ENOMEM);
            return nullptr;
        }
    }
    node->free_index = 0;
    void *mem = node->first_avail;
    node->first_avail += size;
    KIV_UNPOISON(mem, size);
    list_insert(node, active);
    pool->active = node;
    refile_displaced(active);
    return mem;
}

KIV_DECLARE(void *) kiv_pcalloc(kiv_pool_t *pool, kiv_size_t size) {
    void *mem = kiv_palloc(pool, size);
    if (mem != nullptr) {
        std::memset(mem, 0, size);
    }
    return mem;
}

KIV_DECLARE(void) kiv_pool_clear(kiv_pool_t *pool) {
    pool_release_contents(pool);
    pool->cleanups = nullptr;
    pool->free_cleanups = nullptr;
    pool->subprocesses = nullptr;
    pool->user_data = nullptr;

    kiv_memnode_t *active = pool->active = pool->self;
    active->first_avail = pool->self_first_avail;
    KIV_POISON(active->first_avail, node_free_space(active));
    if (active->next == active) {
        return;
    }
    // Cut the ring before self and hand the rest back in one call.
    *active->ref = nullptr;
    kiv_allocator_free(pool->allocator, active->next);
    active->next = active;
    active->ref = &active->next;
}

KIV_DECLARE(void) kiv_pool_destroy(kiv_pool_t *pool) {
    pool_release_contents(pool);

    // Everything needed after the record is gone, read while it is not.
    kiv_allocator_t *allocator = pool->allocator;
    kiv_memnode_t *self = pool->self;
    const bool owns_allocator = kiv_allocator_owner_get(allocator) == pool;

    if (pool->parent != nullptr) {
        kiv_thread_mutex_t *mutex = pool->parent->allocator->mutex;
        if (mutex != nullptr) {
            kiv_thread_mutex_lock(mutex);
        }
        *pool->ref = pool->sibling;
        if (pool->sibling != nullptr) {
            pool->sibling->ref = pool->ref;
        }
        if (mutex != nullptr && !owns_allocator && pool->parent->allocator == allocator) {
            // Same guarded allocator: give the nodes back under this hold.
            *self->ref = nullptr;
            kiv_memnode_t *release = allocator_give_locked(allocator, self);  // the record goes here
            kiv_thread_mutex_unlock(mutex);
            allocator_release(release);
            return;
        }
        if (mutex != nullptr) {
            kiv_thread_mutex_unlock(mutex);
        }
    }

    *self->ref = nullptr;
    if (owns_allocator) {
        // The allocator's mutex lived in this pool and a cleanup above has
        // destroyed it.
        kiv_allocator_mutex_set(allocator, nullptr);
    }
    kiv_allocator_free(allocator, self);  // the pool record goes with it
    if (owns_allocator) {
        kiv_allocator_destroy(allocator);
    }
}

KIV_DECLARE(void) kiv_pool_abort_set(kiv_abortfunc_t abort_fn, kiv_pool_t *pool) {
    pool->abort_fn = abort_fn;
}

KIV_DECLARE(kiv_abortfunc_t) kiv_pool_abort_get(kiv_pool_t *pool) {
    return pool->abort_fn;
}

KIV_DECLARE(kiv_pool_t *) kiv_pool_parent_get(kiv_pool_t *pool) {
    return pool->parent;
}

KIV_DECLARE(kiv_allocator_t *) kiv_pool_allocator_get(kiv_pool_t *pool) {
    return pool->allocator;
}

KIV_DECLARE(void) kiv_pool_note_subprocess(kiv_pool_t *pool, kiv_proc_t *proc, kiv_kill_conditions_e how) {
    auto *pc = static_cast<kiv_process_chain_t *>(kiv_palloc(pool, sizeof(kiv_process_chain_t)));
    if (pc == nullptr) {
        return;
    }
    pc->proc = proc;
    pc->kill_how = how;
    pc->next = pool->subprocesses;
    pool->subprocesses = pc;
}

KIV_DECLARE(void) kiv_pool_tag(kiv_pool_t *pool, const char *tag) {
    pool->tag = tag;
}

KIV_DECLARE(int) kiv_pool_is_ancestor(kiv_pool_t *a, kiv_pool_t *b) {
    if (a == nullptr) {
        return 1;
    }
    for (; b != nullptr; b = b->parent) {
        if (a == b) {
            return 1;
        }
    }
    return 0;
}

KIV_DECLARE(void)
kiv_pool_cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                          kiv_status_t (*child_cleanup)(void *)) {
    // Without room for the record nothing is registered; the abort
    // function has been told.
    kiv::cleanup_register(pool, data, plain_cleanup, child_cleanup, true);
}

KIV_DECLARE(void)
kiv_pool_pre_cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *)) {
    if (pool == nullptr) {
        return;
    }
    kiv_cleanup_t *c = kiv::cleanup_record(pool);
    if (c == nullptr) {
        return;
    }
    c->data = data;
    c->plain_cleanup_fn = plain_cleanup;
    c->child_cleanup_fn = nullptr;
    c->next = pool->pre_cleanups;
    pool->pre_cleanups = c;
}

KIV_DECLARE(void) kiv_pool_cleanup_kill(kiv_pool_t *pool, const void *data, kiv_status_t (*cleanup)(void *)) {
    if (pool == nullptr) {
        return;
    }
    for (kiv_cleanup_t **list : {&pool->cleanups, &pool->pre_cleanups}) {
        kiv_cleanup_t *c = remove_first_match(list, data, cleanup);
        if (c != nullptr) {
            c->next = pool->free_cleanups;
            pool->free_cleanups = c;
        }
    }
}

KIV_DECLARE(void)
kiv_pool_child_cleanup_set(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                           kiv_status_t (*child_cleanup)(void *)) {
    if (pool == nullptr) {
        return;
    }
    for (kiv_cleanup_t *c = pool->cleanups; c != nullptr; c = c->next) {
        if (c->data == data && c->plain_cleanup_fn == plain_cleanup) {
            c->child_cleanup_fn = child_cleanup;
            return;
        }
    }
}

KIV_DECLARE(kiv_status_t)
kiv_pool_cleanup_run(kiv_pool_t *pool, void *data, kiv_status_t (*cleanup)(void *)) {
    kiv_pool_cleanup_kill(pool, data, cleanup);
    return cleanup(data);
}

KIV_DECLARE(void) kiv_pool_cleanup_for_exec(void) {}

KIV_DECLARE(kiv_status_t) kiv_pool_cleanup_null(void *data) {
    (void)data;
    return KIV_SUCCESS;
}

// Debug forms: the location string is for callers' own tracing and ignored.

KIV_DECLARE(void *) kiv_palloc_debug(kiv_pool_t *pool, kiv_size_t size, const char *) {
    return kiv_palloc(pool, size);
}

KIV_DECLARE(void *) kiv_pcalloc_debug(kiv_pool_t *pool, kiv_size_t size, const char *) {
    return kiv_pcalloc(pool, size);
}

KIV_DECLARE(void) kiv_pool_clear_debug(kiv_pool_t *pool, const char *) {
    kiv_pool_clear(pool);
}

KIV_DECLARE(void) kiv_pool_destroy_debug(kiv_pool_t *pool, const char *) {
    kiv_pool_destroy(pool);
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_ex_debug(kiv_pool_t **newpool, kiv_pool_t *parent, kiv_abortfunc_t abort_fn,
                         kiv_allocator_t *allocator, const char *) {
    return kiv_pool_create_ex(newpool, parent, abort_fn, allocator);
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_core_ex_debug(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator,
                              const char *) {
    return kiv_pool_create_unmanaged_ex(newpool, abort_fn, allocator);
}

KIV_DECLARE(kiv_status_t)
kiv_pool_create_unmanaged_ex_debug(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator,
                                   const char *) {
    return kiv_pool_create_unmanaged_ex(newpool, abort_fn, allocator);
}

}  // extern "C"
