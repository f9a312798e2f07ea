// Command lines, interpreter lines and environment blocks for child
// processes. Every result is measured first and written once into pool
// memory of exactly that size.
//
// Why the quoting is what it is:
// - A child splits its command line with the C run-time's rules (the same
//   as CommandLineToArgvW): double quotes group, and backslashes are
//   literal except in a run that ends at a double quote, where each pair
//   gives one backslash and an odd one escapes the quote. Quoting only
//   around white space would let an embedded quote or a trailing backslash
//   merge or split arguments, so arguments are quoted by exactly those
//   rules, and an argument that needs no quotes is copied unchanged.
// - The command interpreter reads a batch file's arguments from its own
//   command line: it substitutes %NAME% (also inside quotes, and before it
//   looks at carets), splits parameters at ',', ';' and '=' as well as at
//   white space outside quotes, knows no backslash escapes (a quote inside
//   a quoted parameter is written twice), and ends the command at a line
//   break. So every '%' is
//   written as "%%cd:~,%", which expands to one literal '%' (the first '%'
//   stays, the rest is an empty substring of the always-defined CD);
//   arguments with a separator are quoted; the quotes themselves and every
//   other special byte get a caret, so the interpreter's quote state never
//   changes inside the arguments and no '&', '|', '<', '>' or '(' can act;
//   and a line break is refused, since no escape keeps it in the argument.
#include <cstring>

#include "kiv_files.h"
#include "kiv_format.h"
#include "kiv_proc.h"
#include "kiv_strings.h"
#include "kiv_utf8.h"
#include "processes/cmdline.h"

