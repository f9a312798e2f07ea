// Skip lists against std::multimap (and absl::btree_multimap) for insert,
// find and remove of random integer keys, at several sizes. Keys are
// inserted in one random order and looked up and removed in another.
#include <absl/container/btree_map.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "bench.h"
#include "kiv.h"

namespace {

// Compares instead of subtracting, since a difference of two ints can overflow. It reads the
// values behind the pointers, so a key from one vector matches its equal in another.
int compare_ints(void *a, void *b) {
    const int x = *static_cast<int *>(a);
    const int y = *static_cast<int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Collects the timings of one container, one sample of each kind per run.
struct Side {
    bench::Samples insert, find, remove;
};

// Fills, searches and empties a fresh list in its own pool. The list is handed addresses of vector
// elements, so neither vector may be resized during the run.
void time_kiv(Side &s, std::vector<int> &keys, std::vector<int> &order) {
    const long n = static_cast<long>(keys.size());
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    kiv_skiplist *sl;
    kiv_skiplist_init(&sl, pool);
    kiv_skiplist_set_compare(sl, compare_ints, compare_ints);
    s.insert.ns.push_back(bench::time_once(
        [&] {
            for (int &k : keys) {
                kiv_skiplist_insert(sl, &k);
            }
        },
        n));
    // Has to run before the removal, while the list still holds all the keys.
    s.find.ns.push_back(bench::time_once(
        [&] {
            for (int &k : order) {
                bench::keep(kiv_skiplist_find(sl, &k, nullptr));
            }
        },
        n));
    s.remove.ns.push_back(bench::time_once(
        [&] {
            for (int &k : order) {
                kiv_skiplist_remove(sl, &k, nullptr);
            }
        },
        n));
    // Outside the timed bodies, so tearing down the pool does not count.
    kiv_pool_destroy(pool);
}

// The same three steps for a standard-style map. The mapped value is the key's address, so each
// entry carries a pointer too.
template <typename Map>
void time_map(Side &s, std::vector<int> &keys, std::vector<int> &order) {
    const long n = static_cast<long>(keys.size());
    Map m;
    s.insert.ns.push_back(bench::time_once(
        [&] {
            for (int &k : keys) {
                m.emplace(k, &k);
            }
        },
        n));
    s.find.ns.push_back(bench::time_once(
        [&] {
            for (int k : order) {
                bench::keep(m.find(k));
            }
        },
        n));
    s.remove.ns.push_back(bench::time_once(
        [&] {
            for (int k : order) {
                // Erases one entry through its iterator. The order holds just the keys inserted,
                // each once, so find cannot return end() here, which erase must not be given.
                m.erase(m.find(k));
            }
        },
        n));
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    std::vector<bench::Row> rows;
    const std::vector<int> sizes =
        bench::tiny ? std::vector<int>{100} : std::vector<int>{1000, 10000, 100000, 1000000};
    for (int n : sizes) {
        std::vector<int> keys(static_cast<size_t>(n));
        std::iota(keys.begin(), keys.end(), 0);
        // One generator with a fixed seed does both shuffles: runs are repeatable, and the second
        // order differs because it continues from the state the first one left.
        std::mt19937 rng(42);
        std::shuffle(keys.begin(), keys.end(), rng);
        for (int &k : keys) {
            // The largest key is 999999 * 7 + 3 = 6999996, well within an int.
            k = k * 7 + 3;  // distinct, spread
        }
        std::vector<int> order = keys;
        std::shuffle(order.begin(), order.end(), rng);
        // Small sizes are repeated more often so that the medians settle.
        const int reps = bench::default_reps(n <= 10000 ? 41 : (n >= 1000000 ? 3 : 7));
        Side kiv, mm, bm, scratch;
        // Round 0 is a warm-up whose samples go to scratch and are never reported; rounds 1 to
        // reps count. A tiny run starts at 1 and does without it.
        for (int r = bench::tiny ? 1 : 0; r <= reps; ++r) {
            for (int i = 0; i < 3; ++i) {
                // Rotates who goes first, so no container gains from a fixed place. Round 1, for
                // instance, runs std::multimap, the btree, then kiv.
                switch ((i + r) % 3) {
                    case 0: time_kiv(r == 0 ? scratch : kiv, keys, order); break;
                    case 1: time_map<std::multimap<int, int *>>(r == 0 ? scratch : mm, keys, order); break;
                    case 2:
                        time_map<absl::btree_multimap<int, int *>>(r == 0 ? scratch : bm, keys, order);
                        break;
                }
            }
        }
        const std::string at = " of random ints at " + std::to_string(n);
        // kiv's samples are used twice, once against each map, so both ratios rest on the same
        // measurement.
        rows.push_back(
            bench::row("skip list", "insert" + at, "std::multimap", kiv.insert, mm.insert, "<= 1.5"));
        rows.push_back(
            bench::row("skip list", "insert" + at, "absl::btree_multimap", kiv.insert, bm.insert, ""));
        rows.push_back(bench::row("skip list", "find" + at, "std::multimap", kiv.find, mm.find, "<= 2.0"));
        rows.push_back(bench::row("skip list", "find" + at, "absl::btree_multimap", kiv.find, bm.find, ""));
        rows.push_back(
            bench::row("skip list", "remove" + at, "std::multimap", kiv.remove, mm.remove, "<= 1.5"));
        rows.push_back(
            bench::row("skip list", "remove" + at, "absl::btree_multimap", kiv.remove, bm.remove, ""));
    }
    bench::print(rows);
    kiv_terminate();
    return 0;
}
