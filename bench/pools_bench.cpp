// Pools against the standard library's monotonic resource, malloc/free and
// boost::pool on the allocation patterns servers use.
#include <boost/pool/pool.hpp>
#include <memory_resource>
#include <string>

#include "bench.h"
#include "kiv.h"

namespace {

// 1000 sizes of 8 to 72 bytes, the same for every allocator.
std::vector<unsigned> make_sizes() {
    std::vector<unsigned> sizes(1000);
    unsigned x = 2463534242u;
    for (unsigned &s : sizes) {
        // A 32-bit xorshift step. The state must never be zero, because zero would map to itself
        // for ever; a nonzero start never reaches it.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // x % 65 is 0 to 64, so a remainder of 0 gives 8 bytes and 64 gives 72.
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

    // The monotonic resource as a user who clears and refills it runs it:
    // over a buffer that is reused every round, with the default upstream
    // behind it for a round that outgrows the buffer. That is what a kiv pool
    // does with the nodes it keeps across a clear. Released back to its
    // upstream every round instead, the resource asks the system heap for
    // new blocks each round, which a cleared pool never does (the row
    // without a target).
    std::vector<char> arena(128 * 1024);
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear",
                                  "pmr::monotonic over a reused buffer (heap beyond it)", "<= 1.5", ops,
                                  kiv_fill_clear, [&] {
                                      for (int r = 0; r < rounds; ++r) {
                                          std::pmr::monotonic_buffer_resource m(arena.data(), arena.size());
                                          for (unsigned s : sizes) {
                                              bench::keep(m.allocate(s, 8));
                                          }
                                      }
                                  }));
    std::pmr::monotonic_buffer_resource mono;
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear",
                                  "pmr::monotonic + release to the heap", "", ops, kiv_fill_clear, [&] {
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

    // boost::pool hands out fixed-size chunks: give it the largest size. Its
    // chunks go back to its free list each round and stay with it, as a
    // user who reuses the pool would run it (purging every round would time
    // its system allocations instead).
    boost::pool<> chunks(72);
    rows.push_back(bench::compare("pools", "1000 allocations of 8-72 bytes, then clear",
                                  "boost::pool (72-byte chunks), free each", "", ops, kiv_fill_clear, [&] {
                                      for (int r = 0; r < rounds; ++r) {
                                          for (size_t i = 0; i < sizes.size(); ++i) {
                                              blocks[i] = chunks.malloc();
                                          }
                                          for (void *b : blocks) {
                                              chunks.free(b);
                                          }
                                      }
                                  }));

    // By size: 64 allocations of one size, then clear, from 8 bytes to 64 KiB.
    for (unsigned size = 8; size <= 65536; size *= 8) {
        const int per_round = 64;
        const int size_rounds = bench::tiny ? 2 : (size >= 4096 ? 2000 : 20000);
        const long size_ops = static_cast<long>(size_rounds) * per_round;
        std::vector<char> big(static_cast<size_t>(per_round) * (size + 64) + 4096);
        const std::string what =
            "64 allocations of " +
            (size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B") +
            ", then clear";
        auto kiv_size = [&] {
            for (int r = 0; r < size_rounds; ++r) {
                for (int i = 0; i < per_round; ++i) {
                    bench::keep(kiv_palloc(pool, size));
                }
                kiv_pool_clear(pool);
            }
        };
        rows.push_back(bench::compare("pools", what.c_str(), "pmr::monotonic over a reused buffer", "",
                                      size_ops, kiv_size, [&] {
                                          for (int r = 0; r < size_rounds; ++r) {
                                              std::pmr::monotonic_buffer_resource m(
                                                  big.data(), big.size(), std::pmr::null_memory_resource());
                                              for (int i = 0; i < per_round; ++i) {
                                                  bench::keep(m.allocate(size, 8));
                                              }
                                          }
                                      }));
        rows.push_back(bench::compare("pools", what.c_str(), "malloc/free", "", size_ops, kiv_size, [&] {
            for (int r = 0; r < size_rounds; ++r) {
                for (int i = 0; i < per_round; ++i) {
                    blocks[static_cast<size_t>(i)] = std::malloc(size);
                }
                for (int i = 0; i < per_round; ++i) {
                    std::free(blocks[static_cast<size_t>(i)]);
                }
            }
        }));
    }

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
