// String tables: ordered (key, value) pairs with case-insensitive, repeatable
// keys, and a per-slot index plus key checksums that keep lookups short.
#include <climits>
#include <cstring>

#include "internal/failure.h"
#include "internal/layout.h"
#include "kiv_strings.h"
#include "memory/pool_internal.h"
#include "tables/arrays_internal.h"

static_assert(offsetof(kiv_table_entry_t, val) == sizeof(void *));
static_assert(offsetof(kiv_table_entry_t, key_checksum) == 2 * sizeof(void *));
static_assert(offsetof(kiv_table_t, a) == 0);
static_assert(offsetof(kiv_table_t, index_initialized) == sizeof(kiv_array_header_t));
static_assert(offsetof(kiv_table_t, index_first) == sizeof(kiv_array_header_t) + 4);
static_assert(offsetof(kiv_table_t, index_last) == sizeof(kiv_array_header_t) + 4 + 4 * KIV_TABLE_HASH_SIZE);
// What the 32-bit build promises callers.
KIV_LAYOUT32(sizeof(kiv_table_entry_t) == 12);
KIV_LAYOUT32(sizeof(kiv_table_t) == 20 + 4 + 2 * 4 * KIV_TABLE_HASH_SIZE);

namespace {

using entry_t = kiv_table_entry_t;

inline int table_hash(const char *key) noexcept {
    return static_cast<unsigned char>(*key) & (KIV_TABLE_HASH_SIZE - 1);
}

inline kiv_uint32_t slot_bit(int h) noexcept {
    return kiv_uint32_t{1} << h;
}

inline bool slot_in_use(const kiv_table_t *t, int h) noexcept {
    return (t->index_initialized & slot_bit(h)) != 0;
}

// The key's first four bytes, packed big-endian; bytes after the key's NUL
// count as 0 and are never read. Each byte is widened as a signed char, so
// a byte of 0x80 or more also sets the higher bits at that moment; callers
// read key_checksum from the public entries and rely on that exact mixing.
// The mask clears the case bit of every byte, so keys that compare equal
// without regard to case have equal checksums.
inline kiv_uint32_t key_checksum(const char *key) noexcept {
    kiv_uint32_t checksum = 0;
    for (int i = 0; i < 4; ++i) {
        checksum <<= 8;
        if (*key != '\0') {
            checksum |= static_cast<kiv_uint32_t>(static_cast<kiv_int32_t>(static_cast<signed char>(*key)));
            ++key;
        }
    }
    return checksum & 0xDFDFDFDFu;
}

// strcasecmp as the "C" locale defines it: ASCII letters fold to lower case,
// every other byte stands for itself, bytes compare unsigned. Written here
// because the run time's version is a call per key that folds through the
// current locale one character at a time; keys are header names and the
// like, short and ASCII, and a table must not change its mind about which
// keys are equal when a program calls setlocale.
inline unsigned fold(unsigned char c) noexcept {
    return static_cast<unsigned>(c - 'A') < 26u ? c + unsigned{'a' - 'A'} : c;
}

inline int compare_folded(const char *a, const char *b) noexcept {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        if (*x != *y) {
            const unsigned fx = fold(*x);
            const unsigned fy = fold(*y);
            if (fx != fy) {
                return fx < fy ? -1 : 1;
            }
        } else if (*x == 0) {
            return 0;
        }
    }
}

inline bool key_matches(const entry_t &e, kiv_uint32_t checksum, const char *key) noexcept {
    return e.key_checksum == checksum && compare_folded(e.key, key) == 0;
}

inline entry_t *entries(const kiv_table_t *t) noexcept {
    return reinterpret_cast<entry_t *>(t->a.elts);
}

inline kiv_pool_t *table_pool(const kiv_table_t *t) noexcept {
    return t->a.pool;
}

void table_reindex(kiv_table_t *t) noexcept {
    const entry_t *e = entries(t);
    kiv_uint32_t initialized = 0;
    for (int i = 0; i < t->a.nelts; ++i) {
        const int h = table_hash(e[i].key);
        t->index_last[h] = i;
        if ((initialized & slot_bit(h)) == 0) {
            t->index_first[h] = i;
            initialized |= slot_bit(h);
        }
    }
    t->index_initialized = initialized;
}

