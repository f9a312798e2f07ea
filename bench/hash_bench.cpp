// Hash tables against std::unordered_map and tsl::robin_map on string keys
// copied into a pool for every table alike. The peers are used as a user who
// knows the count would use them (reserve() before inserting) and, labelled,
// without it; lookups go through copies of the keys in a shuffled order,
// since insertion order would walk kiv's entries in the order they were
// allocated.
#include <tsl/robin_map.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>

#include "bench.h"
#include "kiv.h"

namespace {

// Compares five table set-ups on one set of keys per size. In each repetition a set-up builds a
// fresh table, fills it, then looks up present and absent keys, in that order, since the lookups
// need the filled table; the times collect in its Side, from which main makes the rows. The
// vectors here hold only pointers to strings in the pool of the current size. The peers'
// string_view keys point at the same strings, so that pool has to outlive every table and is
// destroyed last.
struct Keys {
    std::vector<const char *> present, missing;
    std::vector<const char *> hits, misses;  // shuffled lookup orders
};

Keys make_keys(kiv_pool_t *pool, int n) {
    Keys k;
    for (int i = 0; i < n; ++i) {
        k.present.push_back(kiv_psprintf(pool, "/static/assets/file-%d.css", i * 7919));
        // Same directory and ending as the stored keys, but with "gone" in place of "file", so no
        // missing key can equal a stored one.
        k.missing.push_back(kiv_psprintf(pool, "/static/assets/gone-%d.css", i));
    }
    // Lookups come with keys of their own (a request's path, a header name),
    // not with the pointers that were stored: copies, made apart from the
    // stored keys, in a shuffled order.
    std::mt19937 rng(20);
    for (const char *key : k.present) {
        k.hits.push_back(kiv_pstrdup(pool, key));
    }
    std::shuffle(k.hits.begin(), k.hits.end(), rng);
    // These keys are never stored in a table, so the pointers can be reused without copying the
    // strings.
    k.misses = k.missing;
    std::shuffle(k.misses.begin(), k.misses.end(), rng);
    return k;
}

// The samples of one table set-up, one entry per repetition in each set. name becomes the peer
// label in the rows; a default-made Side has an empty one and serves for samples that are thrown
// away.
struct Side {
    const char *name = "";
    bench::Samples insert, hit, miss;
    Side() = default;
    explicit Side(const char *n) : name(n) {}
};

// Small tables are looked up several times over so that one timed run is
// long enough to measure.
long lookup_rounds(int n) {
    // Brings small tables to about 100,000 lookups per timed run: 1000 keys give 100 rounds,
    // 10,000 give 10, and from 100,000 on one round is enough. n must not be 0.
    return n >= 100000 ? 1 : 100000 / n;
}

// The map is local, so each call starts with an empty table, and it is torn down on return, after
// the last time has been taken.
template <typename Map>
void time_map(Side &side, const Keys &k, bool reserve) {
    const long n = static_cast<long>(k.present.size());
    const long rounds = lookup_rounds(static_cast<int>(n));
    Map m;
    side.insert.ns.push_back(bench::time_once(
        [&] {
            // Reserving happens inside the timed body, so its cost counts as part of insertion.
            if (reserve) {
                m.reserve(static_cast<size_t>(n));
            }
            for (const char *key : k.present) {
                // The key is turned into a string_view, which measures its length but copies no
                // characters. The cast is needed because the mapped type is void*.
                m[key] = const_cast<char *>(key);
            }
        },
        n));
    side.hit.ns.push_back(bench::time_once(
        [&] {
            // All rounds go into one sample, so the time is divided by n * rounds: 10,000 keys at
            // 10 rounds count as 100,000 operations.
            for (long r = 0; r < rounds; ++r) {
                for (const char *key : k.hits) {
                    bench::keep(m.find(key));
                }
            }
        },
        n * rounds));
    side.miss.ns.push_back(bench::time_once(
        [&] {
            for (long r = 0; r < rounds; ++r) {
                for (const char *key : k.misses) {
                    bench::keep(m.find(key));
                }
            }
        },
        n * rounds));
}

// Takes the same three steps in the same order as time_map, so the samples can be set side by
// side, then walks the whole table if iterate is not null.
void time_kiv(Side &side, const Keys &k, kiv_pool_t *pool, bench::Samples *iterate) {
    const long n = static_cast<long>(k.present.size());
    const long rounds = lookup_rounds(static_cast<int>(n));
    // The table gets a pool of its own for each call, apart from the one that holds the keys, so
    // it can be thrown away while the keys stay for the next repetition.
    kiv_pool_t *hp;
    kiv_pool_create(&hp, pool);
    kiv_hash_t *h = kiv_hash_make(hp);
    side.insert.ns.push_back(bench::time_once(
        [&] {
            for (const char *key : k.present) {
                // The key pointer is stored as the value too, just as time_map does.
                kiv_hash_set(h, key, KIV_HASH_KEY_STRING, key);
            }
        },
        n));
    side.hit.ns.push_back(bench::time_once(
        [&] {
            for (long r = 0; r < rounds; ++r) {
                for (const char *key : k.hits) {
                    bench::keep(kiv_hash_get(h, key, KIV_HASH_KEY_STRING));
                }
            }
        },
        n * rounds));
    side.miss.ns.push_back(bench::time_once(
        [&] {
            for (long r = 0; r < rounds; ++r) {
                for (const char *key : k.misses) {
                    bench::keep(kiv_hash_get(h, key, KIV_HASH_KEY_STRING));
                }
            }
        },
        n * rounds));
    if (iterate != nullptr) {
        iterate->ns.push_back(bench::time_once(
            [&] {
                for (kiv_hash_index_t *hi = kiv_hash_first(nullptr, h); hi != nullptr;
                     hi = kiv_hash_next(hi)) {
                    bench::keep(kiv_hash_this_val(hi));
                }
            },
            n));
    }
    // Comes after the last timed step, so tearing down the table is in none of the samples.
    kiv_pool_destroy(hp);
}

using Unordered = std::unordered_map<std::string_view, void *>;
using Robin = tsl::robin_map<std::string_view, void *>;

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    std::vector<bench::Row> rows;
    const std::vector<int> sizes =
        bench::tiny ? std::vector<int>{100} : std::vector<int>{1000, 10000, 100000, 1000000};
    for (int n : sizes) {
        kiv_pool_t *pool;
        kiv_pool_create(&pool, nullptr);
        const Keys k = make_keys(pool, n);
        // This size alone carries targets and gets the extra rows below; a tiny run counts its
        // single size as the headline, so that those rows are exercised too.
        const bool headline = n == 100000 || bench::tiny;
        Side kiv("kiv"), um("std::unordered_map<string_view, void*> + reserve"),
            umn("std::unordered_map, no reserve"), rm("tsl::robin_map + reserve"),
            rmn("tsl::robin_map, no reserve");
        bench::Samples iterate;
        // Each repetition times every side once, starting with a different
        // one each time; the first repetition is a warm-up and is dropped.
        const int reps = bench::default_reps(n >= 1000000 ? 5 : 9);
        // With 9 repetitions r runs from 0 to 9, and round 0 is the warm-up. A tiny run starts at
        // 1 and makes one round, which is kept.
        for (int r = bench::tiny ? 1 : 0; r <= reps; ++r) {
            // In round 0 the targets point here, and the samples vanish with the array at the end
            // of the round.
            Side scratch_sides[5];
            Side *target[5] = {&kiv, &um, &umn, &rm, &rmn};
            if (r == 0) {
                for (int i = 0; i < 5; ++i) {
                    target[i] = &scratch_sides[i];
                }
            }
            for (int i = 0; i < 5; ++i) {
                // Rotates the order: round 1 runs cases 1, 2, 3, 4, 0 and round 2 runs 2, 3, 4, 0,
                // 1. Over five kept rounds each set-up goes first once.
                switch ((i + r) % 5) {
                    case 0: time_kiv(*target[0], k, pool, r == 0 ? nullptr : &iterate); break;
                    case 1: time_map<Unordered>(*target[1], k, true); break;
                    case 2: time_map<Unordered>(*target[2], k, false); break;
                    case 3: time_map<Robin>(*target[3], k, true); break;
                    case 4: time_map<Robin>(*target[4], k, false); break;
                }
            }
        }
        const std::string at = " at " + std::to_string(n);
        // The same kiv samples appear in several rows, each time against another peer, since all
        // sides were timed within the same repetitions.
        rows.push_back(
            bench::row("hash", "insert" + at, umn.name, kiv.insert, umn.insert, headline ? "<= 1.0" : ""));
        rows.push_back(bench::row("hash", "insert" + at, um.name, kiv.insert, um.insert, ""));
        rows.push_back(bench::row("hash", "insert" + at, rmn.name, kiv.insert, rmn.insert, ""));
        rows.push_back(bench::row("hash", "insert" + at, rm.name, kiv.insert, rm.insert, ""));
        rows.push_back(bench::row("hash", "lookup hit, shuffled" + at, um.name, kiv.hit, um.hit,
                                  headline ? "<= 0.8" : ""));
        rows.push_back(bench::row("hash", "lookup hit, shuffled" + at, rm.name, kiv.hit, rm.hit,
                                  headline ? "<= 1.0" : ""));
        rows.push_back(bench::row("hash", "lookup miss, shuffled" + at, um.name, kiv.miss, um.miss,
                                  headline ? "<= 0.8" : ""));
        rows.push_back(bench::row("hash", "lookup miss, shuffled" + at, rm.name, kiv.miss, rm.miss,
                                  headline ? "<= 1.0" : ""));
        if (headline) {
            rows.push_back(bench::row("hash", "lookup hit, shuffled" + at, umn.name, kiv.hit, umn.hit, ""));
            rows.push_back(bench::row("hash", "lookup hit, shuffled" + at, rmn.name, kiv.hit, rmn.hit, ""));
            rows.push_back(
                bench::row("hash", "lookup miss, shuffled" + at, umn.name, kiv.miss, umn.miss, ""));
            rows.push_back(
                bench::row("hash", "lookup miss, shuffled" + at, rmn.name, kiv.miss, rmn.miss, ""));
            // Without a peer, bench::row stores an empty name, and print then shows only kiv's
            // time and leaves out the ratio.
            rows.push_back(bench::row("hash", "iteration" + at, nullptr, iterate, {}, ""));
        }
        // The keys can go now: the tables are gone, and the rows own copies of their labels and
        // samples.
        kiv_pool_destroy(pool);
    }
    bench::print(rows);
    kiv_terminate();
    return 0;
}
