/** @file
 * kiv: reading lines, with their lengths, from a file, a pipe or a socket.
 * A line reader reads ahead into a buffer of its own and hands out one line
 * at a time, its line end included, into a pool or into the caller's
 * buffer; a line holds any bytes (NUL included) and may be of any length.
 * The end of the input and a last line without a line end are told apart
 * by status. */
#ifndef KIV_LINEREADER_H
#define KIV_LINEREADER_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_network.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A line reader, in the pool it was made from; it holds no system
 * resource, so nothing needs closing. Once a reader reads a source, read
 * that source only through it (or take its read-ahead first with
 * kiv_linereader_buffered_take): it may have read past the last line it
 * handed out. Not for use by several threads at once.
 *
 * What a read returns, in either form:
 * - KIV_SUCCESS: one whole line, its line end (the byte `\n`, after a
 *   `\r` if the line has one) the last byte of its length;
 * - KIV_INCOMPLETE: the first part of a line longer than the limit (the
 *   reader's max_line, or the caller's buffer): that many bytes and no
 *   line end; the rest of the line comes with the next reads;
 * - KIV_EOF with a length above 0: the last line of the input, which had
 *   no line end: its bytes. The next read gives KIV_EOF with 0;
 * - KIV_EOF with 0: the input has ended and everything was handed out;
 * - any other status: the source's, with a length of 0 and nothing lost:
 *   KIV_EAGAIN from a socket or pipe end that does not wait, KIV_TIMEUP
 *   (or the folded WSAETIMEDOUT of a socket) when its timeout ran out, or
 *   an error. A partial line stays in the reader for the next read.
 * A loop that handles every line: read; use the bytes when the length is
 * above 0; stop at KIV_EOF; go on at KIV_SUCCESS and KIV_INCOMPLETE. */
typedef struct kiv_linereader_t kiv_linereader_t;

/** @{ */
/** Makes a reader of the lines of file (a file, a pipe end or a standard
 * stream, read with kiv_file_read) or of the stream socket sock (read with
 * kiv_socket_recv), in pool. max_line bounds the length kiv_linereader_read
 * hands out at once, and so the reader's buffer: a longer line comes in
 * pieces of max_line bytes with KIV_INCOMPLETE. 0 means no bound: the
 * buffer then grows with the longest line, as long as the input makes it
 * (bound it for input from others). KIV_EINVAL without a file or socket;
 * KIV_ENOMEM when the pool gives no memory. */
KIV_DECLARE(kiv_status_t)
kiv_linereader_file_create(kiv_linereader_t **reader, kiv_file_t *file, kiv_size_t max_line,
                           kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_linereader_socket_create(kiv_linereader_t **reader, kiv_socket_t *sock, kiv_size_t max_line,
                             kiv_pool_t *pool);
/** @} */

/** The next line into pool: *line gets its bytes and one NUL after them
 * (so a line without NUL bytes is also a C string), *len their number.
 * The statuses are those of kiv_linereader_t; *line is an empty string
 * when *len is 0. KIV_ENOMEM when a pool gives no memory (the reader's
 * buffer grows in the reader's pool, the line is copied into this one). */
KIV_DECLARE(kiv_status_t)
kiv_linereader_read(char **line, kiv_size_t *len, kiv_linereader_t *reader, kiv_pool_t *pool);

/** The next line into buf: *len is the buffer's size on entry and the
 * number of bytes stored on return, at most size - 1 (and at most the
 * reader's max_line), followed by a NUL. A longer line comes in pieces
 * with KIV_INCOMPLETE. The statuses are those of kiv_linereader_t.
 * KIV_EINVAL for a buffer of fewer than 2 bytes, with nothing read. */
KIV_DECLARE(kiv_status_t) kiv_linereader_read_buffer(char *buf, kiv_size_t *len, kiv_linereader_t *reader);

/** Hands out what the reader has read ahead and not handed out yet (the
 * start of a body after header lines, say) and forgets it: *data points
 * into the reader's buffer, valid until the reader's next read, and *len
 * is its length (0 when there is none). The source can be read directly
 * afterwards. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t)
kiv_linereader_buffered_take(const char **data, kiv_size_t *len, kiv_linereader_t *reader);

#ifdef __cplusplus
}
#endif

#endif /* KIV_LINEREADER_H */