// A copy of s in the table's pool, or s itself when copy is false. Fails
// only when s is not null and the pool is out of memory (already reported).
bool maybe_copy(const kiv_table_t *t, const char *s, bool copy, char **out) noexcept {
    if (!copy || s == nullptr) {
        *out = const_cast<char *>(s);
        return true;
    }
    *out = kiv_pstrdup(table_pool(t), s);
    return *out != nullptr;
}

// Appends (key, val) as entry nelts of slot h. Everything that can fail
// happens before the index is touched, so a failed append leaves the table
// as it was.
void append_entry(kiv_table_t *t, int h, kiv_uint32_t checksum, const char *key, const char *val,
                  bool copy) noexcept {
    char *k = nullptr;
    char *v = nullptr;
    if (!maybe_copy(t, key, copy, &k) || !maybe_copy(t, val, copy, &v)) {
        return;
    }
    const int pos = t->a.nelts;
    auto *e = static_cast<entry_t *>(kiv::kiv_array_push_noclear(&t->a));
    if (e == nullptr) {
        return;
    }
    t->index_last[h] = pos;
    if (!slot_in_use(t, h)) {
        t->index_first[h] = pos;
        t->index_initialized |= slot_bit(h);
    }
    e->key = k;
    e->val = v;
    e->key_checksum = checksum;
}

// The position of the first entry with key within slot h, or -1.
int find_first(const kiv_table_t *t, int h, kiv_uint32_t checksum, const char *key) noexcept {
    if (!slot_in_use(t, h)) {
        return -1;
    }
    const entry_t *e = entries(t);
    const int last = t->index_last[h];
    for (int i = t->index_first[h]; i <= last; ++i) {
        if (key_matches(e[i], checksum, key)) {
            return i;
        }
    }
    return -1;
}

// Drops every entry with key that lies after position `found` in slot h,
// closes the gaps, and rebuilds the index when anything was dropped.
void drop_later_matches(kiv_table_t *t, int h, int found, kiv_uint32_t checksum, const char *key) noexcept {
    entry_t *e = entries(t);
    const int old_end = t->a.nelts;
    const int last = t->index_last[h];
    int dst = -1;
    int i = found + 1;
    for (; i <= last; ++i) {
        if (key_matches(e[i], checksum, key)) {
            if (dst < 0) {
                dst = i;
            }
        } else if (dst >= 0) {
            e[dst++] = e[i];
        }
    }
    if (dst < 0) {
        return;
    }
    for (; i < old_end; ++i) {
        e[dst++] = e[i];
    }
    t->a.nelts = dst;
    table_reindex(t);
}

void table_set(kiv_table_t *t, const char *key, const char *val, bool copy) noexcept {
    const kiv_uint32_t checksum = key_checksum(key);
    const int h = table_hash(key);
    const int found = find_first(t, h, checksum, key);
    if (found < 0) {
        append_entry(t, h, checksum, key, val, copy);
        return;
    }
    char *v = nullptr;
    if (!maybe_copy(t, val, copy, &v)) {
        return;
    }
    entries(t)[found].val = v;
    drop_later_matches(t, h, found, checksum, key);
}

void table_merge(kiv_table_t *t, const char *key, const char *val, bool copy) noexcept {
    const kiv_uint32_t checksum = key_checksum(key);
    const int h = table_hash(key);
    const int found = find_first(t, h, checksum, key);
    if (found < 0) {
        append_entry(t, h, checksum, key, val, copy);
        return;
    }
    entry_t &e = entries(t)[found];
    char *merged = kiv_pstrcat(table_pool(t), e.val, ", ", val, static_cast<char *>(nullptr));
    if (merged != nullptr) {
        e.val = merged;
    }
}

void table_add(kiv_table_t *t, const char *key, const char *val, bool copy) noexcept {
    append_entry(t, table_hash(key), key_checksum(key), key, val, copy);
}

kiv_table_t *new_table(kiv_pool_t *pool, int nelts) noexcept {
    auto *t = static_cast<kiv_table_t *>(kiv_palloc(pool, sizeof(kiv_table_t)));
    if (t == nullptr || !kiv::make_array_core(&t->a, pool, nelts, sizeof(entry_t), false)) {
        return nullptr;
    }
    t->index_initialized = 0;
    return t;
}

