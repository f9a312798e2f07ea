/** @file
 * kiv: file objects (disk files, pipe ends, standard streams), reading and
 * writing with optional buffering, seeking, whole-file locks, the
 * operations on names (remove, rename, link), and file information. Paths
 * are UTF-8; '/' and '\' are both separators. */
#ifndef KIV_FILES_H
#define KIV_FILES_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/** ------------------------------------------------------------------------
 * Open flags (the flags word of kiv_file_open and of the wrapping calls).
 */
#define KIV_FOPEN_READ 0x00001             /* read access */
#define KIV_FOPEN_WRITE 0x00002            /* write access */
#define KIV_FOPEN_CREATE 0x00004           /* create the file if it does not exist */
#define KIV_FOPEN_APPEND 0x00008           /* every write goes to the end of the file */
#define KIV_FOPEN_TRUNCATE 0x00010         /* truncate an existing file to length 0 */
#define KIV_FOPEN_BINARY 0x00020           /* accepted, no effect */
#define KIV_FOPEN_EXCL 0x00040             /* with KIV_FOPEN_CREATE: fail if the file exists */
#define KIV_FOPEN_BUFFERED 0x00080         /* buffered I/O through a KIV_FILE_BUFSIZE buffer */
#define KIV_FOPEN_DELONCLOSE 0x00100       /* the file is deleted when its last handle closes */
#define KIV_FOPEN_XTHREAD 0x00200          /* usable by several threads at once (overlapped I/O) */
#define KIV_FOPEN_NOCLEANUP 0x00800        /* the pool does not close the file */
#define KIV_FOPEN_SENDFILE_ENABLED 0x01000 /* sequential, overlapped; implies XTHREAD */
#define KIV_FOPEN_SPARSE 0x08000           /* try to make the file sparse; kept only if that worked */
#define KIV_FOPEN_NONBLOCK 0x40000         /* not supported: the open fails with KIV_ENOTIMPL */

/** Bits the library sets in the stored flags of an object. KIV_INHERIT marks
 * an object that kiv_file_dup2 made a standard stream; the two-bit field
 * KIV_STD_FLAGS tells which standard stream an object is (0 for none).
 * These bits in the flags a caller passes are ignored. */
#define KIV_INHERIT 0x1000000
#define KIV_STDIN_FLAG 0x2000000
#define KIV_STDOUT_FLAG 0x4000000
#define KIV_STDERR_FLAG 0x6000000
#define KIV_STD_FLAGS 0x6000000

/** The buffer size of objects opened or wrapped with KIV_FOPEN_BUFFERED. */
#define KIV_FILE_BUFSIZE 4096

/** Permission bits. Accepted by kiv_file_open and ignored there (Windows
 * files carry access-control lists); kiv_stat reports them. */
typedef kiv_int32_t kiv_fileperms_t;
#define KIV_FPROT_UREAD 0x0400
#define KIV_FPROT_UWRITE 0x0200
#define KIV_FPROT_UEXECUTE 0x0100
#define KIV_FPROT_GREAD 0x0040
#define KIV_FPROT_GWRITE 0x0020
#define KIV_FPROT_GEXECUTE 0x0010
#define KIV_FPROT_WREAD 0x0004
#define KIV_FPROT_WWRITE 0x0002
#define KIV_FPROT_WEXECUTE 0x0001
#define KIV_FPROT_OS_DEFAULT 0x0FFF        /* take what the system gives */
#define KIV_FPROT_FILE_SOURCE_PERMS 0x1000 /* copy the source's permissions */
/** Added to a file's permission bits when it has the read-only attribute. */
#define KIV_FREADONLY 0x10000000

/** Seek origins. */
typedef kiv_int32_t kiv_seek_where_t;
#define KIV_SET 0
#define KIV_CUR 1
#define KIV_END 2

/** Whole-file lock types. Any value other than KIV_FLOCK_SHARED under
 * KIV_FLOCK_TYPEMASK is an exclusive lock. */
#define KIV_FLOCK_SHARED 1
#define KIV_FLOCK_EXCLUSIVE 2
#define KIV_FLOCK_TYPEMASK 0xF
#define KIV_FLOCK_NONBLOCK 0x10

