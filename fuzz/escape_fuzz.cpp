// Fuzzes escaping and option parsing. The text is handed over without a
// terminator and with its exact count, so any read past it is an address
// sanitizer report; every buffer form writes into a heap block of exactly
// the measured size. Checked: measuring and writing agree, the result is
// terminated at the measured length, and what escaping produces,
// unescaping restores. The option parsers must end with KIV_EOF and make
// progress on every call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kiv_escape.h"
#include "kiv_getopt.h"
#include "kiv_pools.h"

namespace {

using fuzz::check;

// Runs one buffer form: measures, writes into exactly the measured size,
// and returns the status and the text (without its NUL).
template <typename Fn>
kiv_status_t run(Fn fn, std::string *out) {
    kiv_size_t measured = 0;
    const kiv_status_t status = fn(nullptr, &measured);
    if (status == KIV_ENOMEM) {
        return status;
    }
    check(measured >= 1);
    char *buf = static_cast<char *>(std::malloc(measured));
    check(buf != nullptr);
    kiv_size_t written = 0;
    check(fn(buf, &written) == status);
    check(written == measured);
    check(buf[measured - 1] == '\0');
    out->assign(buf, measured - 1);
    std::free(buf);
    return status;
}

// Text without NULs, as the escapers see it (they stop at the first one).
std::string visible(const std::string &s) {
    return s.substr(0, s.find('\0'));
}

void fuzz_escapes(const char *text, kiv_ssize_t n, int flags) {
    const std::string s = visible(std::string(text, static_cast<std::size_t>(n)));
    std::string a, b;
    const int flag = flags & 1;

    run([&](char *d, kiv_size_t *l) { return kiv_escape_shell(d, text, n, l); }, &a);
    run([&](char *d, kiv_size_t *l) { return kiv_escape_echo(d, text, n, flag, l); }, &a);
    run([&](char *d, kiv_size_t *l) { return kiv_escape_path(d, text, n, flag, l); }, &a);
    run([&](char *d, kiv_size_t *l) { return kiv_unescape_url(d, text, n, "/", "?", flag, l); }, &a);
    run([&](char *d, kiv_size_t *l) { return kiv_unescape_entity(d, text, n, l); }, &a);

    run([&](char *d, kiv_size_t *l) { return kiv_escape_path_segment(d, text, n, l); }, &a);
    check(run([&](char *d,
                  kiv_size_t *l) { return kiv_unescape_url(d, a.c_str(), -1, nullptr, nullptr, 0, l); },
              &b) != KIV_EINVAL);
    check(b == s);

    run([&](char *d, kiv_size_t *l) { return kiv_escape_urlencoded(d, text, n, l); }, &a);
    run([&](char *d, kiv_size_t *l) { return kiv_unescape_url(d, a.c_str(), -1, nullptr, nullptr, 1, l); },
        &b);
    check(b == s);

    run([&](char *d, kiv_size_t *l) { return kiv_escape_entity(d, text, n, flag, l); }, &a);
    if (!flag) {
        run([&](char *d, kiv_size_t *l) { return kiv_unescape_entity(d, a.c_str(), -1, l); }, &b);
        check(b == s);
    }

    // Hexadecimal: every byte, NULs included.
    run([&](char *d, kiv_size_t *l) { return kiv_escape_hex(d, text, static_cast<kiv_size_t>(n), flag, l); },
        &a);
    kiv_size_t count = 0;
    check(kiv_unescape_hex(nullptr, a.c_str(), -1, flag, &count) == KIV_SUCCESS);
    check(count == static_cast<kiv_size_t>(n));
    std::vector<char> bytes(count + 1);
    check(kiv_unescape_hex(bytes.data(), a.c_str(), -1, flag, &count) == KIV_SUCCESS);
    check(std::memcmp(bytes.data(), text, count) == 0);
    kiv_size_t raw = 0;
    if (kiv_unescape_hex(nullptr, text, n, flag, &raw) == KIV_SUCCESS) {
        std::vector<char> out(raw + 1);
        check(kiv_unescape_hex(out.data(), text, n, flag, &count) == KIV_SUCCESS && count == raw);
    }
}

void fuzz_getopt(const char *text, std::size_t n, int flags, kiv_pool_t *pool) {
    // The arguments are the NUL-separated pieces of the text.
    std::vector<std::string> pieces(1, "prog");
    std::string cur;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == '\0') {
            pieces.push_back(cur);
            cur.clear();
        } else {
            cur += text[i];
        }
    }
    pieces.push_back(cur);
    std::vector<const char *> argv;
    std::size_t chars = 0;
    for (const std::string &p : pieces) {
        argv.push_back(p.c_str());
        chars += p.size() + 1;
    }
    const int argc = static_cast<int>(argv.size());
    const kiv_getopt_option_t table[] = {
        {nullptr, 'x', 0, nullptr}, {"verbose", 'v', 0, nullptr}, {"out", 'o', 1, nullptr},
        {"o", 'O', 1, nullptr},     {nullptr, 'y', 1, nullptr},   {nullptr, 0, 0, nullptr},
    };
    kiv_getopt_t *os = nullptr;
    check(kiv_getopt_init(&os, pool, argc, argv.data()) == KIV_SUCCESS);
    os->err_fn = nullptr;
    os->interleave = flags & 2;
    kiv_status_t st = KIV_SUCCESS;
    // Every call takes at least one character or argument.
    for (std::size_t calls = 0; st != KIV_EOF; ++calls) {
        check(calls <= chars + 1);
        int ch = 0;
        const char *arg = nullptr;
        st = kiv_getopt_long(os, table, &ch, &arg);
        check(os->next_index >= 0 && os->next_index <= argc);
    }
    // Permuting moves entries within the copy, never over its terminator.
    check(os->argv[argc] == nullptr);

    check(kiv_getopt_init(&os, pool, argc, argv.data()) == KIV_SUCCESS);
    os->err_fn = nullptr;
    const char *opts = flags & 4 ? ":ab:c-" : "ab:c";
    st = KIV_SUCCESS;
    for (std::size_t calls = 0; st != KIV_EOF; ++calls) {
        check(calls <= chars + 1);
        char ch = 0;
        const char *arg = nullptr;
        st = kiv_getopt(os, opts, &ch, &arg);
        check(os->next_index >= 0 && os->next_index <= argc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::start_pools();
    if (size == 0) {
        return 0;
    }
    kiv_pool_t *pool;
    check(kiv_pool_create(&pool, nullptr) == KIV_SUCCESS);
    const int flags = data[0];
    // An exact-size copy without a terminator.
    const std::size_t n = size - 1;
    char *text = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
    check(text != nullptr);
    std::memcpy(text, data + 1, n);
    fuzz_escapes(text, static_cast<kiv_ssize_t>(n), flags);
    fuzz_getopt(text, n, flags, pool);
    std::free(text);
    kiv_pool_destroy(pool);
    return 0;
}