namespace {

constexpr char kPercent[] = "%%cd:~,%";
constexpr std::size_t kPercentLen = sizeof(kPercent) - 1;

// White space as isspace sees it in the "C" locale, without its
// dependence on the sign of char.
inline bool is_white(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool has_white(const char *s) noexcept {
    for (; *s != '\0'; ++s) {
        if (is_white(*s)) {
            return true;
        }
    }
    return false;
}

inline bool needs_quotes(const char *arg, bool for_batch) noexcept {
    if (*arg == '\0') {
        return true;
    }
    for (const char *p = arg; *p != '\0'; ++p) {
        const char c = *p;
        if (is_white(c) || c == '"') {
            return true;
        }
        if (for_batch && (c == ',' || c == ';' || c == '=')) {
            return true;
        }
    }
    return false;
}

inline char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the first len bytes of s end with suffix (lower case ASCII), in
// any case.
bool ends_with_ci(const char *s, std::size_t len, const char *suffix) noexcept {
    const std::size_t n = std::strlen(suffix);
    if (len < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (ascii_lower(s[len - n + i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// Windows ignores trailing dots and spaces of a file name, so "x.bat. "
// runs x.bat; the test for a batch file must see the name the same way.
bool is_batch_name(const char *name) noexcept {
    std::size_t len = std::strlen(name);
    while (len > 0 && (name[len - 1] == '.' || name[len - 1] == ' ')) {
        --len;
    }
    return ends_with_ci(name, len, ".bat") || ends_with_ci(name, len, ".cmd");
}

// a + b, or false when the sum does not fit.
inline bool add(std::size_t &total, std::size_t n) noexcept {
    if (total > static_cast<std::size_t>(-1) - n) {
        return false;
    }
    total += n;
    return true;
}

// The text of a command line is assembled from pieces; each piece is
// either copied or passed through one of the writers below.
enum class Form { plain, quoted_if_white, percent_escaped };

struct Piece {
    const char *text;
    Form form;
};

std::size_t piece_length(const Piece &p) noexcept {
    const std::size_t n = std::strlen(p.text);
    switch (p.form) {
        case Form::plain: return n;
        case Form::quoted_if_white: return has_white(p.text) ? n + 2 : n;
        case Form::percent_escaped: {
            std::size_t len = n;
            for (const char *s = p.text; *s != '\0'; ++s) {
                if (*s == '%') {
                    len += kPercentLen - 1;
                }
            }
            return len;
        }
    }
    return n;
}

char *write_piece(char *out, const Piece &p) noexcept {
    switch (p.form) {
        case Form::plain: {
            const std::size_t n = std::strlen(p.text);
            std::memcpy(out, p.text, n);
            return out + n;
        }
        case Form::quoted_if_white: {
            const bool q = has_white(p.text);
            const std::size_t n = std::strlen(p.text);
            if (q) {
                *out++ = '"';
            }
            std::memcpy(out, p.text, n);
            out += n;
            if (q) {
                *out++ = '"';
            }
            return out;
        }
        case Form::percent_escaped:
            for (const char *s = p.text; *s != '\0'; ++s) {
                if (*s == '%') {
                    std::memcpy(out, kPercent, kPercentLen);
                    out += kPercentLen;
                } else {
                    *out++ = *s;
                }
            }
            return out;
    }
    return out;
}

template <std::size_t N>
char *join(const Piece (&pieces)[N], kiv_pool_t *pool) noexcept {
    std::size_t total = 1;
    for (const Piece &p : pieces) {
        if (!add(total, piece_length(p))) {
            return nullptr;
        }
    }
    auto *line = static_cast<char *>(kiv_palloc(pool, static_cast<kiv_size_t>(total)));
    if (line == nullptr) {
        return nullptr;
    }
    char *out = line;
    for (const Piece &p : pieces) {
        out = write_piece(out, p);
    }
    *out = '\0';
    return line;
}

// " arg1 arg2 ...", each argument as it stands: a shell command is the
// caller's text in the interpreter's own syntax, so nothing is quoted or
// escaped. Null when the pool gives no memory or the length does not fit.
char *join_verbatim(const char *const *args, kiv_pool_t *pool) noexcept {
    std::size_t total = 1;
    if (args != nullptr && args[0] != nullptr) {
        for (const char *const *a = args + 1; *a != nullptr; ++a) {
            if (!add(total, 1) || !add(total, std::strlen(*a))) {
                return nullptr;
            }
        }
    }
    auto *text = static_cast<char *>(kiv_palloc(pool, static_cast<kiv_size_t>(total)));
    if (text == nullptr) {
        return nullptr;
    }
    char *out = text;
    if (args != nullptr && args[0] != nullptr) {
        for (const char *const *a = args + 1; *a != nullptr; ++a) {
            const std::size_t n = std::strlen(*a);
            *out++ = ' ';
            std::memcpy(out, *a, n);
            out += n;
        }
    }
    *out = '\0';
    return text;
}

// " arg1 arg2 ...", each argument quoted for the child's parser; the empty
// text when there are none. Null when the pool gives no memory or the
// length does not fit.
char *join_arguments(const char *const *args, bool for_batch, kiv_pool_t *pool) noexcept {
    std::size_t total = 1;
    if (args != nullptr && args[0] != nullptr) {
        for (const char *const *a = args + 1; *a != nullptr; ++a) {
            if (!add(total, 1) || !add(total, kiv::quoted_length(*a, for_batch))) {
                return nullptr;
            }
        }
    }
    auto *text = static_cast<char *>(kiv_palloc(pool, static_cast<kiv_size_t>(total)));
    if (text == nullptr) {
        return nullptr;
    }
    char *out = text;
    if (args != nullptr && args[0] != nullptr) {
        for (const char *const *a = args + 1; *a != nullptr; ++a) {
            *out++ = ' ';
            out = kiv::write_quoted(out, *a, for_batch);
        }
    }
    *out = '\0';
    return text;
}

kiv_status_t fail(kiv::CommandLine *out, kiv_status_t status, const char *error) noexcept {
    out->error = error;
    return status;
}

}  // namespace

namespace kiv {

bool is_command_text(const char *progname, kiv_int32_t cmd_type) noexcept {
    return (cmd_type == KIV_SHELLCMD || cmd_type == KIV_SHELLCMD_ENV) && has_white(progname);
}

const char *unquote_program(const char *progname, kiv_pool_t *pool) noexcept {
    if (progname[0] != '"') {
        return progname;
    }
    std::size_t len = std::strlen(progname + 1);
    if (len > 0 && progname[len] == '"') {
        --len;
    }
    return kiv_pstrndup(pool, progname + 1, static_cast<kiv_size_t>(len));
}

std::size_t quoted_length(const char *arg, bool for_batch) noexcept {
    if (!needs_quotes(arg, for_batch)) {
        return std::strlen(arg);
    }
    std::size_t n = 2;
    if (for_batch) {
        for (const char *p = arg; *p != '\0'; ++p) {
            n += *p == '"' ? 2 : 1;
        }
        return n;
    }
    std::size_t backslashes = 0;
    for (const char *p = arg;; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '\0') {
            return n + 2 * backslashes;
        }
        n += (*p == '"') ? 2 * backslashes + 2 : backslashes + 1;
        backslashes = 0;
    }
}

char *write_quoted(char *out, const char *arg, bool for_batch) noexcept {
    if (!needs_quotes(arg, for_batch)) {
        const std::size_t n = std::strlen(arg);
        std::memcpy(out, arg, n);
        return out + n;
    }
    *out++ = '"';
    if (for_batch) {
        for (const char *p = arg; *p != '\0'; ++p) {
            if (*p == '"') {
                *out++ = '"';
            }
            *out++ = *p;
        }
        *out++ = '"';
        return out;
    }
    std::size_t backslashes = 0;
    for (const char *p = arg;; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '\0') {
            std::memset(out, '\\', 2 * backslashes);
            out += 2 * backslashes;
            break;
        }
        if (*p == '"') {
            std::memset(out, '\\', 2 * backslashes + 1);
            out += 2 * backslashes + 1;
        } else {
            std::memset(out, '\\', backslashes);
            out += backslashes;
        }
        *out++ = *p;
        backslashes = 0;
    }
    *out++ = '"';
    return out;
}

char *batch_escape(const char *text, kiv_pool_t *pool) noexcept {
    std::size_t total = 1;
    for (const char *s = text; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        std::size_t n = 1;
        if (c == '%') {
            n = kPercentLen;
        } else if (c == '!' || (kiv_c_is_fnchar[c] & 2) != 0) {
            n = 2;
        }
        if (!add(total, n)) {
            return nullptr;
        }
    }
    auto *escaped = static_cast<char *>(kiv_palloc(pool, static_cast<kiv_size_t>(total)));
    if (escaped == nullptr) {
        return nullptr;
    }
    char *out = escaped;
    for (const char *s = text; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '%') {
            std::memcpy(out, kPercent, kPercentLen);
            out += kPercentLen;
            continue;
        }
        if (c == '!' || (kiv_c_is_fnchar[c] & 2) != 0) {
            *out++ = '^';
        }
        *out++ = *s;
    }
    *out = '\0';
    return escaped;
}

kiv_status_t build_command_line(CommandLine *out, const char *progname, const char *const *args,
                                kiv_int32_t cmd_type, const char *comspec, kiv_pool_t *pool) noexcept {
    *out = CommandLine{};
    const bool shell = cmd_type == KIV_SHELLCMD || cmd_type == KIV_SHELLCMD_ENV;
    const bool batch = !shell && is_batch_name(progname);

    // A program's name is one token of the command line; a quote in it
    // would end that token early and turn the rest into arguments (or, for
    // a search-path lookup, into another program). File names cannot hold
    // a quote, so nothing that could run is refused.
    if (!shell && std::strchr(progname, '"') != nullptr) {
        return fail(out, KIV_EINVAL,
                    kiv_pstrcat(pool, "program name contains a double quote: ", progname, nullptr));
    }

    if (!shell && !batch) {
        const char *arguments = join_arguments(args, false, pool);
        if (arguments == nullptr) {
            return KIV_ENOMEM;
        }
        out->line = join({Piece{progname, Form::quoted_if_white}, Piece{arguments, Form::plain}}, pool);
        if (out->line == nullptr) {
            return KIV_ENOMEM;
        }
        out->program = cmd_type == KIV_PROGRAM_PATH ? nullptr : progname;
        return KIV_SUCCESS;
    }

    if (comspec == nullptr) {
        return fail(out, KIV_EINVAL, "COMSPEC envar is not set");
    }
    // The interpreter as written in COMSPEC when quoted there, else quoted
    // here when it holds white space; the program name without the quotes.
    const char *interpreter = comspec;
    Form interpreter_form = Form::quoted_if_white;
    if (comspec[0] == '"') {
        interpreter = unquote_program(comspec, pool);
        if (interpreter == nullptr) {
            return KIV_ENOMEM;
        }
        interpreter_form = Form::plain;
    }
    const std::size_t ilen = std::strlen(interpreter);
    const bool command_com = ilen >= 11 && ends_with_ci(interpreter, ilen, "command.com");
    const char *interp_text = interpreter_form == Form::plain ? comspec : interpreter;
    out->program = interpreter;

    if (command_com || shell) {
        // A shell command is the caller's own text for the interpreter: the
        // name (or a whole command line) and the arguments are joined as
        // they stand, in the interpreter's own quoting. Quoting them by the
        // C run-time's rules would hand the interpreter backslashes it does
        // not read as escapes. command.com knows no carets and strips no
        // quotes; a batch file it runs keeps its arguments quoted as before.
        const char *arguments = shell ? join_verbatim(args, pool) : join_arguments(args, false, pool);
        if (arguments == nullptr) {
            return KIV_ENOMEM;
        }
        const Form name_form = shell ? Form::plain : Form::quoted_if_white;
        if (command_com) {
            out->line = join({Piece{interp_text, interpreter_form}, Piece{" /C ", Form::plain},
                              Piece{progname, name_form}, Piece{arguments, Form::plain}},
                             pool);
        } else {
            // The interpreter takes off the first and the last quote of
            // what follows /C.
            out->line =
                join({Piece{interp_text, interpreter_form}, Piece{" /C \"", Form::plain},
                      Piece{progname, name_form}, Piece{arguments, Form::plain}, Piece{"\"", Form::plain}},
                     pool);
        }
        return out->line != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
    }

    if (args != nullptr && args[0] != nullptr) {
        for (const char *const *a = args + 1; *a != nullptr; ++a) {
            if (std::strpbrk(*a, "\r\n") != nullptr) {
                char number[16];
                kiv_snprintf(number, sizeof(number), "%d", static_cast<int>(a - args));
                return fail(out, KIV_EINVAL,
                            kiv_pstrcat(pool, "line break in batch file argument ", number, nullptr));
            }
        }
    }
    const char *arguments = join_arguments(args, true, pool);
    const char *escaped = arguments != nullptr ? batch_escape(arguments, pool) : nullptr;
    if (escaped == nullptr) {
        return KIV_ENOMEM;
    }
    // The interpreter strips the first and the last quote of the line
    // after /C; what is left is the quoted batch name and its arguments.
    // The name stays inside quotes (no caret works there, so only its '%'
    // needs writing differently).
    if (has_white(progname)) {
        out->line = join({Piece{interp_text, interpreter_form}, Piece{" /C \"", Form::plain},
                          Piece{"\"", Form::plain}, Piece{progname, Form::percent_escaped},
                          Piece{"\"", Form::plain}, Piece{escaped, Form::plain}, Piece{"\"", Form::plain}},
                         pool);
    } else {
        out->line = join({Piece{interp_text, interpreter_form}, Piece{" /C \"\"", Form::plain},
                          Piece{progname, Form::percent_escaped}, Piece{"\"", Form::plain},
                          Piece{escaped, Form::plain}, Piece{"\"", Form::plain}},
                         pool);
    }
    return out->line != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

kiv_status_t build_environment(kiv_uint16_t **block, const char *const *env, const char **bad,
                               kiv_pool_t *pool) noexcept {
    // UTF-16 never needs more units than UTF-8 has bytes.
    std::size_t units = 1;
    for (const char *const *e = env; *e != nullptr; ++e) {
        if (**e == '\0') {
            *bad = *e;
            return KIV_EINVAL;
        }
        if (!add(units, std::strlen(*e) + 1)) {
            return KIV_ENOMEM;
        }
    }
    if (env[0] == nullptr) {
        ++units;
    }
    if (units > static_cast<std::size_t>(-1) / sizeof(kiv_uint16_t)) {
        return KIV_ENOMEM;
    }
    auto *wide =
        static_cast<kiv_uint16_t *>(kiv_palloc(pool, static_cast<kiv_size_t>(units * sizeof(kiv_uint16_t))));
    if (wide == nullptr) {
        return KIV_ENOMEM;
    }
    kiv_uint16_t *out = wide;
    for (const char *const *e = env; *e != nullptr; ++e) {
        kiv_size_t in = static_cast<kiv_size_t>(std::strlen(*e) + 1);
        const kiv_size_t room = in;
        kiv_size_t left = room;
        kiv_status_t rv = kiv_conv_utf8_to_ucs2(*e, &in, out, &left);
        if (rv == KIV_SUCCESS && in != 0) {
            rv = KIV_EINVAL;  // cannot happen: the room was enough
        }
        if (rv != KIV_SUCCESS) {
            *bad = *e;
            return rv;
        }
        out += room - left;
    }
    *out++ = 0;
    if (env[0] == nullptr) {
        *out = 0;
    }
    *block = wide;
    return KIV_SUCCESS;
}

}  // namespace kiv
