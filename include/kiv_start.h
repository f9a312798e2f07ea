/** @file
 * kiv: bringing the library up and down, UTF-8 command-line arguments and
 * environment for applications, the library's version and the system's code
 * pages. */
#ifndef KIV_START_H
#define KIV_START_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Starts the library: detects the Windows level, starts the pool system and
 * Winsock 2.0. Counted: each successful call needs a kiv_terminate, and
 * only the first does the work. On failure nothing stays started and the
 * count is as before, so a later call tries again: KIV_EEXIST when the
 * Windows level cannot be detected or Winsock is not version 2.0, the pool
 * system's status, KIV_ENOPOOL when the first pool cannot be made, or the
 * raw Winsock error number (not folded) when WSAStartup fails. Call it, and
 * kiv_terminate, from one thread. */
KIV_DECLARE(kiv_status_t) kiv_initialize(void);

/** kiv_initialize, and the first time in the process also: *argc and *argv
 * become the command line as UTF-8 strings (from the system's wide command
 * line; the array ends with a null after *argc entries), the C run-time's
 * environment array becomes UTF-8, and when env is not null *env gets a copy
 * of it. The wide environment array of the C run-time is released. Text that
 * is not valid UTF-16 (an unpaired surrogate) is converted with U+FFFD in
 * place of the bad unit. The arrays live until the process ends. Later calls
 * only count as kiv_initialize. KIV_ENOMEM (the library stays up) when the
 * converted copies cannot be allocated; what could not be converted is left
 * as it was. */
KIV_DECLARE(kiv_status_t) kiv_app_initialize(int *argc, const char *const **argv, const char *const **env);

/** 1 once kiv_app_initialize has converted the command line and environment. */
KIV_DECLARE_DATA extern int kiv_app_init_complete;

/** Ends one kiv_initialize; the last one destroys the global pool and every
 * pool and resource below it and stops Winsock. */
KIV_DECLARE(void) kiv_terminate(void);
/** The same as kiv_terminate. */
KIV_DECLARE(void) kiv_terminate2(void);

typedef struct kiv_version_t {
    int major;
    int minor;
    int patch;
    int is_dev;
} kiv_version_t;

#define KIV_MAJOR_VERSION 1
#define KIV_MINOR_VERSION 5
#define KIV_PATCH_VERSION 1
#define KIV_VERSION_STRING "1.5.1"

/** Stores the library's version: 1.5.1, not a development version. */
KIV_DECLARE(void) kiv_version(kiv_version_t *pvsn);
/** "1.5.1". */
KIV_DECLARE(const char *) kiv_version_string(void);

/** "CP" and the system's ANSI code page ("CP1252"), in pool. */
KIV_DECLARE(const char *) kiv_os_default_encoding(kiv_pool_t *pool);
/** "CP" and the default ANSI code page of the calling thread's locale, in
 * pool; kiv_os_default_encoding when the locale has none. */
KIV_DECLARE(const char *) kiv_os_locale_encoding(kiv_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif /* KIV_START_H */
