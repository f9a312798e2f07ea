// Escaping throughput in MB/s (no peer): the pool forms over a 1 MiB text
// that needs some escaping, and its round trip back.
#include <string>

#include "bench.h"
#include "kiv.h"

// Builds one text by cycling through seven words, then hands each escaping call to the throughput
// lambda, which times it several times and prints the median as a row at once. The calls take
// scratch as their pool and share the one text, which stays unchanged after it is built.
int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool, *scratch;
    kiv_pool_create(&pool, nullptr);
    kiv_pool_create(&scratch, pool);
    const size_t size = bench::tiny ? 4096 : (1u << 20);
    std::string text;
    const char *words[] = {"plain ", "a&b ",          "<tag> ",     "caf\xC3\xA9 ",
                           "50% ",   "path/to/file ", "\"quoted\" "};
    for (size_t i = 0; text.size() < size; ++i) {
        text += words[i % 7];
    }
    const int reps = bench::tiny ? 1 : 9;
    std::vector<bench::Row> rows;
    auto throughput = [&](const char *what, auto body) {
        std::vector<double> t;
        for (int r = 0; r < reps; ++r) {
            t.push_back(bench::time_once(body, 1));
            // Runs after time_once has returned, so clearing the pool is not part of the sample.
            kiv_pool_clear(scratch);
        }
        const double ns = bench::median(t);
        // Nanoseconds become seconds and bytes become millions of bytes: 1,048,576 bytes in
        // 2,000,000 ns give about 524 MB/s.
        const double mbps = static_cast<double>(text.size()) / (ns / 1e9) / 1e6;
        std::printf("| escaping | %s, 1 MiB | %.0f MB/s | - | - | - | - |\n", what, mbps);
    };
    throughput("kiv_pescape_entity", [&] { bench::keep(kiv_pescape_entity(scratch, text.c_str(), 0)); });
    throughput("kiv_pescape_urlencoded", [&] { bench::keep(kiv_pescape_urlencoded(scratch, text.c_str())); });
    throughput("kiv_pescape_shell", [&] { bench::keep(kiv_pescape_shell(scratch, text.c_str())); });
    // The rate counts the source text once, though each run makes two passes.
    throughput("kiv_pescape_entity + kiv_punescape_entity", [&] {
        bench::keep(kiv_punescape_entity(scratch, kiv_pescape_entity(scratch, text.c_str(), 0)));
    });
    throughput("kiv_pescape_hex",
               [&] { bench::keep(kiv_pescape_hex(scratch, text.data(), text.size(), 0)); });
    std::fflush(stdout);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
