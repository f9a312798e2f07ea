// Fuzzes skip lists with sequences of operations on a list with one
// secondary index, checked against std::set models of both orderings.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "kiv_pools.h"
#include "kiv_skiplist.h"

namespace {

// Elements are small integers stored in a table; the list orders them by
// value, the index by value seen backwards (descending).
int values[256];

int by_value(void *a, void *b) {
    const int x = *static_cast<int *>(a), y = *static_cast<int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
int by_value_desc(void *a, void *b) {
    return by_value(b, a);
}

// Walks list and model in step, then, if sl carries the index at the moment, does the same in
// descending order through the index.
void check(kiv_skiplist *sl, const std::set<int> &model, bool has_index) {
    kiv_skiplistnode *it = kiv_skiplist_getlist(sl);
    auto m = model.begin();
    for (; it != nullptr && m != model.end(); ++m) {
        if (*static_cast<int *>(it->data) != *m) {
            std::abort();
        }
        kiv_skiplist_next(sl, &it);
    }
    // The loop stops when either side ends; anything left on the other side is a missing or
    // surplus element.
    if (it != nullptr || m != model.end()) {
        std::abort();
    }
    // The index holds the same elements in the opposite order.
    if (has_index && !model.empty()) {
        kiv_skiplistnode *idx = nullptr;
        // The largest value comes first in descending order, so finding it gives the head of the
        // index. For {2, 5, 9} the search is for 9 and the walk must then give 9, 5, 2 and end.
        const int top = *model.rbegin();
        if (kiv_skiplist_find_compare(sl, &values[top], &idx, by_value_desc) != &values[top]) {
            std::abort();
        }
        for (auto r = model.rbegin(); r != model.rend(); ++r) {
            if (idx == nullptr || *static_cast<int *>(idx->data) != *r) {
                std::abort();
            }
            kiv_skiplist_next(sl, &idx);
        }
        if (idx != nullptr) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Runs once per process, before any list exists. Each slot holds its own number and is not
    // written again, so the order of elements in a list cannot shift under it.
    static bool ready = [] {
        for (int i = 0; i < 256; ++i) {
            values[i] = i;
        }
        return kiv_pool_initialize() == KIV_SUCCESS;
    }();
    if (!ready) {
        std::abort();
    }
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    kiv_skiplist *sl, *other;
    kiv_skiplist_init(&sl, pool);
    kiv_skiplist_set_compare(sl, by_value, by_value);
    kiv_skiplist_add_index(sl, by_value_desc, by_value_desc);
    kiv_skiplist_init(&other, pool);
    kiv_skiplist_set_compare(other, by_value, by_value);
    std::set<int> model, other_model;
    // Merging into an empty list exchanges the two records whole, so the
    // index then belongs to the other list.
    bool has_index = true, other_has_index = false;

    for (std::size_t i = 0; i + 1 < size; i += 2) {
        // Equal input bytes give the same pointer, so both lists can hold the very same element.
        int *v = &values[data[i + 1]];
        switch (data[i] % 8) {
            case 0:
            case 1: {
                const bool fresh = model.insert(*v).second;
                // Insert must return null exactly when the set already has the value.
                if ((kiv_skiplist_insert(sl, v) != nullptr) != fresh) {
                    std::abort();
                }
                break;
            }
            case 2: {
                const bool present = model.erase(*v) > 0;
                kiv_skiplist_remove(sl, v, nullptr);
                // Whether or not the value was there, it must not be found after the removal.
                if ((kiv_skiplist_find(sl, v, nullptr) != nullptr) || (present && model.count(*v))) {
                    std::abort();
                }
                break;
            }
            case 3:
                if ((kiv_skiplist_find(sl, v, nullptr) != nullptr) != (model.count(*v) > 0)) {
                    std::abort();
                }
                break;
            case 4: {
                void *first = kiv_skiplist_pop(sl, nullptr);
                // An empty list must pop null, any other its smallest element, which then leaves
                // the model too.
                if (model.empty() ? first != nullptr
                                  : (first == nullptr || *static_cast<int *>(first) != *model.begin())) {
                    std::abort();
                }
                if (!model.empty()) {
                    model.erase(model.begin());
                }
                break;
            }
            case 5:
                if (data[i + 1] < 16) {
                    // has_index is left alone: the index must survive the clearing and work for
                    // elements inserted later.
                    kiv_skiplist_remove_all(sl, nullptr);
                    model.clear();
                }
                break;
            case 6:
                // This list is not walked on its own; its contents are checked once a merge has
                // moved them into sl.
                if (kiv_skiplist_insert(other, v) != nullptr) {
                    other_model.insert(*v);
                }
                break;
            default:
                // Merging moves the other list's elements in; equal ones are dropped.
                if (model.empty()) {
                    // Must come before the model is filled, since it depends on sl being empty
                    // before the merge. The first such merge leaves sl without the index; a later
                    // one into an empty sl can bring it back.
                    std::swap(has_index, other_has_index);
                }
                kiv_skiplist_merge(sl, other);
                // The set drops duplicates just as the merge does: {1, 3} and {3, 4} give {1, 3,
                // 4}.
                model.insert(other_model.begin(), other_model.end());
                other_model.clear();
                // A merge must leave the other list empty, whichever way it was done, and later
                // passes insert into it again.
                if (kiv_skiplist_getlist(other) != nullptr) {
                    std::abort();
                }
                break;
        }
        // Checking after each operation makes a failure stop at the step that first showed it.
        check(sl, model, has_index);
    }
    kiv_pool_destroy(pool);
    return 0;
}