// Appends b's entries to a and merges b's index into a's.
void kiv_table_cat(kiv_table_t *a, const kiv_table_t *b) noexcept {
    const int n = a->a.nelts;
    // Copied first: b may be a itself.
    const kiv_uint32_t b_initialized = b->index_initialized;
    if (!kiv::array_cat(&a->a, &b->a)) {
        return;
    }
    if (n == 0) {
        std::memcpy(a->index_first, b->index_first, sizeof(a->index_first));
        std::memcpy(a->index_last, b->index_last, sizeof(a->index_last));
        a->index_initialized = b_initialized;
        return;
    }
    for (int h = 0; h < KIV_TABLE_HASH_SIZE; ++h) {
        if ((b_initialized & slot_bit(h)) == 0) {
            continue;
        }
        a->index_last[h] = b->index_last[h] + n;
        if (!slot_in_use(a, h)) {
            a->index_first[h] = b->index_first[h] + n;
        }
    }
    a->index_initialized |= b_initialized;
}

inline bool sorts_after(const entry_t *x, const entry_t *y) noexcept {
    return compare_folded(x->key, y->key) > 0;
}

// A stable bottom-up merge sort of n entry pointers by key, with one scratch
// array from the pool and no recursion. Returns whichever of the two arrays
// holds the result, or null (already reported) when the scratch array
// cannot be had.
entry_t **table_mergesort(kiv_pool_t *pool, entry_t **values, int n) noexcept {
    auto *scratch = static_cast<entry_t **>(kiv_palloc(pool, static_cast<kiv_size_t>(n) * sizeof(entry_t *)));
    if (scratch == nullptr) {
        return nullptr;
    }
    for (int i = 0; i + 1 < n; i += 2) {
        if (sorts_after(values[i], values[i + 1])) {
            entry_t *swap = values[i];
            values[i] = values[i + 1];
            values[i + 1] = swap;
        }
    }
    for (int block = 2; block < n; block *= 2) {
        entry_t **out = scratch;
        int start = 0;
        for (; start + block < n; start += 2 * block) {
            int left = start;
            const int left_end = start + block;
            int right = left_end;
            const int right_end = n - left_end > block ? left_end + block : n;
            // Ties take the left block, which keeps equal keys in table order.
            while (left < left_end && right < right_end) {
                *out++ = sorts_after(values[left], values[right]) ? values[right++] : values[left++];
            }
            while (left < left_end) {
                *out++ = values[left++];
            }
            while (right < right_end) {
                *out++ = values[right++];
            }
        }
        // A trailing block without a partner is already sorted.
        for (; start < n; ++start) {
            *out++ = values[start];
        }
        entry_t **swap = values;
        values = scratch;
        scratch = swap;
    }
    return values;
}

// The values of the run first..last (entry pointers in table order) joined
// by ", " in pool; null values count as empty. Null (already reported) when
// the text does not fit in memory.
char *join_run(kiv_pool_t *pool, entry_t *const *first, entry_t *const *last) noexcept {
    constexpr kiv_size_t kSepLen = 2;
    kiv_size_t len = 0;
    for (entry_t *const *p = first; p <= last; ++p) {
        const kiv_size_t part = (*p)->val != nullptr ? std::strlen((*p)->val) : 0;
        if (part >= static_cast<kiv_size_t>(-1) - kSepLen - len) {
            kiv::report_nomem(pool);
            return nullptr;
        }
        len += part + (p != first ? kSepLen : 0);
    }
    auto *res = static_cast<char *>(kiv_palloc(pool, len + 1));
    if (res == nullptr) {
        return nullptr;
    }
    char *out = res;
    for (entry_t *const *p = first; p <= last; ++p) {
        if (p != first) {
            *out++ = ',';
            *out++ = ' ';
        }
        if ((*p)->val != nullptr) {
            const kiv_size_t part = std::strlen((*p)->val);
            std::memcpy(out, (*p)->val, part);
            out += part;
        }
    }
    *out = '\0';
    return res;
}

struct getm_state {
    kiv_pool_t *pool;
    int found;
    const char *first;
    kiv_array_header_t *merged;
};

int table_getm_do(void *rec, const char *, const char *val) {
    auto *state = static_cast<getm_state *>(rec);
    if (state->found++ == 0) {
        state->first = val;
        return 1;
    }
    if (state->merged == nullptr) {
        state->merged = kiv_array_make(state->pool, 10, sizeof(const char *));
        if (state->merged == nullptr) {
            return 0;
        }
        auto *slot = static_cast<const char **>(kiv_array_push(state->merged));
        if (slot == nullptr) {
            return 0;
        }
        *slot = state->first;
    }
    auto *slot = static_cast<const char **>(kiv_array_push(state->merged));
    if (slot == nullptr) {
        return 0;
    }
    *slot = val;
    return 1;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_table_t *) kiv_table_make(kiv_pool_t *pool, int nelts) {
    return new_table(pool, nelts);
}

