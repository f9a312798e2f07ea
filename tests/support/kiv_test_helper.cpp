// The child process of the tests: kiv_test_helper <output> <mode> [args...].
// <output> is "-" for standard output or the name of a pipe to connect to.
// The modes exercise what only a fresh process can show: the conversion of
// the command line and environment at start-up, local time in a chosen time
// zone, the debug trace's first use by racing threads, start-up failing for
// lack of memory, and the start-up count down to zero and past it. Each writes a line-oriented report.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exhaust.h"
#include "kiv.h"

namespace {

std::string out;

void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print(const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    out += line;
}

std::string hex(const char *s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
        h += digits[*p >> 4];
        h += digits[*p & 15];
    }
    return h.empty() ? "-" : h;
}

void send_report(const char *dest) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    const bool pipe = std::strcmp(dest, "-") != 0;
    if (pipe) {
        h = CreateFileA(dest, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return;
        }
    }
    DWORD written;
    WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    if (pipe) {
        CloseHandle(h);
    }
}

// The command line and environment as kiv_app_initialize gives them.
int mode_args() {
    int argc = -7;
    const char *const sentinel[] = {"untouched", nullptr};
    const char *const *argv = sentinel;
    const char *const *env = nullptr;
    const kiv_status_t rv = kiv_app_initialize(&argc, &argv, &env);
    print("rv %d\ncomplete %d\nargc %d\n", rv, kiv_app_init_complete, argc);
    for (int i = 0; i < argc; ++i) {
        print("arg %s\n", hex(argv[i]).c_str());
    }
    print("argv_terminated %d\n", argc >= 0 && argv[argc] == nullptr ? 1 : 0);
    for (const char *const *e = env; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "KIV_TEST_", 9) == 0) {
            print("env %s\n", hex(*e).c_str());
        }
    }
    // The run-time's own array is the UTF-8 one now.
    for (char **e = _environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "KIV_TEST_", 9) == 0) {
            print("environ %s\n", hex(*e).c_str());
        }
    }
    print("wenviron_null %d\n", _wenviron == nullptr ? 1 : 0);

    int argc2 = -7;
    const char *const *argv2 = sentinel;
    const kiv_status_t rv2 = kiv_app_initialize(&argc2, &argv2, nullptr);
    print("second %d %d %d\n", rv2, argc2, argv2 == sentinel ? 1 : 0);
    kiv_terminate();
    kiv_terminate();
    return 0;
}

// kiv_time_exp_lt and kiv_ctime of each time given, in this process's zone.
int mode_localtime(int argc, char **argv) {
    if (kiv_initialize() != KIV_SUCCESS) {
        return 2;
    }
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    print("bias %ld %ld %ld\n", tz.Bias, tz.StandardBias, tz.DaylightBias);
    for (int i = 0; i < argc; ++i) {
        const kiv_time_t t = std::strtoll(argv[i], nullptr, 10);
        kiv_time_exp_t x;
        const kiv_status_t rv = kiv_time_exp_lt(&x, t);
        char text[KIV_CTIME_LEN];
        const kiv_status_t crv = kiv_ctime(text, t);
        print("lt %lld %d %d %d %d %d %d %d %d %d %d %d %d %d %s\n", static_cast<long long>(t), rv, x.tm_year,
              x.tm_mon, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec, x.tm_usec, x.tm_wday, x.tm_yday, x.tm_isdst,
              x.tm_gmtoff, crv, hex(text).c_str());
    }
    kiv_terminate();
    return 0;
}

struct LogThread {
    HANDLE go;
    int lines;
};

DWORD WINAPI log_thread(void *arg) {
    const auto *t = static_cast<const LogThread *>(arg);
    WaitForSingleObject(t->go, INFINITE);
    for (int i = 0; i < t->lines; ++i) {
        kiv_dbg_log("race", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(i)), "helper.c", i, 0);
    }
    return 0;
}

// Racing first calls of the debug trace, then the forms with handle pairs
// and an over-long line. Reports the trace file's name.
int mode_dbglog(int argc, char **argv) {
    const int nthreads = argc > 0 ? std::atoi(argv[0]) : 8;
    const int lines = argc > 1 ? std::atoi(argv[1]) : 50;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LogThread work = {go, lines};
    std::vector<HANDLE> threads;
    for (int i = 0; i < nthreads; ++i) {
        threads.push_back(CreateThread(nullptr, 0, log_thread, &work, 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE h : threads) {
        CloseHandle(h);
    }

    HANDLE pair[3] = {reinterpret_cast<HANDLE>(0x1110), reinterpret_cast<HANDLE>(0x2220),
                      reinterpret_cast<HANDLE>(0x3330)};
    auto wait_result = [](DWORD r) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r)); };
    kiv_dbg_log("wait", wait_result(2), "pairs.c", 1, 2, &pair[0], "Signaled", &pair[1], "Other");
    kiv_dbg_log("wait", wait_result(WAIT_ABANDONED_0 + 1), "pairs.c", 2, 1, &pair[0], "Signaled");
    kiv_dbg_log("wait", wait_result(WAIT_TIMEOUT), "pairs.c", 3, 1, &pair[0], "Signaled");
    const std::string long_name(3000, 'x');
    kiv_dbg_log(long_name.c_str(), nullptr, "long.c", 4, 0);
    kiv_dbg_log(long_name.c_str(), nullptr, "long.c", 5, 1, &pair[0], "Other");

    char name[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, name, 250);
    print("log %s %lu\n", hex(std::string(name, n).c_str()).c_str(), GetCurrentProcessId());
    return 0;
}

