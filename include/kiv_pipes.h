/* kiv: anonymous pipes as pairs of file objects whose ends each wait or do
 * not wait, and the timeouts of pipe ends. Reading and writing the ends is
 * kiv_file_read, kiv_file_write and the rest of kiv_files.h; wrapping a
 * native pipe handle is kiv_os_pipe_put in kiv_win32.h. */
#ifndef KIV_PIPES_H
#define KIV_PIPES_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocking modes of kiv_file_pipe_create_ex. An end that does not wait
 * reports KIV_EAGAIN where a transfer cannot finish at once, until a
 * timeout is set on it with kiv_file_pipe_timeout_set. Any other value
 * gives two blocking ends. */
#define KIV_FULL_BLOCK 1    /* both ends wait */
#define KIV_FULL_NONBLOCK 2 /* neither end waits */
#define KIV_READ_BLOCK 3    /* the read end waits, the write end does not */
#define KIV_WRITE_BLOCK 4   /* the write end waits, the read end does not */

/** Creates a pipe whose two ends both wait: kiv_file_pipe_create_ex with
 * KIV_FULL_BLOCK. Both ends live in pool, whose cleanup closes them; a
 * failure leaves *in and *out untouched and nothing open. */
KIV_DECLARE(kiv_status_t) kiv_file_pipe_create(kiv_file_t **in, kiv_file_t **out, kiv_pool_t *pool);

/** Creates a pipe: *in is the read end, *out the write end, each waiting
 * or not as blocking says (KIV_FULL_BLOCK, KIV_FULL_NONBLOCK,
 * KIV_READ_BLOCK, KIV_WRITE_BLOCK). The ends live in pool, whose cleanup
 * closes them, and are not inherited by child processes. Only the current
 * user can reach the pipe, and no other machine. Returns the system's
 * error when the pipe cannot be made; *in and *out are then untouched and
 * nothing stays open. Reading a pipe whose write end is closed reports
 * KIV_EOF. Each end must be used by one thread at a time. */
KIV_DECLARE(kiv_status_t)
kiv_file_pipe_create_ex(kiv_file_t **in, kiv_file_t **out, kiv_int32_t blocking, kiv_pool_t *pool);

/** Named pipes in the file system are not supported on this platform:
 * always KIV_ENOTIMPL, and nothing is created. */
KIV_DECLARE(kiv_status_t)
kiv_file_namedpipe_create(const char *filename, kiv_fileperms_t perm, kiv_pool_t *pool);

/** Sets how long transfers on a pipe end wait, in microseconds: -1 without
 * limit (accepted for every object), 0 not at all, more than 0 at most that
 * long, after which the transfer is cancelled and KIV_TIMEUP is reported.
 * Any value other than -1 (other negative values included) is refused with
 * KIV_ENOTIMPL for an object that is not a pipe, and any value other than
 * -1 and 0 with KIV_EINVAL for an end created to wait (it has no way to
 * stop a transfer in progress). 0 on such an end makes its reads report
 * KIV_EAGAIN when the pipe is empty; its writes still wait. On an end that
 * does not wait, every negative value means no limit and is stored as -1. */
KIV_DECLARE(kiv_status_t) kiv_file_pipe_timeout_set(kiv_file_t *thepipe, kiv_interval_time_t timeout);

/** Stores the pipe end's timeout (as kiv_file_pipe_timeout_set describes
 * it) in *timeout. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_file_pipe_timeout_get(kiv_file_t *thepipe, kiv_interval_time_t *timeout);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PIPES_H */
