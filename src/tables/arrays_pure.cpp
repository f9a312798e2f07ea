// Growable arrays of fixed-size elements in pool memory.
#include <climits>
#include <cstring>

#include "internal/failure.h"
#include "internal/layout.h"
#include "memory/pool_internal.h"
#include "tables/arrays_internal.h"

static_assert(offsetof(kiv_array_header_t, elt_size) == sizeof(void *));
static_assert(offsetof(kiv_array_header_t, nelts) == sizeof(void *) + 4);
static_assert(offsetof(kiv_array_header_t, nalloc) == sizeof(void *) + 8);
// What the 32-bit build promises callers.
KIV_LAYOUT32(offsetof(kiv_array_header_t, elts) == 16);
KIV_LAYOUT32(sizeof(kiv_array_header_t) == 20);

namespace {

// Sizes are signed 32-bit quantities in the header, so element count times
// element size must stay within INT_MAX; the product is formed in 64 bits so
// that it cannot wrap before it is checked.
bool storage_bytes(long long nelts, int elt_size, kiv_size_t *bytes) noexcept {
    if (nelts < 0 || elt_size < 0) {
        return false;
    }
    const long long total = nelts * elt_size;
    if (total > INT_MAX) {
        return false;
    }
    *bytes = static_cast<kiv_size_t>(total);
    return true;
}

// Capacity for at least `needed` elements: `nalloc` doubled (1 when it is
// not positive) until it suffices. The doubling runs in 64 bits and stops
// at the first sufficient value, so it ends even for sizes that no signed
// 32-bit capacity can hold; those are refused by storage_bytes.
long long grown_capacity(int nalloc, long long needed) noexcept {
    long long cap = nalloc <= 0 ? 1 : 2LL * nalloc;
    while (cap < needed) {
        cap *= 2;
    }
    return cap;
}

// Moves arr to storage for new_cap elements, keeping its old nalloc elements
// and zero-filling the rest when clear is set.
bool grow(kiv_array_header_t *arr, long long new_cap, bool clear) noexcept {
    kiv_size_t bytes = 0;
    if (new_cap > INT_MAX || !storage_bytes(new_cap, arr->elt_size, &bytes)) {
        kiv::report_nomem(arr->pool);
        return false;
    }
    auto *storage = static_cast<char *>(kiv_palloc(arr->pool, bytes));
    if (storage == nullptr) {
        return false;
    }
    const kiv_size_t old_bytes =
        static_cast<kiv_size_t>(arr->nalloc > 0 ? arr->nalloc : 0) * static_cast<kiv_size_t>(arr->elt_size);
    if (old_bytes != 0) {
        std::memcpy(storage, arr->elts, old_bytes);
    }
    if (clear) {
        std::memset(storage + old_bytes, 0, bytes - old_bytes);
    }
    arr->elts = storage;
    arr->nalloc = static_cast<int>(new_cap);
    return true;
}

void *push(kiv_array_header_t *arr, bool clear) noexcept {
    if (arr->nelts == arr->nalloc && !grow(arr, grown_capacity(arr->nalloc, arr->nelts + 1LL), clear)) {
        return nullptr;
    }
    ++arr->nelts;
    return arr->elts + static_cast<kiv_size_t>(arr->nelts - 1) * static_cast<kiv_size_t>(arr->elt_size);
}

kiv_array_header_t *new_header(kiv_pool_t *pool) noexcept {
    return static_cast<kiv_array_header_t *>(kiv_palloc(pool, sizeof(kiv_array_header_t)));
}

}  // namespace

