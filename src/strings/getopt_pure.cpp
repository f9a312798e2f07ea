// Command-line option parsing: short options in the POSIX getopt style, long
// options, and an interleaved mode that moves operands behind the options.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "internal/failure.h"
#include "internal/layout.h"
#include "kiv_getopt.h"
#include "kiv_strings.h"

namespace {

const char EMSG[] = "";

// The record's layout is part of the interface: callers read and set its
// fields directly.
static_assert(offsetof(kiv_getopt_t, pool) == 0);
static_assert(offsetof(kiv_getopt_t, err_fn) == sizeof(void *));
static_assert(offsetof(kiv_getopt_t, next_index) == 3 * sizeof(void *));
static_assert(offsetof(kiv_getopt_t, argv) == 3 * sizeof(void *) + 4 * sizeof(int));
static_assert(offsetof(kiv_getopt_t, skip_end) == 5 * sizeof(void *) + 6 * sizeof(int));
static_assert(sizeof(kiv_getopt_option_t) == 2 * sizeof(void *) + 2 * sizeof(int));
KIV_LAYOUT32(sizeof(kiv_getopt_t) == 48);
KIV_LAYOUT32(sizeof(kiv_getopt_option_t) == 16);

// The default printer: err_arg is a C stream.
int print_to_stream(void *stream, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vfprintf(static_cast<FILE *>(stream), format, ap);
    va_end(ap);
    return n;
}

const char *program_name(const kiv_getopt_t *os) {
    return (os->argc > 0 && os->argv[0] != nullptr) ? kiv_filepath_name_get(os->argv[0]) : "";
}

// Swaps argv[start] .. argv[start + len - 1] end for end.
void reverse(const char **argv, int start, int len) {
    for (; len >= 2; ++start, len -= 2) {
        const char *temp = argv[start];
        argv[start] = argv[start + len - 1];
        argv[start + len - 1] = temp;
    }
}

// Moves the arguments just consumed for an option (skip_end .. next_index)
// in front of the operands passed over (skip_start .. skip_end), keeping
// both blocks in order: so the operands stay together, right after the
// options seen so far.
void permute(kiv_getopt_t *os) {
    const int len1 = os->skip_end - os->skip_start;
    const int len2 = os->next_index - os->skip_end;
    // The fields are the caller's to change; a block of negative length
    // would make the reversals reach outside the vector.
    if (len1 < 0 || len2 < 0) {
        return;
    }
    if (os->interleave) {
        reverse(os->argv, os->skip_start, len1 + len2);
        reverse(os->argv, os->skip_start, len2);
        reverse(os->argv, os->skip_start + len2, len1);
    }
    os->skip_start += len2;
    os->skip_end += len2;
}

// A long-option error (or a lone "-"). The arguments consumed are options,
// not operands, so they are moved like those of a successful option (as
// the C library's parser does): left in place, a rejected option would be
// handed to the caller as an operand once the scan ends. The next call then
// goes on with the next argument.
kiv_status_t serr(kiv_getopt_t *os, const char *err, const char *str, kiv_status_t status) {
    if (os->err_fn != nullptr) {
        os->err_fn(os->err_arg, "%s: %s: %s\n", program_name(os), err, str);
    }
    permute(os);
    return status;
}

// A short-option error, after which the run goes on with the next character.
kiv_status_t cerr(kiv_getopt_t *os, const char *err, int ch, kiv_status_t status) {
    if (os->err_fn != nullptr) {
        os->err_fn(os->err_arg, "%s: %s: %c\n", program_name(os), err, ch);
    }
    permute(os);
    return status;
}

// Looks up a long option: the first entry with a name that is the whole of
// text up to its end or an "=". Entries without a name are short-only.
const kiv_getopt_option_t *find_long(const kiv_getopt_option_t *opts, const char *text,
                                     std::size_t *name_len) {
    for (; opts->optch != 0; ++opts) {
        if (opts->name == nullptr) {
            continue;
        }
        const std::size_t len = std::strlen(opts->name);
        if (std::strncmp(text, opts->name, len) == 0 && (text[len] == '\0' || text[len] == '=')) {
            *name_len = len;
            return opts;
        }
    }
    return nullptr;
}

const kiv_getopt_option_t *find_short(const kiv_getopt_option_t *opts, char ch) {
    for (; opts->optch != 0; ++opts) {
        if (opts->optch == ch) {
            return opts;
        }
    }
    return nullptr;
}

// The long option in arg (which starts with "--" and has more after it).
kiv_status_t long_option(kiv_getopt_t *os, const kiv_getopt_option_t *opts, const char *arg, int *option_ch,
                         const char **option_arg) {
    const char *text = arg + 2;
    std::size_t len = 0;
    const kiv_getopt_option_t *entry = find_long(opts, text, &len);
    if (entry == nullptr) {
        return serr(os, "invalid option", arg, KIV_BADCH);
    }
    *option_ch = entry->optch;
    if (entry->has_arg) {
        if (text[len] == '=') {
            *option_arg = text + len + 1;
        } else if (os->next_index >= os->argc) {
            return serr(os, "missing argument", arg, KIV_BADARG);
        } else {
            *option_arg = os->argv[os->next_index++];
        }
    } else {
        *option_arg = nullptr;
        if (text[len] == '=') {
            return serr(os, "erroneous argument", arg, KIV_BADARG);
        }
    }
    permute(os);
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_getopt_init(kiv_getopt_t **os, kiv_pool_t *pool, int argc, const char *const *argv) {
    *os = nullptr;
    if (argc < 0 || (argc > 0 && argv == nullptr)) {
        return KIV_EINVAL;
    }
    // argc + 1 pointers must be countable in a kiv_size_t.
    if (static_cast<kiv_size_t>(argc) >= static_cast<kiv_size_t>(-1) / sizeof(const char *)) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    auto *rec = static_cast<kiv_getopt_t *>(kiv_palloc(pool, sizeof(kiv_getopt_t)));
    if (rec == nullptr) {
        return KIV_ENOMEM;
    }
    const kiv_size_t entries = static_cast<kiv_size_t>(argc) + 1;
    auto *copy = static_cast<const char **>(kiv_palloc(pool, entries * sizeof(const char *)));
    if (copy == nullptr) {
        return KIV_ENOMEM;
    }
    if (argc > 0) {
        std::memcpy(copy, argv, static_cast<kiv_size_t>(argc) * sizeof(const char *));
    }
    copy[argc] = nullptr;

    rec->pool = pool;
    rec->err_fn = print_to_stream;
    rec->err_arg = stderr;
    rec->next_index = 1;
    rec->opt = 0;
    rec->reset = 0;
    rec->argc = argc;
    rec->argv = copy;
    rec->place = EMSG;
    rec->interleave = 0;
    rec->skip_start = 1;
    rec->skip_end = 1;
    *os = rec;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_getopt(kiv_getopt_t *os, const char *opts, char *option_ch, const char **option_arg) {
    if (os->reset || *os->place == '\0') {
        os->reset = 0;
        if (os->next_index >= os->argc || *os->argv[os->next_index] != '-') {
            os->place = EMSG;
            *option_ch = static_cast<char>(os->opt);
            return KIV_EOF;
        }
        os->place = os->argv[os->next_index] + 1;
        if (os->place[0] == '-' && os->place[1] == '\0') {
            ++os->next_index;
            os->place = EMSG;
            *option_ch = static_cast<char>(os->opt);
            return KIV_EOF;
        }
        // A lone "-" leaves place at its NUL: the option character is then
        // the "-" itself, which ends the scan below unless it is listed.
        if (*os->place == '\0') {
            --os->place;
        }
    }

    os->opt = static_cast<unsigned char>(*os->place++);
    const char *decl = os->opt == ':' ? nullptr : std::strchr(opts, os->opt);
    if (decl == nullptr) {
        if (os->opt == '-') {
            // The argument stays where it is for the caller, as an operand;
            // the rest of it is not scanned as options.
            os->place = EMSG;
            *option_ch = '-';
            return KIV_EOF;
        }
        if (*os->place == '\0') {
            ++os->next_index;
        }
        if (*opts != ':' && os->err_fn != nullptr) {
            os->err_fn(os->err_arg, "%s: illegal option -- %c\n", program_name(os), os->opt);
        }
        *option_ch = static_cast<char>(os->opt);
        return KIV_BADCH;
    }

    if (decl[1] != ':') {
        *option_arg = nullptr;
        if (*os->place == '\0') {
            ++os->next_index;
        }
    } else {
        if (*os->place != '\0') {
            *option_arg = os->place;
        } else if (++os->next_index >= os->argc) {
            os->place = EMSG;
            *option_ch = static_cast<char>(os->opt);
            if (*opts == ':') {
                return KIV_BADARG;
            }
            if (os->err_fn != nullptr) {
                os->err_fn(os->err_arg, "%s: option requires an argument -- %c\n", program_name(os), os->opt);
            }
            return KIV_BADCH;
        } else {
            *option_arg = os->argv[os->next_index];
        }
        os->place = EMSG;
        ++os->next_index;
    }
    *option_ch = static_cast<char>(os->opt);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_getopt_long(kiv_getopt_t *os, const kiv_getopt_option_t *opts, int *option_ch, const char **option_arg) {
    if (os->reset) {
        // A restart forgets the operands passed over, too: they are
        // counted again from the start.
        os->place = EMSG;
        os->next_index = 1;
        os->skip_start = 1;
        os->skip_end = 1;
        os->reset = 0;
    }

    const char *p = os->place;
    if (*p == '\0') {
        if (os->interleave) {
            while (os->next_index < os->argc && *os->argv[os->next_index] != '-') {
                ++os->next_index;
            }
            os->skip_end = os->next_index;
        }
        if (os->next_index >= os->argc || *os->argv[os->next_index] != '-') {
            os->next_index = os->skip_start;
            return KIV_EOF;
        }

        const char *arg = os->argv[os->next_index++];
        p = arg + 1;
        if (p[0] == '-' && p[1] != '\0') {
            return long_option(os, opts, arg, option_ch, option_arg);
        }
        if (p[0] == '-') {
            permute(os);
            os->next_index = os->skip_start;
            return KIV_EOF;
        }
        if (p[0] == '\0') {
            return serr(os, "invalid option", p, KIV_BADCH);
        }
    }

    // Within a run of short options; *p is the next one.
    const kiv_getopt_option_t *entry = find_short(opts, *p);
    if (entry == nullptr) {
        os->place = p + 1;
        return cerr(os, "invalid option character", *p, KIV_BADCH);
    }
    *option_ch = *p++;
    if (entry->has_arg) {
        os->place = EMSG;
        if (*p != '\0') {
            *option_arg = p;
        } else if (os->next_index >= os->argc) {
            return cerr(os, "missing argument", *option_ch, KIV_BADARG);
        } else {
            *option_arg = os->argv[os->next_index++];
        }
    } else {
        *option_arg = nullptr;
        os->place = p;
    }
    permute(os);
    return KIV_SUCCESS;
}

}  // extern "C"
