/** @file
 * kiv: command-line option parsing. POSIX-style short options ("-a",
 * grouped "-ab", "-ofile", "-o file", "--" ends the options) and long
 * options ("--name", "--name=value", "--name value"), with an optional
 * interleaved mode in which options and operands may be mixed. The parser
 * works on its own copy of the argument vector and reports errors through a
 * replaceable printer. */
#ifndef KIV_GETOPT_H
#define KIV_GETOPT_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** An error printer: called like fprintf(err_arg, format, ...). */
typedef int (*kiv_getopt_err_fn_t)(void *arg, const char *err, ...);

/** The parser's state. Every field may be read; the caller may change err_fn
 * (null silences all messages), err_arg, reset and interleave. */
typedef struct kiv_getopt_t {
    kiv_pool_t *pool;           /* where the record and argv live */
    kiv_getopt_err_fn_t err_fn; /* the printer; by default fprintf */
    void *err_arg;              /* its first argument; by default stderr */
    int next_index;             /* index in argv of the next element; starts at 1 */
    int opt;                    /* the last option character found; 0 before any */
    int reset;                  /* non-zero: the next call restarts the scan */
    int argc;                   /* the number of argument strings */
    const char **argv;          /* the parser's copy of argv, argc + 1 entries, last null */
    const char *place;          /* next character of a run of short options, or "" */
    int interleave;             /* non-zero: kiv_getopt_long moves operands behind the options */
    int skip_start;             /* the operands passed over so far: argv[skip_start] .. */
    int skip_end;               /* .. argv[skip_end - 1] */
} kiv_getopt_t;

/** One entry of a long-option table. The table ends with an entry whose optch
 * is 0. */
typedef struct kiv_getopt_option_t {
    const char *name;        /* long name without "--"; null for a short-only option */
    int optch;               /* short option character, or any code to return */
    int has_arg;             /* non-zero when the option takes an argument */
    const char *description; /* for the caller's help text; not used by the parser */
} kiv_getopt_option_t;

/** Makes a parser in pool for the argc strings of argv (which is copied; the
 * caller's vector is never changed). KIV_SUCCESS; KIV_EINVAL when argc is
 * negative, or positive with a null argv; KIV_ENOMEM (after the pool's abort
 * function was called) when the copy cannot be made. *os is null on failure. */
KIV_DECLARE(kiv_status_t)
kiv_getopt_init(kiv_getopt_t **os, kiv_pool_t *pool, int argc, const char *const *argv);

/** The next short option listed in opts ("ab:" means -a, and -b with an
 * argument; a leading ":" silences the messages of both errors below and
 * reports a missing argument as KIV_BADARG). *option_ch receives the option
 * character on every return (on KIV_EOF, the last one found);
 * *option_arg its argument, or null when it takes none.
 * KIV_SUCCESS; KIV_EOF at the first operand, after "--" (which is consumed)
 * or at a lone "-" (which is not), leaving next_index at the first operand;
 * KIV_BADCH, after "prog: illegal option -- c", for a character not listed,
 * and, after "prog: option requires an argument -- c", for a missing
 * argument; KIV_BADARG for a missing argument with a leading ":". The parser
 * stays usable after an error. */
KIV_DECLARE(kiv_status_t)
kiv_getopt(kiv_getopt_t *os, const char *opts, char *option_ch, const char **option_arg);

/** The next option described by the table opts, long or short. *option_ch
 * receives the entry's optch, *option_arg its argument or null.
 * KIV_SUCCESS; KIV_EOF when no option is left (next_index is then the first
 * operand; in interleaved mode all operands have been moved, in their
 * order, behind the options); KIV_BADCH for an unknown option ("prog:
 * invalid option: --name", "prog: invalid option character: c", also for a
 * lone "-"); KIV_BADARG for a missing argument ("prog: missing argument:
 * --name" or ": c") or an argument given to an option that takes none
 * ("prog: erroneous argument: --name=value"). A long name matches only in
 * full. Each message ends with a newline. The parser stays usable after an
 * error: the next call goes on with the next character or argument. */
KIV_DECLARE(kiv_status_t)
kiv_getopt_long(kiv_getopt_t *os, const kiv_getopt_option_t *opts, int *option_ch, const char **option_arg);

#ifdef __cplusplus
}
#endif

#endif /* KIV_GETOPT_H */