/** Attribute bits of kiv_file_attrs_set; other bits are ignored. */
#define KIV_FILE_ATTR_READONLY 0x01
#define KIV_FILE_ATTR_HIDDEN 0x04

/** ------------------------------------------------------------------------
 * File information.
 */
typedef enum {
    KIV_NOFILE = 0, /* no file, or its type could not be told */
    KIV_REG = 1,    /* a regular file */
    KIV_DIR = 2,    /* a directory */
    KIV_CHR = 3,    /* a character device (a console, NUL) */
    KIV_PIPE = 5,   /* a pipe */
    KIV_LNK = 6     /* a symbolic link or other reparse point */
} kiv_filetype_e;

typedef kiv_uint64_t kiv_ino_t; /* file index: high word and low word */
typedef kiv_uint32_t kiv_dev_t; /* volume serial number */

/** Wanted and valid bits of kiv_finfo_t. */
#define KIV_FINFO_LINK 0x00000001 /* describe a link itself, not its target */
#define KIV_FINFO_MTIME 0x00000010
#define KIV_FINFO_CTIME 0x00000020
#define KIV_FINFO_ATIME 0x00000040
#define KIV_FINFO_SIZE 0x00000100
#define KIV_FINFO_CSIZE 0x00000200
#define KIV_FINFO_DEV 0x00001000
#define KIV_FINFO_INODE 0x00002000
#define KIV_FINFO_NLINK 0x00004000
#define KIV_FINFO_TYPE 0x00008000
#define KIV_FINFO_USER 0x00010000
#define KIV_FINFO_GROUP 0x00020000
#define KIV_FINFO_UPROT 0x00100000
#define KIV_FINFO_GPROT 0x00200000
#define KIV_FINFO_WPROT 0x00400000
#define KIV_FINFO_NAME 0x02000000
#define KIV_FINFO_MIN 0x00008170   /* type, the three times, size */
#define KIV_FINFO_IDENT 0x00003000 /* device and file index */
#define KIV_FINFO_OWNER 0x00030000 /* user and group */
#define KIV_FINFO_PROT 0x00700000  /* the three permission groups */

/** What the file-information calls report. Every fill zeroes the record
 * first; valid has a bit for each field that holds information. user and
 * group point into a security descriptor owned by pool, and fname and name
 * are pool strings: none of them outlives that pool. */
typedef struct kiv_finfo_t {
    kiv_pool_t *pool;
    kiv_int32_t valid;
    kiv_fileperms_t protection;
    kiv_filetype_e filetype;
    kiv_uid_t user;
    kiv_gid_t group;
    kiv_ino_t inode;
    kiv_dev_t device;
    kiv_int32_t nlink;
    kiv_off_t size;
    kiv_off_t csize;  /* storage occupied: compressed or allocated size */
    kiv_time_t atime; /* last access */
    kiv_time_t mtime; /* last write */
    kiv_time_t ctime; /* creation: Windows has no change time */
    const char *fname;
    const char *name;     /* the last component as the file system stores it */
    kiv_file_t *filehand; /* always null on this platform */
} kiv_finfo_t;

/* ------------------------------------------------------------------------
 * Opening, closing and names.
 */

/** Opens or creates the file at fname (UTF-8) with the KIV_FOPEN_* flags;
 * perm is ignored on this platform. The object lives in pool, whose cleanup
 * closes the file unless KIV_FOPEN_NOCLEANUP is given. KIV_ENOTIMPL for
 * KIV_FOPEN_NONBLOCK; KIV_EACCES for KIV_FOPEN_EXCL without
 * KIV_FOPEN_CREATE and for neither read nor write access; KIV_ENAMETOOLONG
 * or KIV_EINVAL when the name cannot be converted; otherwise the system's
 * error. On failure *newf is not set and no handle stays open. */
KIV_DECLARE(kiv_status_t)
kiv_file_open(kiv_file_t **newf, const char *fname, kiv_int32_t flags, kiv_fileperms_t perm,
              kiv_pool_t *pool);