KIV_DECLARE(kiv_table_t *) kiv_table_copy(kiv_pool_t *pool, const kiv_table_t *t) {
    kiv_table_t *res = new_table(pool, t->a.nalloc);
    if (res == nullptr) {
        return nullptr;
    }
    std::memcpy(res->a.elts, t->a.elts, static_cast<kiv_size_t>(t->a.nelts) * sizeof(entry_t));
    res->a.nelts = t->a.nelts;
    std::memcpy(res->index_first, t->index_first, sizeof(res->index_first));
    std::memcpy(res->index_last, t->index_last, sizeof(res->index_last));
    res->index_initialized = t->index_initialized;
    return res;
}

KIV_DECLARE(kiv_table_t *) kiv_table_clone(kiv_pool_t *pool, const kiv_table_t *t) {
    kiv_table_t *res = new_table(pool, t->a.nelts);
    if (res == nullptr) {
        return nullptr;
    }
    const entry_t *e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i) {
        table_add(res, e[i].key, e[i].val, true);
    }
    return res;
}

KIV_DECLARE(const kiv_array_header_t *) kiv_table_elts(const kiv_table_t *t) {
    return &t->a;
}

KIV_DECLARE(int) kiv_is_empty_table(const kiv_table_t *t) {
    return t == nullptr || t->a.nelts == 0;
}

KIV_DECLARE(void) kiv_table_clear(kiv_table_t *t) {
    t->a.nelts = 0;
    t->index_initialized = 0;
}

KIV_DECLARE(const char *) kiv_table_get(const kiv_table_t *t, const char *key) {
    if (key == nullptr) {
        return nullptr;
    }
    const int h = table_hash(key);
    if (!slot_in_use(t, h)) {
        return nullptr;
    }
    const kiv_uint32_t checksum = key_checksum(key);
    const entry_t *e = entries(t);
    const int last = t->index_last[h];
    for (int i = t->index_first[h]; i <= last; ++i) {
        if (key_matches(e[i], checksum, key)) {
            return e[i].val;
        }
    }
    return nullptr;
}

KIV_DECLARE(const char *) kiv_table_getm(kiv_pool_t *pool, const kiv_table_t *t, const char *key) {
    getm_state state{pool, 0, nullptr, nullptr};
    kiv_table_do(table_getm_do, &state, t, key, static_cast<char *>(nullptr));
    if (state.merged == nullptr) {
        return state.first;
    }
    return kiv_array_pstrcat(pool, state.merged, ',');
}

KIV_DECLARE(void) kiv_table_set(kiv_table_t *t, const char *key, const char *val) {
    table_set(t, key, val, true);
}

KIV_DECLARE(void) kiv_table_setn(kiv_table_t *t, const char *key, const char *val) {
    table_set(t, key, val, false);
}

KIV_DECLARE(void) kiv_table_unset(kiv_table_t *t, const char *key) {
    const int h = table_hash(key);
    if (!slot_in_use(t, h)) {
        return;
    }
    const kiv_uint32_t checksum = key_checksum(key);
    const int found = find_first(t, h, checksum, key);
    if (found < 0) {
        return;
    }
    // The first match is dropped like the later ones: start the gap there.
    entry_t *e = entries(t);
    const int old_end = t->a.nelts;
    const int last = t->index_last[h];
    int dst = found;
    int i = found + 1;
    for (; i <= last; ++i) {
        if (!key_matches(e[i], checksum, key)) {
            e[dst++] = e[i];
        }
    }
    for (; i < old_end; ++i) {
        e[dst++] = e[i];
    }
    t->a.nelts = dst;
    table_reindex(t);
}

KIV_DECLARE(void) kiv_table_merge(kiv_table_t *t, const char *key, const char *val) {
    table_merge(t, key, val, true);
}

KIV_DECLARE(void) kiv_table_mergen(kiv_table_t *t, const char *key, const char *val) {
    table_merge(t, key, val, false);
}

KIV_DECLARE(void) kiv_table_add(kiv_table_t *t, const char *key, const char *val) {
    table_add(t, key, val, true);
}

KIV_DECLARE(void) kiv_table_addn(kiv_table_t *t, const char *key, const char *val) {
    table_add(t, key, val, false);
}