// kiv_initialize while no memory can be had, then again with memory.
int mode_initfail() {
    kiv_status_t first;
    {
        kiv_test::MemoryExhaustion exhaust;
        first = kiv_initialize();
    }
    const kiv_status_t second = kiv_initialize();
    kiv_pool_t *pool = nullptr;
    const kiv_status_t create = second == KIV_SUCCESS ? kiv_pool_create(&pool, nullptr) : -1;
    if (pool != nullptr) {
        kiv_pool_destroy(pool);
    }
    kiv_terminate();
    // One terminate for the one successful start: the library is down, so
    // the pool system refuses.
    kiv_pool_t *unmanaged = nullptr;
    const kiv_status_t after = kiv_pool_create_unmanaged_ex(&unmanaged, nullptr, nullptr);
    print("first %d\nsecond %d\ncreate %d\nafter %d\n", first, second, create, after);
    return 0;
}

// Nested starts, the last terminate, and a terminate too many.
int mode_counting() {
    auto pool_works = [] {
        kiv_pool_t *pool = nullptr;
        if (kiv_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != KIV_SUCCESS) {
            return 0;
        }
        kiv_pool_destroy(pool);
        return 1;
    };
    const kiv_status_t first = kiv_initialize();
    const kiv_status_t nested = kiv_initialize();
    kiv_terminate();
    const int up_after_one = pool_works();
    kiv_terminate();
    const int up_after_two = pool_works();
    kiv_terminate();  // unmatched
    const kiv_status_t again = kiv_initialize();
    const int up_again = pool_works();
    kiv_terminate();
    const int up_at_end = pool_works();
    print("first %d\nnested %d\nup_after_one %d\nup_after_two %d\nagain %d\nup_again %d\nup_at_end %d\n",
          first, nested, up_after_one, up_after_two, again, up_again, up_at_end);
    return 0;
}

// Pools before the library is started: the pool system's end with nothing
// started, a pool that brings its own allocator, and then a start and the
// second form of the end.
int mode_preinit() {
    kiv_pool_terminate();  // nothing started: must not drive the count below 0
    kiv_pool_t *unmanaged = nullptr;
    const kiv_status_t before = kiv_pool_create_unmanaged_ex(&unmanaged, nullptr, nullptr);
    kiv_pool_t *orphan = nullptr;
    const kiv_status_t no_allocator = kiv_pool_create_ex(&orphan, nullptr, nullptr, nullptr);
    kiv_allocator_t *allocator = nullptr;
    const kiv_status_t made = kiv_allocator_create(&allocator);
    kiv_pool_t *own = nullptr;
    kiv_pool_t *child = nullptr;
    kiv_status_t root = -1;
    kiv_status_t under = -1;
    int usable = 0;
    if (made == KIV_SUCCESS) {
        root = kiv_pool_create_ex(&own, nullptr, nullptr, allocator);
        if (root == KIV_SUCCESS) {
            under = kiv_pool_create(&child, own);
            char *text = kiv_pstrdup(child != nullptr ? child : own, "before");
            usable =
                text != nullptr && std::strcmp(text, "before") == 0 && kiv_pool_parent_get(own) == nullptr;
            kiv_pool_destroy(own);
        }
        kiv_allocator_destroy(allocator);
    }
    const kiv_status_t started = kiv_initialize();
    kiv_pool_t *p = nullptr;
    const kiv_status_t after = kiv_pool_create(&p, nullptr);
    if (p != nullptr) {
        kiv_pool_destroy(p);
    }
    kiv_terminate2();
    kiv_pool_t *late = nullptr;
    const kiv_status_t stopped = kiv_pool_create_unmanaged_ex(&late, nullptr, nullptr);
    print("before %d\nno_allocator %d\nroot %d\nunder %d\nusable %d\nstarted %d\nafter %d\nstopped %d\n",
          before, no_allocator, root, under, usable, started, after, stopped);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kiv_test_helper <output> <mode> [args...]\n");
        return 2;
    }
    const std::string mode = argv[2];
    int rc = 2;
    if (mode == "args") {
        rc = mode_args();
    } else if (mode == "localtime") {
        rc = mode_localtime(argc - 3, argv + 3);
    } else if (mode == "dbglog") {
        rc = mode_dbglog(argc - 3, argv + 3);
    } else if (mode == "initfail") {
        rc = mode_initfail();
    } else if (mode == "counting") {
        rc = mode_counting();
    } else if (mode == "preinit") {
        rc = mode_preinit();
    } else {
        print("unknown mode %s\n", mode.c_str());
    }
    print("end %d\n", rc);
    send_report(argv[1]);
    return rc;
}
