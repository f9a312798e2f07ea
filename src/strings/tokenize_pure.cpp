// Splitting a command line into an argument vector. Spaces and tabs
// separate; double or single quotes group; a backslash protects a following
// blank or quote from ending the argument and is removed afterwards.
#include <cstring>

#include "kiv_strings.h"

namespace {

inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *s) noexcept {
    while (is_blank(*s)) {
        ++s;
    }
    return s;
}

// Steps over an opening quote and returns the character that closes the
// argument: the quote itself, or 0 for an unquoted argument.
char open_quote(const char *&s) noexcept {
    if (*s == '"' || *s == '\'') {
        return *s++;
    }
    return 0;
}

// Returns the character that ends the argument starting at s: a blank for an
// unquoted one, the closing quote for a quoted one, or the terminator. An
// escaped blank or quote never ends an argument; quotes inside an unquoted
// argument are ordinary characters.
const char *scan_argument(const char *s, char quote) noexcept {
    for (; *s != '\0'; ++s) {
        if (*s == '\\' && (is_blank(s[1]) || s[1] == '"' || s[1] == '\'')) {
            ++s;
            continue;
        }
        if (quote == 0 ? is_blank(*s) : *s == quote) {
            break;
        }
    }
    return s;
}

// Removes every backslash that is not itself escaped; the character after a
// removed backslash is kept whatever it is.
void remove_escapes(char *s) noexcept {
    char *dst = s;
    bool escaped = false;
    for (; *s != '\0'; ++s) {
        if (*s == '\\' && !escaped) {
            escaped = true;
            continue;
        }
        escaped = false;
        *dst++ = *s;
    }
    *dst = '\0';
}

kiv_size_t count_arguments(const char *s) noexcept {
    kiv_size_t count = 0;
    s = skip_blanks(s);
    while (*s != '\0') {
        const char quote = open_quote(s);
        s = scan_argument(s, quote);
        if (*s != '\0') {
            ++s;
        }
        s = skip_blanks(s);
        ++count;
    }
    return count;
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_tokenize_to_argv(const char *arg_str, char ***argv_out, kiv_pool_t *pool) {
    const kiv_size_t count = count_arguments(arg_str);
    // One slot more for the terminating null. Arguments start at least two
    // characters apart, so the size wraps only for a text of gigabytes; such
    // a count is refused like any other request that is too large.
    constexpr kiv_size_t kMaxCount = static_cast<kiv_size_t>(-1) / sizeof(char *) - 1;
    auto **argv = static_cast<char **>(
        kiv_palloc(pool, count <= kMaxCount ? (count + 1) * sizeof(char *) : static_cast<kiv_size_t>(-1)));
    *argv_out = nullptr;
    if (argv == nullptr) {
        return KIV_SUCCESS;
    }
    const char *s = arg_str;
    for (kiv_size_t i = 0; i < count; ++i) {
        s = skip_blanks(s);
        const char quote = open_quote(s);
        const char *end = scan_argument(s, quote);
        argv[i] = kiv_pstrmemdup(pool, s, static_cast<kiv_size_t>(end - s));
        if (argv[i] == nullptr) {
            // The abort function has been told; a partial vector would look
            // like a shorter command line, so the caller gets none at all.
            return KIV_SUCCESS;
        }
        remove_escapes(argv[i]);
        s = *end != '\0' ? end + 1 : end;
    }
    argv[count] = nullptr;
    *argv_out = argv;
    return KIV_SUCCESS;
}