KIV_DECLARE(kiv_table_t *)
kiv_table_overlay(kiv_pool_t *pool, const kiv_table_t *overlay, const kiv_table_t *base) {
    // The result always gets storage of its own. Sharing the overlay's
    // storage when the base is empty would let an unset or compress of one
    // table shift entries under the other, whose nelts and index would then
    // describe entries that are no longer there.
    const long long total = static_cast<long long>(overlay->a.nelts) + base->a.nelts;
    if (total > INT_MAX) {
        kiv::report_nomem(pool);
        return nullptr;
    }
    kiv_table_t *res = new_table(pool, static_cast<int>(total));
    if (res == nullptr) {
        return nullptr;
    }
    kiv::array_cat(&res->a, &overlay->a);
    kiv::array_cat(&res->a, &base->a);
    table_reindex(res);
    return res;
}

KIV_DECLARE(int)
kiv_table_vdo(kiv_table_do_callback_fn_t *comp, void *rec, const kiv_table_t *t, va_list vp) {
    const entry_t *e = entries(t);
    const char *key = va_arg(vp, const char *);
    if (key == nullptr) {
        for (int i = 0; i < t->a.nelts; ++i) {
            if (e[i].key != nullptr && comp(rec, e[i].key, e[i].val) == 0) {
                return 0;
            }
        }
        return 1;
    }
    int result = 1;
    do {
        const int h = table_hash(key);
        if (!slot_in_use(t, h)) {
            continue;
        }
        const kiv_uint32_t checksum = key_checksum(key);
        const int last = t->index_last[h];
        // A 0 from comp ends this key's walk only; later keys are visited.
        for (int i = t->index_first[h]; i <= last; ++i) {
            if (e[i].key != nullptr && key_matches(e[i], checksum, key) &&
                comp(rec, e[i].key, e[i].val) == 0) {
                result = 0;
                break;
            }
        }
    } while ((key = va_arg(vp, const char *)) != nullptr);
    return result;
}

KIV_DECLARE_NONSTD(int) kiv_table_do(kiv_table_do_callback_fn_t *comp, void *rec, const kiv_table_t *t, ...) {
    va_list vp;
    va_start(vp, t);
    const int result = kiv_table_vdo(comp, rec, t, vp);
    va_end(vp);
    return result;
}

KIV_DECLARE(void) kiv_table_compress(kiv_table_t *t, unsigned flags) {
    const int n = t->a.nelts;
    if (n < 2) {
        return;
    }
    kiv_pool_t *pool = table_pool(t);
    auto *sorted = static_cast<entry_t **>(kiv_palloc(pool, static_cast<kiv_size_t>(n) * sizeof(entry_t *)));
    if (sorted == nullptr) {
        return;
    }
    entry_t *e = entries(t);
    for (int i = 0; i < n; ++i) {
        sorted[i] = &e[i];
    }
    sorted = table_mergesort(pool, sorted, n);
    if (sorted == nullptr) {
        return;
    }

    entry_t **last = sorted;
    entry_t **next = sorted + 1;
    entry_t **const end = sorted + n;
    bool dups_found = false;
    while (next < end) {
        if (!key_matches(**next, (*last)->key_checksum, (*last)->key)) {
            last = next++;
            continue;
        }
        // A run of duplicates of last's key: next .. run_last.
        entry_t **run_last = next;
        while (run_last + 1 < end && key_matches(*run_last[1], (*last)->key_checksum, (*last)->key)) {
            ++run_last;
        }
        dups_found = true;
        if (flags == KIV_OVERLAP_TABLES_MERGE) {
            char *joined = join_run(pool, last, run_last);
            if (joined != nullptr) {
                (*last)->val = joined;
            }
        } else {
            (*last)->val = (*run_last)->val;
        }
        for (; next <= run_last; ++next) {
            (*next)->key = nullptr;
        }
    }

    if (dups_found) {
        int dst = 0;
        for (int i = 0; i < n; ++i) {
            if (e[i].key != nullptr) {
                e[dst++] = e[i];
            }
        }
        t->a.nelts = dst;
    }
    table_reindex(t);
}

KIV_DECLARE(void) kiv_table_overlap(kiv_table_t *a, const kiv_table_t *b, unsigned flags) {
    if (a->a.nelts + b->a.nelts == 0) {
        return;
    }
    kiv_table_cat(a, b);
    kiv_table_compress(a, flags);
}

}  // extern "C"