namespace kiv {

bool make_array_core(kiv_array_header_t *res, kiv_pool_t *pool, int nelts, int elt_size,
                     bool clear) noexcept {
    if (nelts < 1) {
        nelts = 1;
    }
    kiv_size_t bytes = 0;
    if (!storage_bytes(nelts, elt_size, &bytes)) {
        kiv::report_nomem(pool);
        return false;
    }
    auto *storage = static_cast<char *>(clear ? kiv_pcalloc(pool, bytes) : kiv_palloc(pool, bytes));
    if (storage == nullptr) {
        return false;
    }
    res->pool = pool;
    res->elt_size = elt_size;
    res->nelts = 0;
    res->nalloc = nelts;
    res->elts = storage;
    return true;
}

void copy_array_hdr_core(kiv_array_header_t *res, const kiv_array_header_t *arr) noexcept {
    res->elts = arr->elts;
    res->elt_size = arr->elt_size;
    res->nelts = arr->nelts;
    res->nalloc = arr->nelts;
}

bool array_cat(kiv_array_header_t *dst, const kiv_array_header_t *src) noexcept {
    // Elements are copied with dst's size; a src of another size would be
    // read out of bounds or cut apart.
    if (dst->elt_size != src->elt_size) {
        return false;
    }
    // Read once: src may be dst itself.
    const int count = src->nelts;
    if (count <= 0) {
        return count == 0;
    }
    const long long needed = static_cast<long long>(dst->nelts) + count;
    if (needed > dst->nalloc && !grow(dst, grown_capacity(dst->nalloc, needed), true)) {
        return false;
    }
    // src may share dst's storage (a header from kiv_array_copy_hdr taken
    // before dst was popped) and then describes elements that overlap the
    // place they go to.
    const auto elt_size = static_cast<kiv_size_t>(dst->elt_size);
    std::memmove(dst->elts + static_cast<kiv_size_t>(dst->nelts) * elt_size, src->elts,
                 static_cast<kiv_size_t>(count) * elt_size);
    dst->nelts += count;
    return true;
}

void *kiv_array_push_noclear(kiv_array_header_t *arr) noexcept {
    return push(arr, false);
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_array_header_t *) kiv_array_make(kiv_pool_t *pool, int nelts, int elt_size) {
    kiv_array_header_t *res = new_header(pool);
    if (res == nullptr || !kiv::make_array_core(res, pool, nelts, elt_size, true)) {
        return nullptr;
    }
    return res;
}

KIV_DECLARE(int) kiv_is_empty_array(const kiv_array_header_t *arr) {
    return arr == nullptr || arr->nelts == 0;
}

KIV_DECLARE(void) kiv_array_clear(kiv_array_header_t *arr) {
    arr->nelts = 0;
}

KIV_DECLARE(void *) kiv_array_push(kiv_array_header_t *arr) {
    return push(arr, true);
}

KIV_DECLARE(void *) kiv_array_pop(kiv_array_header_t *arr) {
    if (arr->nelts <= 0) {
        return nullptr;
    }
    --arr->nelts;
    return arr->elts + static_cast<kiv_size_t>(arr->nelts) * static_cast<kiv_size_t>(arr->elt_size);
}

KIV_DECLARE(void) kiv_array_cat(kiv_array_header_t *dst, const kiv_array_header_t *src) {
    kiv::array_cat(dst, src);
}

KIV_DECLARE(kiv_array_header_t *)
kiv_array_append(kiv_pool_t *pool, const kiv_array_header_t *first, const kiv_array_header_t *second) {
    kiv_array_header_t *res = kiv_array_copy_hdr(pool, first);
    if (res != nullptr) {
        kiv::array_cat(res, second);
    }
    return res;
}

KIV_DECLARE(kiv_array_header_t *) kiv_array_copy(kiv_pool_t *pool, const kiv_array_header_t *arr) {
    kiv_array_header_t *res = new_header(pool);
    if (res == nullptr || !kiv::make_array_core(res, pool, arr->nalloc, arr->elt_size, false)) {
        return nullptr;
    }
    const auto elt_size = static_cast<kiv_size_t>(arr->elt_size);
    const kiv_size_t used = static_cast<kiv_size_t>(arr->nelts) * elt_size;
    if (used != 0) {
        std::memcpy(res->elts, arr->elts, used);
    }
    std::memset(res->elts + used, 0, static_cast<kiv_size_t>(res->nalloc) * elt_size - used);
    res->nelts = arr->nelts;
    return res;
}

KIV_DECLARE(kiv_array_header_t *) kiv_array_copy_hdr(kiv_pool_t *pool, const kiv_array_header_t *arr) {
    kiv_array_header_t *res = new_header(pool);
    if (res == nullptr) {
        return nullptr;
    }
    kiv::copy_array_hdr_core(res, arr);
    res->pool = pool;
    return res;
}

KIV_DECLARE(char *) kiv_array_pstrcat(kiv_pool_t *pool, const kiv_array_header_t *arr, const char sep) {
    if (arr->nelts <= 0 || arr->elts == nullptr) {
        auto *empty = static_cast<char *>(kiv_palloc(pool, 1));
        if (empty != nullptr) {
            *empty = '\0';
        }
        return empty;
    }
    const auto *strs = reinterpret_cast<char *const *>(arr->elts);
    const int n = arr->nelts;
    // The same string may appear many times, so the total can exceed the
    // address space; refuse it before it wraps.
    kiv_size_t len = sep != '\0' ? static_cast<kiv_size_t>(n - 1) : 0;
    for (int i = 0; i < n; ++i) {
        if (strs[i] == nullptr) {
            continue;
        }
        const kiv_size_t part = std::strlen(strs[i]);
        if (part >= static_cast<kiv_size_t>(-1) - len) {
            kiv::report_nomem(pool);
            return nullptr;
        }
        len += part;
    }
    auto *res = static_cast<char *>(kiv_palloc(pool, len + 1));
    if (res == nullptr) {
        return nullptr;
    }
    char *out = res;
    for (int i = 0; i < n; ++i) {
        if (strs[i] != nullptr) {
            const kiv_size_t part = std::strlen(strs[i]);
            std::memcpy(out, strs[i], part);
            out += part;
        }
        if (sep != '\0' && i + 1 < n) {
            *out++ = sep;
        }
    }
    *out = '\0';
    return res;
}

}  // extern "C"
