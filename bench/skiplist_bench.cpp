// Skip lists against std::multimap (and absl::btree_multimap) for insert,
// find and remove of random integer keys.
#include <absl/container/btree_map.h>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "bench.h"
#include "kiv.h"

namespace {

int compare_ints(void *a, void *b) {
    const int x = *static_cast<int *>(a);
    const int y = *static_cast<int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const int n = bench::tiny ? 100 : 100000;
    std::vector<int> keys(static_cast<size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    std::mt19937 rng(42);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int &k : keys) {
        k = k * 7 + 3;  // distinct, spread
    }
    std::vector<int> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    const int reps = bench::tiny ? 1 : 5;

    std::vector<double> k_ins, k_find, k_rm, m_ins, m_find, m_rm, b_ins, b_find, b_rm;
    for (int r = 0; r < reps; ++r) {
        kiv_pool_t *pool;
        kiv_pool_create(&pool, nullptr);
        kiv_skiplist *sl;
        kiv_skiplist_init(&sl, pool);
        kiv_skiplist_set_compare(sl, compare_ints, compare_ints);
        k_ins.push_back(bench::time_once(
            [&] {
                for (int &k : keys) {
                    kiv_skiplist_insert(sl, &k);
                }
            },
            n));
        k_find.push_back(bench::time_once(
            [&] {
                for (int &k : order) {
                    bench::keep(kiv_skiplist_find(sl, &k, nullptr));
                }
            },
            n));
        k_rm.push_back(bench::time_once(
            [&] {
                for (int &k : order) {
                    kiv_skiplist_remove(sl, &k, nullptr);
                }
            },
            n));
        kiv_pool_destroy(pool);

        std::multimap<int, int *> mm;
        m_ins.push_back(bench::time_once(
            [&] {
                for (int &k : keys) {
                    mm.emplace(k, &k);
                }
            },
            n));
        m_find.push_back(bench::time_once(
            [&] {
                for (int k : order) {
                    bench::keep(mm.find(k));
                }
            },
            n));
        m_rm.push_back(bench::time_once(
            [&] {
                for (int k : order) {
                    mm.erase(mm.find(k));
                }
            },
            n));

        absl::btree_multimap<int, int *> bm;
        b_ins.push_back(bench::time_once(
            [&] {
                for (int &k : keys) {
                    bm.emplace(k, &k);
                }
            },
            n));
        b_find.push_back(bench::time_once(
            [&] {
                for (int k : order) {
                    bench::keep(bm.find(k));
                }
            },
            n));
        b_rm.push_back(bench::time_once(
            [&] {
                for (int k : order) {
                    bm.erase(bm.find(k));
                }
            },
            n));
    }
    std::vector<bench::Row> rows;
    const char *what[] = {"insert of 100 000 random ints", "find of 100 000 random ints",
                          "remove of 100 000 random ints"};
    const std::vector<double> *kv[] = {&k_ins, &k_find, &k_rm};
    const std::vector<double> *mv[] = {&m_ins, &m_find, &m_rm};
    const std::vector<double> *bv[] = {&b_ins, &b_find, &b_rm};
    for (int i = 0; i < 3; ++i) {
        rows.push_back(
            {"skip list", what[i], "std::multimap", bench::median(*kv[i]), bench::median(*mv[i]), "<= 1.5"});
        rows.push_back(
            {"skip list", what[i], "absl::btree_multimap", bench::median(*kv[i]), bench::median(*bv[i]), ""});
    }
    bench::print(rows);
    kiv_terminate();
    return 0;
}
