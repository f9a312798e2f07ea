// Formatting straight into a pool: the text is written into the active
// node's free space and moved to a bigger place only when it outgrows it.
#include <cstring>

#include "internal/failure.h"
#include "internal/platform.h"
#include "kiv_format.h"
#include "memory/pool_internal.h"

using namespace kiv;

namespace {

// The formatter hands its flush function the window's address; the window
// is the first field, so that address is the whole record's.
struct kiv_psprintf_data_t {
    kiv_vformatter_buff_t vbuff;
    kiv_memnode_t *node;  // holds the text so far, from its first_avail on
    kiv_pool_t *pool;
    kiv_byte_t got_a_new_node;  // the text lives in a fresh node outside the ring
    kiv_memnode_t *free;        // fresh nodes the text has outgrown
};
static_assert(offsetof(kiv_psprintf_data_t, vbuff) == 0);

// Smallest place a growing text moves to; it also keeps a window with room
// for one character and the NUL when the text so far is empty.
constexpr kiv_size_t kMinStringSize = 32;

// The window leaves the node's last byte free for the terminating NUL. The
// text is written into free space that pools keep unaddressable under the
// address sanitizer, so the whole free part of the node is opened for it.
inline void open_window(kiv_psprintf_data_t *ps, kiv_memnode_t *node, kiv_size_t cur_len) noexcept {
    KIV_UNPOISON(node->first_avail, node_free_space(node));
    ps->node = node;
    ps->vbuff.cur_pos = node->first_avail + cur_len;
    ps->vbuff.end_pos = node->endp - 1;
}

int psprintf_flush(kiv_vformatter_buff_t *vbuff) {
    auto *ps = reinterpret_cast<kiv_psprintf_data_t *>(vbuff);
    kiv_memnode_t *const old = ps->node;
    kiv_pool_t *const pool = ps->pool;
    const auto cur_len = static_cast<kiv_size_t>(ps->vbuff.cur_pos - old->first_avail);
    if (cur_len > static_cast<kiv_size_t>(-1) / 2) {
        return -1;
    }
    kiv_size_t size = 2 * cur_len;
    if (size < kMinStringSize) {
        size = kMinStringSize;
    }

    kiv_memnode_t *node = old->next;
    if (!ps->got_a_new_node && node != old && size <= node_free_space(node)) {
        // The roomiest idle node of the ring becomes active. The old node
        // keeps its first_avail: the partial text is about to be copied
        // away, so its bytes count as free when it is re-filed.
        list_remove(node);
        list_insert(node, old);
        node->free_index = 0;
        pool->active = node;
        refile_displaced(old);
    } else {
        node = kiv_allocator_alloc(pool->allocator, size);
        if (node == nullptr) {
            return -1;
        }
        if (ps->got_a_new_node) {
            old->next = ps->free;
            ps->free = old;
        }
        ps->got_a_new_node = 1;
    }
    open_window(ps, node, cur_len);
    std::memcpy(node->first_avail, old->first_avail, cur_len);
    // The node left behind holds nothing of the text any more.
    KIV_POISON(old->first_avail, node_free_space(old));
    return 0;
}

}  // namespace

extern "C" {

KIV_DECLARE(char *) kiv_pvsprintf(kiv_pool_t *pool, const char *fmt, va_list ap) {
    kiv_psprintf_data_t ps{};
    ps.pool = pool;
    open_window(&ps, pool->active, 0);

    bool ok = true;
    // With no free byte at all the window would be empty and even the NUL
    // would not fit: move before the first character.
    if (ps.node->first_avail == ps.node->endp) {
        ok = psprintf_flush(&ps.vbuff) == 0;
    }
    if (ok) {
        ok = kiv_vformatter(psprintf_flush, &ps.vbuff, fmt, ap) != -1;
    }
    if (!ok) {
        KIV_POISON(ps.node->first_avail, node_free_space(ps.node));
        if (ps.got_a_new_node) {
            ps.node->next = ps.free;
            ps.free = ps.node;
        }
        if (ps.free != nullptr) {
            kiv_allocator_free(pool->allocator, ps.free);
        }
        kiv::report_nomem(pool);
        return nullptr;
    }

    *ps.vbuff.cur_pos = '\0';
    kiv_memnode_t *node = ps.node;
    char *text = node->first_avail;
    // Node sizes are whole pages and every block is a multiple of 8, so the
    // rounded length still ends within the node.
    node->first_avail += align8(static_cast<kiv_size_t>(ps.vbuff.cur_pos + 1 - text));
    KIV_POISON(node->first_avail, node_free_space(node));

    if (ps.free != nullptr) {
        kiv_allocator_free(pool->allocator, ps.free);
    }
    if (ps.got_a_new_node) {
        kiv_memnode_t *active = pool->active;
        node->free_index = 0;
        list_insert(node, active);
        pool->active = node;
        refile_displaced(active);
    }
    return text;
}

KIV_DECLARE_NONSTD(char *) kiv_psprintf(kiv_pool_t *pool, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *text = kiv_pvsprintf(pool, fmt, ap);
    va_end(ap);
    return text;
}

}  // extern "C"
