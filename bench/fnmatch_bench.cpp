// File-name patterns against shlwapi's PathMatchSpecW over 10 000 names,
// and natural-order sorting of 10 000 names against StrCmpLogicalW. The
// shell's functions get the names widened once beforehand, as a Windows
// program holds them: their narrow forms convert both strings on every
// call (PathMatchSpecA measures 2.4 to 3.2 times slower here).
#include <shlwapi.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "kiv.h"

namespace {

// The fixed seed makes every run build the same list, so results can be compared between runs.
// Stems and extensions mix upper and lower case to give the case-blind functions work, and one
// name in three or so gets a version part, as in "report1204 v7.txt". Names may repeat.
std::vector<std::string> make_names(int n) {
    static const char *stems[] = {"report", "IMG_", "file", "data_2023-", "notes", "Backup", "track", "a"};
    static const char *exts[] = {".txt", ".c", ".JPG", ".tar.gz", ".h", "", ".log", ".TXT"};
    std::mt19937 rng(7);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        std::string s = stems[rng() % 8];
        s += std::to_string(rng() % 2000);
        if (rng() % 3 == 0) {
            s += " v" + std::to_string(rng() % 20);
        }
        s += exts[rng() % 8];
        names.push_back(s);
    }
    return names;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_pool_initialize();
    const int n = bench::tiny ? 100 : 10000;
    const std::vector<std::string> names = make_names(n);
    std::vector<bench::Row> rows;

    std::vector<std::wstring> wide;
    for (const std::string &s : names) {
        // Copying char by char into wchar_t is a correct conversion only because make_names
        // produces plain ASCII; other text would need a real one.
        wide.emplace_back(s.begin(), s.end());
    }

    const char *patterns[] = {"*.txt", "file?*.c", "IMG_1*.jpg", "*a*b*", "report12.txt"};
    for (const char *pattern : patterns) {
        const std::wstring wpattern(pattern, pattern + std::strlen(pattern));
        const std::string workload = std::string("match \"") + pattern + "\" (case blind)";
        // Declared outside the bodies so that the counts outlive the timing. Each body starts by
        // setting its count to 0, because it runs up to twelve times (a warm-up and 11
        // repetitions); what remains is the count of the last run.
        int kiv_hits = 0, peer_hits = 0;
        rows.push_back(bench::compare(
            "fnmatch", workload.c_str(), "PathMatchSpecW", "<= 1.0", n,
            [&] {
                kiv_hits = 0;
                for (const std::string &s : names) {
                    // kiv_fnmatch reports a match as 0, while PathMatchSpecW returns a nonzero
                    // BOOL, hence the opposite tests on the two sides.
                    kiv_hits += kiv_fnmatch(pattern, s.c_str(), KIV_FNM_CASE_BLIND) == 0;
                }
                bench::keep(kiv_hits);
            },
            [&] {
                peer_hits = 0;
                for (const std::wstring &s : wide) {
                    peer_hits += PathMatchSpecW(s.c_str(), wpattern.c_str()) != FALSE;
                }
                bench::keep(peer_hits);
            }));
        // A disagreement means the two sides did different work. It goes to stderr, apart from the
        // table on stdout, and does not change the exit code.
        if (kiv_hits != peer_hits) {
            std::fprintf(stderr, "%s: kiv matched %d names, PathMatchSpecW %d\n", pattern, kiv_hits,
                         peer_hits);
        }
    }

    // The time is per name, not per comparison: the whole sort is divided by `n`.
    rows.push_back(bench::compare(
        "strnatcmp", "sort 10 000 names (case blind)", "StrCmpLogicalW", "-", n,
        [&] {
            // Each repetition builds a new array of pointers in the original order, since sorting
            // an already sorted array would be a different workload. Only pointers move; the
            // strings stay put, which keeps the pointers valid. The peer's body pays for the same
            // set-up.
            std::vector<const char *> v;
            for (const std::string &s : names) {
                v.push_back(s.c_str());
            }
            std::sort(v.begin(), v.end(),
                      [](const char *a, const char *b) { return kiv_strnatcasecmp(a, b) < 0; });
            bench::keep(v);
        },
        [&] {
            std::vector<const wchar_t *> v;
            for (const std::wstring &s : wide) {
                v.push_back(s.c_str());
            }
            std::sort(v.begin(), v.end(),
                      [](const wchar_t *a, const wchar_t *b) { return StrCmpLogicalW(a, b) < 0; });
            bench::keep(v);
        },
        5));
    bench::print(rows);
    return 0;
}
