/* kiv: waiting on many sockets at once. A pollset holds descriptors and
 * waits until some are ready, through one of three providers: "poll" (built
 * on WSAPoll where the system has it), "select", and "iocp" (a completion
 * port); a wakeable pollset can be interrupted from another thread.
 * kiv_poll waits once on a caller's array. Poll-callback sets are made by
 * the "iocp" provider.
 *
 * Which provider: "poll" and "select" ask the system about every
 * descriptor on every poll, so a poll costs time in proportion to the whole
 * set; they suit small sets (up to a few hundred sockets) that are mostly
 * busy. "iocp" costs in proportion to what is ready: it suits large sets of
 * mostly idle sockets (thousands of kept-alive connections), sets that other
 * threads change while one polls (KIV_POLLSET_THREADSAFE), and sets that
 * also watch pipes (a child's output beside sockets). Its first wait on a
 * socket that is not ready costs one request more than a "poll" wait.
 *
 * The "iocp" provider in detail:
 * - Readability of a connected or datagram socket is watched through the
 *   socket's own completion port: a socket watched for reading by one
 *   "iocp" set is tied to that set's port for the rest of its life (the
 *   system cannot undo the tie). Another "iocp" set, or a caller's own
 *   completion port, then cannot have it; such a set watches it through the
 *   socket driver's poll request instead (correct, but slower under Wine
 *   when thousands are out). The caller's own overlapped I/O on a tied
 *   socket must be waited for through its event, not a completion port.
 *   Removing a socket and adding it again keeps the tie.
 * - Pipes (kind KIV_POLL_FILE): the read end of a pipe opened for
 *   overlapped use can be watched for KIV_POLLIN: the ends that do not
 *   wait of kiv_file_pipe_create_ex (the read end of KIV_FULL_NONBLOCK and
 *   KIV_WRITE_BLOCK), and so a child's output and error streams made with
 *   KIV_FULL_NONBLOCK or KIV_CHILD_BLOCK (kiv_procattr_io_set). A pipe whose
 *   writer has closed is reported KIV_POLLIN | KIV_POLLHUP (a read then
 *   reports KIV_EOF). A waiting end, or another file, is KIV_EBADF;
 *   KIV_POLLOUT or KIV_POLLPRI on a pipe KIV_EINVAL.
 * - A descriptor whose socket or pipe end was closed while it was watched
 *   is reported KIV_POLLNVAL until it is removed.
 * - The returned events are those of "poll" for the same socket state, but
 *   for one: a descriptor that waits to write and not to read is not told
 *   of a hang-up alone (WSAPoll cannot leave it out, so "poll" reports it
 *   at every poll); it waits for room, as with "select".
 * - A wakeable "iocp" set is woken through its port: it holds no wake-up
 *   sockets and all of its places are the caller's.
 * - With KIV_POLLSET_THREADSAFE, any thread may add and remove while one
 *   thread polls (one poll at a time), and kiv_pollset_wakeup works from
 *   any thread. After kiv_pollset_remove returns, no later poll reports the
 *   descriptor and the set no longer touches its object or pool (a poll
 *   that had collected it before may still return it). A descriptor added
 *   while a poll waits is seen by that poll. A poll's results belong to the
 *   polling thread until its next poll. kiv_pollset_destroy must not race
 *   any other call. */
#ifndef KIV_POLL_H
#define KIV_POLL_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_network.h"
#include "kiv_pools.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a descriptor refers to. */
typedef enum {
    KIV_NO_DESC = 0,     /* nothing: ends the array of kiv_poll */
    KIV_POLL_SOCKET = 1, /* desc.s is a socket */
    KIV_POLL_FILE =
        2 /* desc.f is a file (a pipe's read end with "iocp"; else only a set's own wake-up end) */
} kiv_desc_type_e;