/** Flushes and closes the file now. A failed final flush is returned, but
 * the handle is closed all the same. Afterwards every call on the object
 * that returns a status is refused with KIV_EBADF and reaches no system
 * call (the object holds no handle, and its INVALID_HANDLE_VALUE would
 * stand for this process), except a second kiv_file_close, which does
 * nothing and succeeds, kiv_file_dup2 onto it as the target, and the user
 * data, which is its pool's. The same holds for an object moved away by
 * kiv_file_setaside and for a standard stream the process does not have. */
KIV_DECLARE(kiv_status_t) kiv_file_close(kiv_file_t *file);

/** Deletes the file at path. */
KIV_DECLARE(kiv_status_t) kiv_file_remove(const char *path, kiv_pool_t *pool);

/** Renames from_path to to_path, replacing an existing target and copying
 * across volumes. */
KIV_DECLARE(kiv_status_t) kiv_file_rename(const char *from_path, const char *to_path, kiv_pool_t *pool);

/** Makes to_path a new hard link to the existing file from_path. */
KIV_DECLARE(kiv_status_t) kiv_file_link(const char *from_path, const char *to_path);

/** @{ */
/** Objects for the process's standard streams, with KIV_FOPEN_READ or
 * KIV_FOPEN_WRITE added to flags. A process without such a stream still
 * gets an object (and success); every call on it then fails with
 * KIV_EBADF, as for a closed object. The pool does not
 * close the stream; kiv_file_close does, and also closes the C run-time's
 * descriptor. */
