// Pools against the standard library's monotonic resource, malloc/free and
// boost::pool on the allocation patterns servers use.
#include <boost/pool/pool.hpp>
#include <memory_resource>

#include "bench.h"
#include "kiv.h"

namespace {

// 1000 sizes of 8 to 72 bytes, the same for every allocator.
std::vector<unsigned> make_sizes() {
    std::vector<unsigned> sizes(1000);
    unsigned x = 2463534242u;
    for (unsigned &s : sizes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = 8 + x % 65;
    }
    return sizes;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const std::vector<unsigned> sizes = make_sizes();
    const int rounds = bench::tiny ? 2 : 2000;
    const long ops = static_cast<long>(rounds) * static_cast<long>(sizes.size());
    std::vector<bench::Row> rows;

    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    auto kiv_fill_clear = [&] {
        for (int r = 0; r < rounds; ++r) {
            for (unsigned s : sizes) {
                bench::keep(kiv_palloc(pool, s));
            }
            kiv_pool_clear(pool);
        }
    };

    std::pmr::monotonic_buffer_resource mono;
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear",
                                  "pmr::monotonic + release", "<= 1.5", ops, kiv_fill_clear, [&] {
                                      for (int r = 0; r < rounds; ++r) {
                                          for (unsigned s : sizes) {
                                              bench::keep(mono.allocate(s, 8));
                                          }
                                          mono.release();
                                      }
                                  }));

    std::vector<void *> blocks(sizes.size());
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear", "malloc/free",
                                  "<= 0.05", ops, kiv_fill_clear, [&] {
                                      for (int r = 0; r < rounds; ++r) {
                                          for (size_t i = 0; i < sizes.size(); ++i) {
                                              blocks[i] = std::malloc(sizes[i]);
                                          }
                                          for (void *b : blocks) {
                                              std::free(b);
                                          }
                                      }
                                  }));

    // boost::pool hands out fixed-size chunks: give it the largest size.
    boost::pool<> chunks(72);
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear",
                                  "boost::pool (72-byte chunks)", "", ops, kiv_fill_clear, [&] {
                                      for (int r = 0; r < rounds; ++r) {
                                          for (size_t i = 0; i < sizes.size(); ++i) {
                                              bench::keep(chunks.malloc());
                                          }
                                          chunks.purge_memory();
                                      }
                                  }));

    const long cycles = bench::tiny ? 10 : 200000;
    rows.push_back(bench::compare(
        "pools", "create child pool, one allocation, destroy", "malloc + free of 8 KiB", "<= 1.0", cycles,
        [&] {
            for (long i = 0; i < cycles; ++i) {
                kiv_pool_t *child;
                kiv_pool_create(&child, pool);
                bench::keep(kiv_palloc(child, 64));
                kiv_pool_destroy(child);
            }
        },
        [&] {
            for (long i = 0; i < cycles; ++i) {
                void *b = std::malloc(8192);
                bench::keep(b);
                std::free(b);
            }
        }));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