/* Event bits: requested and returned. */
#define KIV_POLLIN 0x001   /* a read will not wait: data, a connection to accept, or the end */
#define KIV_POLLPRI 0x002  /* priority data can be read */
#define KIV_POLLOUT 0x004  /* data can be written */
#define KIV_POLLERR 0x010  /* the connection could not be made (returned only) */
#define KIV_POLLHUP 0x020  /* the peer hung up and nothing is left to read (returned only) */
#define KIV_POLLNVAL 0x040 /* not a valid descriptor (returned only) */

/* What a socket's state looks like. Every provider and kiv_poll report the
 * same events for the same state; only what a descriptor asked for is
 * reported, besides KIV_POLLERR and, for a socket closed while watched,
 * KIV_POLLNVAL:
 * - data to read: KIV_POLLIN, also after the peer closed or reset behind
 *   it (the hang-up shows once the data is read);
 * - the peer closed or shut down its sending side, or reset the
 *   connection, and nothing is left to read: KIV_POLLIN | KIV_POLLHUP for a
 *   descriptor that asked for KIV_POLLIN, for as long as the socket stays
 *   so. The read then reports KIV_EOF (after a reset, the reset's error on
 *   Windows). A loop that tests only KIV_POLLIN therefore reads the end and
 *   stops; one that goes on polling without reading spins. A descriptor
 *   that asks only for KIV_POLLOUT learns of it from its writes;
 * - room to write: KIV_POLLOUT (also after the peer hung up: the write
 *   then fails or is lost);
 * - a connect that failed (refused, timed out, unreachable): KIV_POLLERR,
 *   whatever was asked;
 * - a listening socket with a connection waiting: KIV_POLLIN;
 * - urgent (out-of-band) data: KIV_POLLIN where reading was asked.
 * A "poll" or "iocp" descriptor that asked for neither reading nor writing
 * sees a hang-up as KIV_POLLHUP alone. Working this out costs a system call
 * for each socket that select() finds readable, and with WSAPoll ("poll"
 * and "iocp") only at a hang-up or an error. */

/* The object a descriptor watches. */
typedef union kiv_descriptor_t {
    kiv_file_t *f;
    kiv_socket_t *s;
} kiv_descriptor_t;

/* One descriptor: the caller's record, copied by value when added to a
 * pollset. pool and user_data are the caller's and come back unchanged in
 * the results; returned is filled in the results. */
typedef struct kiv_pollfd_t {
    kiv_pool_t *pool;
    kiv_desc_type_e desc_type;
    kiv_int16_t requested;
    kiv_int16_t returned;
    kiv_descriptor_t desc;
    void *user_data;
} kiv_pollfd_t;

/* Pollset flags; other bits are stored and have no effect. */
#define KIV_POLLSET_THREADSAFE 0x001 /* other threads may add and remove ("iocp" only) */
#define KIV_POLLSET_WAKEABLE 0x004   /* kiv_pollset_wakeup can interrupt a poll */
#define KIV_POLLSET_NODEFAULT 0x010  /* never fall back to the default method */

/* Methods. KIV_POLLSET_DEFAULT takes "poll" where the system has WSAPoll and
 * "select" otherwise, and "iocp" with KIV_POLLSET_THREADSAFE.
 * KIV_POLLSET_IOCP ("iocp") needs the socket driver's poll request and
 * WSAPoll (Windows Vista and later). Any other value has no provider here;
 * a method without a provider, or whose provider declines, falls back to
 * the default method, "select", unless KIV_POLLSET_NODEFAULT is given. */
typedef enum {
    KIV_POLLSET_DEFAULT = 0,
    KIV_POLLSET_SELECT = 1,
    KIV_POLLSET_POLL = 5,
    KIV_POLLSET_IOCP = 6
} kiv_pollset_method_e;

/* A pollset; its fields are the library's own. */
typedef struct kiv_pollset_t kiv_pollset_t;

/* A poll-callback set; its fields are the library's own. */
typedef struct kiv_pollcb_t kiv_pollcb_t;

