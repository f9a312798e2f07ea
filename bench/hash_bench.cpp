// Hash tables against std::unordered_map and tsl::robin_map on string keys
// copied into a pool for every table alike.
#include <tsl/robin_map.h>
#include <string_view>
#include <unordered_map>

#include "bench.h"
#include "kiv.h"

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    const int n = bench::tiny ? 100 : 100000;
    std::vector<const char *> keys, missing;
    for (int i = 0; i < n; ++i) {
        keys.push_back(kiv_psprintf(pool, "/static/assets/file-%d.css", i * 7919));
        missing.push_back(kiv_psprintf(pool, "/static/assets/gone-%d.css", i));
    }
    const int reps = bench::tiny ? 1 : 7;
    std::vector<double> k_ins, k_hit, k_miss, u_ins, u_hit, u_miss, r_ins, r_hit, r_miss, k_iter;
    for (int r = 0; r < reps; ++r) {
        kiv_pool_t *hp;
        kiv_pool_create(&hp, pool);
        kiv_hash_t *h = kiv_hash_make(hp);
        k_ins.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    kiv_hash_set(h, k, KIV_HASH_KEY_STRING, k);
                }
            },
            n));
        k_hit.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    bench::keep(kiv_hash_get(h, k, KIV_HASH_KEY_STRING));
                }
            },
            n));
        k_miss.push_back(bench::time_once(
            [&] {
                for (const char *k : missing) {
                    bench::keep(kiv_hash_get(h, k, KIV_HASH_KEY_STRING));
                }
            },
            n));
        k_iter.push_back(bench::time_once(
            [&] {
                for (kiv_hash_index_t *hi = kiv_hash_first(nullptr, h); hi != nullptr;
                     hi = kiv_hash_next(hi)) {
                    bench::keep(kiv_hash_this_val(hi));
                }
            },
            n));
        kiv_pool_destroy(hp);

        std::unordered_map<std::string_view, void *> u;
        u_ins.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    u[k] = const_cast<char *>(k);
                }
            },
            n));
        u_hit.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    bench::keep(u.find(k));
                }
            },
            n));
        u_miss.push_back(bench::time_once(
            [&] {
                for (const char *k : missing) {
                    bench::keep(u.find(k));
                }
            },
            n));

        tsl::robin_map<std::string_view, void *> rm;
        r_ins.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    rm[k] = const_cast<char *>(k);
                }
            },
            n));
        r_hit.push_back(bench::time_once(
            [&] {
                for (const char *k : keys) {
                    bench::keep(rm.find(k));
                }
            },
            n));
        r_miss.push_back(bench::time_once(
            [&] {
                for (const char *k : missing) {
                    bench::keep(rm.find(k));
                }
            },
            n));
    }
    std::vector<bench::Row> rows;
    const char *what[] = {"insert of 100 000 string keys", "lookup hit", "lookup miss"};
    const char *targets[] = {"<= 1.0", "<= 1.2", "<= 1.2"};
    const std::vector<double> *kv[] = {&k_ins, &k_hit, &k_miss};
    const std::vector<double> *uv[] = {&u_ins, &u_hit, &u_miss};
    const std::vector<double> *rv[] = {&r_ins, &r_hit, &r_miss};
    for (int i = 0; i < 3; ++i) {
        rows.push_back({"hash", what[i], "std::unordered_map<string_view, void*>", bench::median(*kv[i]),
                        bench::median(*uv[i]), targets[i]});
        rows.push_back({"hash", what[i], "tsl::robin_map", bench::median(*kv[i]), bench::median(*rv[i]), ""});
    }
    rows.push_back({"hash", "iteration over 100 000 entries", "", bench::median(k_iter), 0, ""});
    bench::print(rows);
    kiv_terminate();
    return 0;
}
