// Side-by-side benchmark harness: times kiv and a peer on the same workload
// in the same run, reports medians of several repetitions and the ratio.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Set by --tiny: one quick repetition at a small size, so that CTest can
// check that every benchmark still builds and runs. No timing is judged.
inline bool tiny = false;

inline void parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) {
            tiny = true;
        }
    }
}

inline double now_ns() {
    static const double scale = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * scale;
}

// Median time per operation of `body`, which performs `ops` operations per
// call. Repetitions alternate with the peer's in the caller, so drift in the
// machine's speed hits both alike.
template <typename F>
double time_once(F &&body, long ops) {
    const double start = now_ns();
    body();
    return (now_ns() - start) / static_cast<double>(ops);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Keeps the optimiser from discarding a result.
template <typename T>
inline void keep(T const &value) {
    asm volatile("" : : "g"(&value) : "memory");
}

struct Row {
    std::string family, workload, peer;
    double kiv_ns, peer_ns;
    std::string target;  // e.g. "<= 1.5"; empty when there is none
};

// Times kiv and peer alternately, `reps` times each.
template <typename K, typename P>
Row compare(const char *family, const char *workload, const char *peer, const char *target, long ops, K &&kiv,
            P &&peer_body, int reps = 11) {
    if (tiny) {
        reps = 1;
    }
    std::vector<double> k, p;
    for (int r = 0; r < reps; ++r) {
        k.push_back(time_once(kiv, ops));
        p.push_back(time_once(peer_body, ops));
    }
    return Row{family, workload, peer, median(k), median(p), target ? target : ""};
}

// Without a peer: only kiv's time (and, where given, a throughput).
template <typename K>
Row measure(const char *family, const char *workload, long ops, K &&kiv, int reps = 11) {
    if (tiny) {
        reps = 1;
    }
    std::vector<double> k;
    for (int r = 0; r < reps; ++r) {
        k.push_back(time_once(kiv, ops));
    }
    return Row{family, workload, "", median(k), 0, ""};
}

// Markdown rows: family | workload | kiv ns/op | peer | peer ns/op | ratio | target
inline void print(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        if (r.peer.empty()) {
            std::printf("| %s | %s | %.1f | - | - | - | - |\n", r.family.c_str(), r.workload.c_str(),
                        r.kiv_ns);
        } else {
            std::printf("| %s | %s | %.1f | %s | %.1f | %.2f | %s |\n", r.family.c_str(), r.workload.c_str(),
                        r.kiv_ns, r.peer.c_str(), r.peer_ns, r.kiv_ns / r.peer_ns,
                        r.target.empty() ? "-" : r.target.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace bench