/* Called by kiv_pollcb_poll for each ready descriptor; a status other than
 * KIV_SUCCESS stops the poll, which returns it. */
typedef kiv_status_t (*kiv_pollcb_cb_t)(void *baton, kiv_pollfd_t *descriptor);

/** Creates a pollset in pool for up to size descriptors with the default
 * method: kiv_pollset_create_ex with KIV_POLLSET_DEFAULT. */
KIV_DECLARE(kiv_status_t)
kiv_pollset_create(kiv_pollset_t **pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags);

/** Creates a pollset in pool for up to size descriptors (KIV_POLLSET_*
 * flags) with the given method, falling back to the default method when
 * that has no provider or declines, unless KIV_POLLSET_NODEFAULT is given.
 * *pollset is null on failure: KIV_ENOTIMPL when no provider will do
 * (KIV_POLLSET_THREADSAFE with any method but "iocp" and the default),
 * KIV_EINVAL for a size whose arrays would not fit in memory, or the error
 * of making the wake-up channel or the completion port. Every provider
 * takes any number of sockets the system allows ("select" sizes its
 * handle sets to the pollset); a wakeable "poll" or "select" set uses one
 * place for itself. A wakeable "poll" or "select" set holds two sockets, an
 * "iocp" set a completion port and a socket; kiv_pollset_destroy or the
 * pool closes them. */
KIV_DECLARE(kiv_status_t)
kiv_pollset_create_ex(kiv_pollset_t **pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags,
                      kiv_pollset_method_e method);

/** Releases what the pollset holds (the wake-up channel of a wakeable
 * set, the completion port of an "iocp" set, whose requests it takes back
 * first); its memory stays in its pool. The set must not be used
 * afterwards. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_pollset_destroy(kiv_pollset_t *pollset);

/** Adds a copy of descriptor: a socket, with KIV_POLLIN, KIV_POLLPRI and
 * KIV_POLLOUT as wanted (and with "iocp" a pipe's read end, as above).
 * KIV_ENOMEM when the set is full, KIV_EBADF for a file (or a pipe "iocp"
 * cannot watch) or a descriptor without a socket object. Adding one socket
 * twice makes it reported twice. */
KIV_DECLARE(kiv_status_t) kiv_pollset_add(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);

/** Removes every copy of the descriptors added for descriptor->desc, also
 * after the socket was closed (not after its pool was destroyed).
 * KIV_NOTFOUND when there is none, KIV_EBADF for a file with "select". With
 * "iocp" the set's requests for it are cancelled and no later poll reports
 * it. */
KIV_DECLARE(kiv_status_t) kiv_pollset_remove(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);

/** Changes a descriptor in place, without removing and adding it: every
 * copy held for descriptor->desc takes descriptor's requested events, pool
 * and user_data (a socket added twice keeps both copies, now alike), and
 * keeps its place in the set. The next poll waits for the new events; an
 * empty requested leaves the socket in the set without waiting for it.
 * KIV_NOTFOUND when the set holds no copy for descriptor->desc; KIV_EBADF
 * for a file (the wake-up end cannot be changed; an "iocp" set's pipe can,
 * to KIV_POLLIN or nothing, else KIV_EINVAL). Costs a scan of the set, like
 * kiv_pollset_remove ("iocp": the descriptor's copies only, and with
 * KIV_POLLSET_THREADSAFE from any thread). */
KIV_DECLARE(kiv_status_t) kiv_pollset_modify(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);

/** Waits up to timeout microseconds (negative: without limit) until some
 * descriptors are ready. *num gets their count and *descriptors (when not
 * null) the array of their copies with returned filled in, valid until the
 * next poll. KIV_TIMEUP with *num 0 when nothing was ready in time;
 * KIV_EINTR with *num 0 when only kiv_pollset_wakeup ended the wait (any
 * number of wake-ups before one poll end one poll only); the system's error
 * when the wait fails. Every provider reports the same events for the
 * same socket state (see "What a socket's state looks like" above), and
 * every one reports a socket closed while in the set with KIV_POLLNVAL, at
 * once, beside what the others have (one closed socket never makes the
 * wait fail). "poll" truncates the timeout to whole milliseconds, "iocp"
 * rounds it up. */
