// Side-by-side benchmark harness: times kiv and a peer on the same workload
// in the same run, reports medians of several repetitions with their spread
// and the ratio.
//
// Fairness rules the helpers below enforce: both sides are warmed up (one
// untimed run each, so that page faults, cold caches and lazily bound
// imports hit neither side's timings), and the side that runs first
// alternates from one repetition to the next, so that drift in the machine's
// speed and the cache state one side leaves behind hit both alike.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cmath>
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

// Time per operation of one call of `body`, which performs `ops` operations.
template <typename F>
double time_once(F &&body, long ops) {
    const double start = now_ns();
    body();
    return (now_ns() - start) / static_cast<double>(ops);
}

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Half the distance between the first and third quartiles, relative to the
// median, in percent: how far a typical repetition strays from the median.
inline double spread(std::vector<double> v) {
    if (v.size() < 2) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const double q1 = v[(v.size() - 1) / 4];
    const double q3 = v[(3 * (v.size() - 1) + 3) / 4];
    const double m = median(v);
    return m > 0 ? 50.0 * (q3 - q1) / m : 0;
}

// Keeps the optimiser from discarding a result.
template <typename T>
inline void keep(T const &value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// The samples of one side of a comparison.
struct Samples {
    std::vector<double> ns;
    double median() const { return bench::median(ns); }
    double spread() const { return bench::spread(ns); }
};

struct Row {
    std::string family, workload, peer;
    Samples kiv, other;
    std::string target;  // e.g. "<= 1.5"; empty when there is none
};

inline int default_reps(int reps) {
    return tiny ? 1 : reps;
}

// Runs `kiv` and `peer` `reps` times each, warmed up and alternating which
// goes first. Each body is one complete repetition (it may set up and tear
// down its own state) and returns its time per operation.
template <typename K, typename P>
void alternate(int reps, Samples &k, Samples &p, K &&kiv, P &&peer) {
    reps = default_reps(reps);
    if (!tiny) {
        kiv();
        peer();
    }
    for (int r = 0; r < reps; ++r) {
        if (r % 2 == 0) {
            k.ns.push_back(kiv());
            p.ns.push_back(peer());
        } else {
            p.ns.push_back(peer());
            k.ns.push_back(kiv());
        }
    }
}

// Times kiv and peer alternately, `reps` times each, after a warm-up run of
// both.
template <typename K, typename P>
Row compare(const char *family, const char *workload, const char *peer, const char *target, long ops, K &&kiv,
            P &&peer_body, int reps = 11) {
    Row row{family, workload, peer, {}, {}, target ? target : ""};
    alternate(
        reps, row.kiv, row.other, [&] { return time_once(kiv, ops); },
        [&] { return time_once(peer_body, ops); });
    return row;
}

// A row from samples gathered by the caller (several workloads timed within
// one repetition, as when lookups need the table that insertion built).
inline Row row(const char *family, const std::string &workload, const char *peer, const Samples &k,
               const Samples &p, const char *target) {
    return Row{family, workload, peer ? peer : "", k, p, target ? target : ""};
}

// Without a peer: only kiv's time.
template <typename K>
Row measure(const char *family, const char *workload, long ops, K &&kiv, int reps = 11) {
    reps = default_reps(reps);
    Row row{family, workload, "", {}, {}, ""};
    if (!tiny) {
        kiv();
    }
    for (int r = 0; r < reps; ++r) {
        row.kiv.ns.push_back(time_once(kiv, ops));
    }
    return row;
}

inline std::string cell(const Samples &s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f ±%.0f%%", s.median(), s.spread());
    return text;
}

// Markdown rows: family | workload | kiv ns/op | peer | peer ns/op | ratio |
// target. Each time is the median with the quartile spread around it.
inline void print(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        if (r.peer.empty()) {
            std::printf("| %s | %s | %s | - | - | - | - |\n", r.family.c_str(), r.workload.c_str(),
                        cell(r.kiv).c_str());
        } else {
            std::printf("| %s | %s | %s | %s | %s | %.2f | %s |\n", r.family.c_str(), r.workload.c_str(),
                        cell(r.kiv).c_str(), r.peer.c_str(), cell(r.other).c_str(),
                        r.kiv.median() / r.other.median(), r.target.empty() ? "-" : r.target.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace bench