KIV_DECLARE(kiv_status_t) kiv_file_open_stdin(kiv_file_t **thefile, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t) kiv_file_open_stdout(kiv_file_t **thefile, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t) kiv_file_open_stderr(kiv_file_t **thefile, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stdin(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stdout(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stderr(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool);
/** @} */

/** KIV_EOF once a read has met the end of the file (until the next seek),
 * else KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_file_eof(kiv_file_t *file);

/** @{ */
/** Do nothing and succeed (KIV_EBADF for an object without a handle): the
 * library makes its handles non-inheritable and child processes get their
 * standard streams explicitly. */
KIV_DECLARE(kiv_status_t) kiv_file_inherit_set(kiv_file_t *file);
KIV_DECLARE(kiv_status_t) kiv_file_inherit_unset(kiv_file_t *file);
/** @} */

/** A new, unbuffered object in pool on a duplicate of old_file's handle; the
 * pool closes it. The copy keeps the flags (without the standard-stream
 * field and KIV_INHERIT), the name, the append mode, a pushed-back byte, the
 * pipe flag and the timeout; an overlapped handle gets an OVERLAPPED record
 * of its own. Buffered data of old_file stays with old_file. */
KIV_DECLARE(kiv_status_t) kiv_file_dup(kiv_file_t **new_file, kiv_file_t *old_file, kiv_pool_t *pool);

/** Makes the existing object new_file refer to a duplicate of old_file's
 * handle, after writing out new_file's buffered data (a failed write is
 * returned and nothing changes). When new_file is a standard stream, the
 * process's standard handle and the C run-time's descriptor are replaced as
 * well. new_file becomes unbuffered. */
KIV_DECLARE(kiv_status_t) kiv_file_dup2(kiv_file_t *new_file, kiv_file_t *old_file, kiv_pool_t *pool);

/** Moves an open file to pool: the new object keeps the handle, buffered
 * data and position; old_file is left closed (no handle) and its pool no
 * longer closes the file. */
KIV_DECLARE(kiv_status_t) kiv_file_setaside(kiv_file_t **new_file, kiv_file_t *old_file, kiv_pool_t *pool);

/** The path the file was opened with, exactly as passed (null for pipes and
 * wrapped handles). */
KIV_DECLARE(kiv_status_t) kiv_file_name_get(const char **new_path, kiv_file_t *file);
/** The stored flags word (not a status). */
KIV_DECLARE(kiv_int32_t) kiv_file_flags_get(kiv_file_t *file);
/** The pool the file object lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_file_pool_get(const kiv_file_t *file);

/** @{ */
/** Keyed user data, kept in the file's pool (see kiv_pool_userdata_set). */
KIV_DECLARE(kiv_status_t) kiv_file_data_get(void **data, const char *key, kiv_file_t *file);
KIV_DECLARE(kiv_status_t)
kiv_file_data_set(kiv_file_t *file, void *data, const char *key, kiv_status_t (*cleanup)(void *));
/** @} */

/* ------------------------------------------------------------------------
 * Reading and writing. Length arguments are in/out: in the bytes wanted,
 * out the bytes transferred.
 */

/** Reads up to *nbytes bytes. A pushed-back byte comes first and counts.
 * KIV_EOF with *nbytes 0 at the end of the file; KIV_EAGAIN from a pipe end
 * that does not wait and has nothing; KIV_TIMEUP when a pipe's timeout
 * expires. Reading 0 bytes succeeds at once. */
KIV_DECLARE(kiv_status_t) kiv_file_read(kiv_file_t *file, void *buf, kiv_size_t *nbytes);

/** Writes *nbytes bytes (fewer only on a pipe or an error); *nbytes tells
 * how many were written or, on a buffered object, taken into the buffer.
 * Append objects always write at the end of the file. */
KIV_DECLARE(kiv_status_t) kiv_file_write(kiv_file_t *file, const void *buf, kiv_size_t *nbytes);

/** Writes the elements one after another (one write each, not one system
 * call); *nbytes is the total written. Stops at the first error, and after
 * an element that was written only in part (so no byte is skipped). */
KIV_DECLARE(kiv_status_t)
kiv_file_writev(kiv_file_t *file, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *nbytes);

/** @{ */
/** Repeat single reads or writes until all nbytes are transferred or one
 * fails; the total goes to *bytes_read / *bytes_written when not null. A
 * write that makes no progress stops with KIV_EAGAIN. */
KIV_DECLARE(kiv_status_t)
kiv_file_read_full(kiv_file_t *file, void *buf, kiv_size_t nbytes, kiv_size_t *bytes_read);
KIV_DECLARE(kiv_status_t)
kiv_file_write_full(kiv_file_t *file, const void *buf, kiv_size_t nbytes, kiv_size_t *bytes_written);
KIV_DECLARE(kiv_status_t)
kiv_file_writev_full(kiv_file_t *file, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *bytes_written);
/** @} */

/** @{ */
/** One byte out, one byte in (KIV_EOF at the end), one byte pushed back for
 * the next read (a second push-back replaces the first). */
KIV_DECLARE(kiv_status_t) kiv_file_putc(char ch, kiv_file_t *file);
KIV_DECLARE(kiv_status_t) kiv_file_getc(char *ch, kiv_file_t *file);
KIV_DECLARE(kiv_status_t) kiv_file_ungetc(char ch, kiv_file_t *file);
/** @} */

/** Writes str without its terminator, all of it unless an error stops it. */
KIV_DECLARE(kiv_status_t) kiv_file_puts(const char *str, kiv_file_t *file);

/** Reads one line into str (at most len - 1 bytes and a NUL), keeping its
 * newline; a full buffer ends the line without error. A line without a
 * newline at the end of the file gives success, and the next call KIV_EOF
 * with an empty string. str is terminated on every return when len > 0.
 * No length is returned: a piece without a newline at its end (before the
 * end of the file) is a line that goes on in the next call, and a line
 * holding NUL bytes looks shorter to strlen. Read such data with
 * kiv_file_read or kiv_file_getc. */
KIV_DECLARE(kiv_status_t) kiv_file_gets(char *str, int len, kiv_file_t *file);

/** Formats like kiv_vformatter and writes the text; returns the number of
 * characters produced, or -1 when a write failed (or memory ran out). */
KIV_DECLARE_NONSTD(int) kiv_file_printf(kiv_file_t *fptr, const char *format, ...) KIV_PRINTF_FORMAT(2, 3);

/** Writes out the buffered data of a buffered object. */
KIV_DECLARE(kiv_status_t) kiv_file_flush(kiv_file_t *file);
/** @{ */
/** Flushes, then makes the system write the file to its storage. */
KIV_DECLARE(kiv_status_t) kiv_file_sync(kiv_file_t *file);
KIV_DECLARE(kiv_status_t) kiv_file_datasync(kiv_file_t *file);
/** @} */

/** Installs the caller's buffer (which must outlive its use) after flushing
 * the old one; unread buffered data is dropped. A size of 0 turns buffering
 * off; a size without a buffer is KIV_EINVAL. */
KIV_DECLARE(kiv_status_t) kiv_file_buffer_set(kiv_file_t *file, char *buffer, kiv_size_t bufsize);
/** The size of the object's buffer in bytes (0 when it has none). */
KIV_DECLARE(kiv_size_t) kiv_file_buffer_size_get(kiv_file_t *file);

/** Moves the position: *offset in is the distance from where, out the new
 * position from the start. KIV_EINVAL for an unknown origin and for a
 * position before the start (the position then stays). */
KIV_DECLARE(kiv_status_t) kiv_file_seek(kiv_file_t *file, kiv_seek_where_t where, kiv_off_t *offset);

/** Sets the file's length (writing out buffered data first) and moves the
 * position there. */
KIV_DECLARE(kiv_status_t) kiv_file_trunc(kiv_file_t *file, kiv_off_t offset);

/** @{ */
/** Whole-file locks held through this object's handle: type is
 * KIV_FLOCK_SHARED or KIV_FLOCK_EXCLUSIVE, with KIV_FLOCK_NONBLOCK to fail
 * at once (with the system's lock-violation error) instead of waiting.
 * Append objects: an unbuffered append write takes an exclusive whole-file
 * lock (none while the caller holds one through the same object), moves to
 * the end and writes there; a buffered append object does the same with
 * each whole buffer it writes out, so two buffered appenders interleave at
 * 4096-byte boundaries, not at record ends. */
KIV_DECLARE(kiv_status_t) kiv_file_lock(kiv_file_t *file, int type);
KIV_DECLARE(kiv_status_t) kiv_file_unlock(kiv_file_t *file);
/** @} */

/* ------------------------------------------------------------------------
 * Information and attributes.
 */

/** Fills finfo for the open file with at least the wanted KIV_FINFO_* facts
 * (a buffered file is flushed first). KIV_INCOMPLETE when some wanted facts
 * could not be had (finfo->valid tells which are there). The type, times,
 * size and link count are always there; the device and file index
 * (KIV_FINFO_IDENT) only when wanted, since they cost a query of the volume
 * that takes far longer than all the rest. */
KIV_DECLARE(kiv_status_t) kiv_file_info_get(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_file_t *file);

/** The same for a path; security data and names go into pool (the
 * identity again only when wanted).
 * KIV_ENAMETOOLONG for paths of 259 bytes or more; with KIV_FINFO_NAME,
 * KIV_EPATHWILD for wildcards and KIV_EBADPATH for other invalid bytes. */
KIV_DECLARE(kiv_status_t)
kiv_stat(kiv_finfo_t *finfo, const char *fname, kiv_int32_t wanted, kiv_pool_t *pool);

/** Not supported on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_file_perms_set(const char *fname, kiv_fileperms_t perms);

/** Sets or clears the read-only and hidden attributes for each of those bits
 * present in attr_mask, as attributes says. */
KIV_DECLARE(kiv_status_t)
kiv_file_attrs_set(const char *fname, kiv_int32_t attributes, kiv_int32_t attr_mask, kiv_pool_t *pool);

/** Sets the last-write time of the file. KIV_EINVAL for a time that has no
 * system form (before 1601). */
KIV_DECLARE(kiv_status_t) kiv_file_mtime_set(const char *fname, kiv_time_t mtime, kiv_pool_t *pool);

/** ------------------------------------------------------------------------
 * File-name characters, indexed by the unsigned byte value: bit 0 (1) set
 * when the byte may appear in a file-name component, bit 1 (2) set when the
 * command interpreter treats it specially.
 */
KIV_DECLARE_DATA extern const char kiv_c_is_fnchar[256];

#ifdef __cplusplus
}
#endif

#endif /* KIV_FILES_H */
