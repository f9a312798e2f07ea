// Fuzzes the entropy-pool generator with sequences of feeds, output
// requests, barriers, forks and reseed counts set anywhere in their range,
// under the address sanitizer: every pool walk, compression and output copy
// must stay inside the generator's memory, and a level never granted must
// never give output.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "kiv_random.h"

namespace {

struct Reader {
    const std::uint8_t *p;
    std::size_t left;
    std::uint32_t take(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes && left != 0; ++i, --left) {
            v = (v << 8) | *p++;
        }
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::start_pools();
    kiv_pool_t *pool = nullptr;
    fuzz::check(kiv_pool_create_ex(&pool, nullptr, nullptr, nullptr) == KIV_SUCCESS);
    kiv_random_t *g = kiv_random_standard_new(pool);
    fuzz::check(g != nullptr);
    Reader in{data, size};
    while (in.left != 0) {
        const std::uint32_t op = in.take(1);
        switch (op % 6) {
            case 0: {  // a feed, from the input or a run of one byte value
                const std::size_t n = in.take(2) % 5000;
                std::unique_ptr<std::uint8_t[]> e(new std::uint8_t[n == 0 ? 1 : n]);
                std::memset(e.get(), static_cast<int>(op), n);
                kiv_random_add_entropy(g, e.get(), static_cast<kiv_size_t>(n));
                break;
            }
            case 1:
            case 2: {  // an output request into a buffer of exactly its size
                const std::size_t n = in.take(2) % 2000;
                std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n == 0 ? 1 : n]);
                const bool secure = op % 6 == 2;
                const bool ready = secure ? g->secure_started : g->insecure_started;
                const kiv_status_t rv =
                    secure ? kiv_random_secure_bytes(g, out.get(), static_cast<kiv_size_t>(n))
                           : kiv_random_insecure_bytes(g, out.get(), static_cast<kiv_size_t>(n));
                fuzz::check(rv == (ready ? KIV_SUCCESS : KIV_ENOTENOUGHENTROPY));
                break;
            }
            case 3:
                kiv_random_barrier(g);
                fuzz::check(kiv_random_secure_ready(g) == KIV_ENOTENOUGHENTROPY);
                break;
            case 4: {
                kiv_int32_t pid = static_cast<kiv_int32_t>(in.take(4));
                const kiv_uint32_t before = g->generation;
                kiv_random_after_fork(reinterpret_cast<kiv_proc_t *>(&pid));
                fuzz::check(g->generation == (before == 0 ? 0 : before - 1));
                fuzz::check(g->output_left == 0);
                break;
            }
            case 5:  // a long life: any reseed count
                g->generation = in.take(4);
                break;
        }
        fuzz::check(g->next_pool_index < g->pool_count);
        for (kiv_uint32_t n = 0; n < g->pool_count; ++n) {
            fuzz::check(g->entropy_pools[n].used < g->rehash_size);
            fuzz::check(g->entropy_pools[n].used <= g->entropy_pools[n].capacity);
        }
    }
    kiv_pool_destroy(pool);
    return 0;
}