KIV_DECLARE(kiv_status_t)
kiv_pollset_poll(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                 const kiv_pollfd_t **descriptors);

/** Interrupts the poll of a wakeable set that is waiting in another thread,
 * or the next one; never waits itself. KIV_EINIT for a set created without
 * KIV_POLLSET_WAKEABLE. */
KIV_DECLARE(kiv_status_t) kiv_pollset_wakeup(kiv_pollset_t *pollset);

/** The name of the pollset's provider: "poll", "select" or "iocp". */
KIV_DECLARE(const char *) kiv_pollset_method_name(kiv_pollset_t *pollset);

/** The name of the default method's provider ("select"), or "unknown". */
KIV_DECLARE(const char *) kiv_poll_method_defname(void);

/** Creates a poll-callback set: kiv_pollcb_create_ex with
 * KIV_POLLSET_DEFAULT. */
KIV_DECLARE(kiv_status_t)
kiv_pollcb_create(kiv_pollcb_t **pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags);

/** Creates a poll-callback set in pool for up to size descriptors. Only
 * "iocp" makes them: KIV_POLLSET_DEFAULT and every method fall back to it,
 * unless KIV_POLLSET_NODEFAULT is given with another method (then
 * KIV_ENOTIMPL). *pollcb is null on failure (KIV_ENOTIMPL where the
 * system lacks what "iocp" needs). The set watches what an "iocp" pollset
 * watches, with the same rules (KIV_POLLSET_THREADSAFE included); the pool
 * releases it. */
KIV_DECLARE(kiv_status_t)
kiv_pollcb_create_ex(kiv_pollcb_t **pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags,
                     kiv_pollset_method_e method);

/** Adds descriptor (kept by pointer: it must live, unmoved, until it is
 * removed) to a poll-callback set. KIV_EINVAL without a set; otherwise as
 * kiv_pollset_add. */
KIV_DECLARE(kiv_status_t) kiv_pollcb_add(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor);

/** Removes descriptor from a poll-callback set. KIV_EINVAL without a
 * set. */
KIV_DECLARE(kiv_status_t) kiv_pollcb_remove(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor);

/** Waits up to timeout microseconds and calls func(baton, descriptor) for
 * each ready descriptor with its returned events filled in, stopping at
 * the first status other than KIV_SUCCESS, which it returns; KIV_TIMEUP
 * when nothing was ready. A callback may remove descriptors (those not yet
 * called are then skipped) and add others. KIV_EINVAL without a set. */
KIV_DECLARE(kiv_status_t)
kiv_pollcb_poll(kiv_pollcb_t *pollcb, kiv_interval_time_t timeout, kiv_pollcb_cb_t func, void *baton);

/** Waits once on the first num descriptors of aprset (sockets; an entry of
 * kind KIV_NO_DESC ends the array early) up to timeout microseconds
 * (negative: without limit), filling each returned with the events the
 * pollsets report for the same state (above), or KIV_POLLNVAL for a closed
 * socket, which ends the wait at once without failing it. *nsds is always
 * set: the number of ready descriptors, 0 on every failure. KIV_TIMEUP when
 * nothing was ready in time; KIV_EBADF for a file or a descriptor without a
 * socket object; KIV_EINVAL when more than 1024 different sockets would
 * have to be watched for one kind of event; the system's error when the
 * wait fails. */
KIV_DECLARE(kiv_status_t)
kiv_poll(kiv_pollfd_t *aprset, kiv_int32_t num, kiv_int32_t *nsds, kiv_interval_time_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* KIV_POLL_H */
