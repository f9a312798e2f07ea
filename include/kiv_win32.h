/** @file
 * kiv: the Windows-specific declarations: the detected Windows level, the
 * native handle types behind the library's objects and the functions that
 * read and wrap them, the system libraries from which optional functions
 * are loaded on first use, and the debug trace. This is the one public header that includes <windows.h>. */
#ifndef KIV_WIN32_H
#define KIV_WIN32_H

/* Winsock 2 must precede <windows.h>; a caller who already has the old
 * winsock.h keeps it (its SOCKET is the same type). */
#if !defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
#include <winsock2.h>
#endif
#include <windows.h>

#include "kiv_dir.h"
#include "kiv_dso.h"
#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_network.h"
#include "kiv_pools.h"
#include "kiv_proc.h"
#include "kiv_proc_mutex.h"
#include "kiv_shm.h"
#include "kiv_threads.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Values of kiv_os_level, compared with < and >=. Levels below KIV_WIN_NT,
 * KIV_WIN_UNSUP included, mean a system outside the NT family. */
enum {
    KIV_WIN_UNSUP = 1,
    KIV_WIN_NT = 30,
    KIV_WIN_NT_3_5 = 35,
    KIV_WIN_NT_3_51 = 36,
    KIV_WIN_NT_4 = 40,
    KIV_WIN_NT_4_SP2 = 42,
    KIV_WIN_NT_4_SP3 = 43,
    KIV_WIN_NT_4_SP4 = 44,
    KIV_WIN_NT_4_SP5 = 45,
    KIV_WIN_NT_4_SP6 = 46,
    KIV_WIN_2000 = 50,
    KIV_WIN_2000_SP1 = 51,
    KIV_WIN_2000_SP2 = 52,
    KIV_WIN_XP = 60,
    KIV_WIN_XP_SP1 = 61,
    KIV_WIN_XP_SP2 = 62,
    KIV_WIN_2003 = 70,
    KIV_WIN_VISTA = 80,
    KIV_WIN_7 = 90
};

/** The detected Windows level (one of the values above); 0 until the first
 * kiv_initialize has detected it. */
KIV_DECLARE_DATA extern kiv_uint32_t kiv_os_level;

/** The system libraries from which optional functions are loaded on first
 * use, by index. */
typedef enum {
    KIV_DLL_KERNEL32 = 0,
    KIV_DLL_ADVAPI32 = 1,
    KIV_DLL_MSWSOCK = 2,
    KIV_DLL_WS2_32 = 3,
    KIV_DLL_SHELL32 = 4,
    KIV_DLL_NTDLL = 5,
    KIV_DLL_RPCRT4 = 6
} kiv_dlltoken_e;

/** The native objects behind the library's objects. */
typedef HANDLE kiv_os_file_t;
typedef HANDLE kiv_os_dir_t;
typedef SOCKET kiv_os_sock_t;
typedef HANDLE kiv_os_proc_mutex_t;
typedef HANDLE kiv_os_thread_t;
typedef HANDLE kiv_os_proc_t;
typedef DWORD kiv_os_threadkey_t;
/* A loaded module: HMODULE and HINSTANCE are the same type. */
typedef HINSTANCE kiv_os_dso_handle_t;
/* The file-mapping object of a shared-memory segment. */
typedef HANDLE kiv_os_shm_t;

/** The search handle behind a directory listing; KIV_ENODIR for a null
 * listing. */
KIV_DECLARE(kiv_status_t) kiv_os_dir_get(kiv_os_dir_t *thedir, kiv_dir_t *dir);
/** Not supported on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_os_dir_put(kiv_dir_t **dir, kiv_os_dir_t *thedir, kiv_pool_t *pool);

/** The handle behind a file object; KIV_EBADF, with INVALID_HANDLE_VALUE
 * stored, for an object that has none (closed, say). */
KIV_DECLARE(kiv_status_t) kiv_os_file_get(kiv_os_file_t *thefile, kiv_file_t *file);

/** Wraps an open handle in a new file object in pool. The caller keeps the
 * handle: no pool cleanup is registered (kiv_file_close does close it).
 * KIV_FOPEN_APPEND and KIV_FOPEN_BUFFERED take effect, the handle is not
 * moved, and the standard-stream bits of flags are ignored. KIV_ENOMEM when
 * the object's mutex cannot be made (the object is stored all the same). */
KIV_DECLARE(kiv_status_t)
kiv_os_file_put(kiv_file_t **file, kiv_os_file_t *thefile, kiv_int32_t flags, kiv_pool_t *pool);

/** Wraps a native pipe handle as a pipe end that waits (timeout -1),
 * unbuffered, in a new object from pool: *file is only written, never read
 * (an object it points to is never reused), and only on success. With
 * register_cleanup non-zero the pool's cleanup closes the handle; with 0 the
 * caller keeps it and the library never closes it (kiv_file_close does).
 * KIV_ENOPOOL for a null pool, KIV_ENOMEM when the object or its cleanup
 * cannot be allocated (the handle then stays the caller's, open). */
KIV_DECLARE(kiv_status_t)
kiv_os_pipe_put_ex(kiv_file_t **file, kiv_os_file_t *thefile, int register_cleanup, kiv_pool_t *pool);

/** kiv_os_pipe_put_ex with register_cleanup 0: the caller keeps the handle. */
KIV_DECLARE(kiv_status_t) kiv_os_pipe_put(kiv_file_t **file, kiv_os_file_t *thefile, kiv_pool_t *pool);

/* A native socket and the addresses to adopt with it (kiv_os_sock_make):
 * local and remote may be null (then read back from Winsock on demand). */
typedef struct kiv_os_sock_info_t {
    kiv_os_sock_t *os_sock;
    struct sockaddr *local;
    struct sockaddr *remote;
    int family;
    int type;
    int protocol;
} kiv_os_sock_info_t;

/** The native socket of sock (INVALID_SOCKET once closed). KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_os_sock_get(kiv_os_sock_t *thesock, kiv_socket_t *sock);

/**
 * Adopts the native socket of os_sock_info into a new socket object in pool
 * whose cleanup closes it (the library now owns the socket). The addresses
 * given are copied; missing ones are read back from Winsock when asked for.
 * The socket is left inheritable or not as the caller made it. KIV_SUCCESS;
 * KIV_ENOMEM, with *sock null and the socket still the caller's (open), when
 * the pool has no room for the object or its cleanup.
 */
KIV_DECLARE(kiv_status_t)
kiv_os_sock_make(kiv_socket_t **sock, kiv_os_sock_info_t *os_sock_info, kiv_pool_t *pool);

/**
 * Wraps a native socket: allocates a record in pool (IPv4, stream, no
 * cleanup: the caller keeps the socket; kiv_socket_close does close it)
 * when *sock is null, then
 * stores the socket in it with all addresses unknown. An existing record's
 * previous socket is replaced without being closed. KIV_ENOPOOL for a null
 * pool; KIV_ENOMEM when the record cannot be made.
 */
KIV_DECLARE(kiv_status_t) kiv_os_sock_put(kiv_socket_t **sock, kiv_os_sock_t *thesock, kiv_pool_t *pool);

/* Threads, thread keys and process mutexes in their native forms. */

/** A handle of the calling thread, the same on every call from one thread;
 * null when none can be made. It is never closed. */
KIV_DECLARE(kiv_os_thread_t) kiv_os_thread_current(void);
/** 1 when the two handle values are equal, else 0. */
KIV_DECLARE(int) kiv_os_thread_equal(kiv_os_thread_t tid1, kiv_os_thread_t tid2);
/** The thread's handle (null when detached or joined); KIV_ENOTHREAD for a
 * null thread. */
KIV_DECLARE(kiv_status_t) kiv_os_thread_get(kiv_os_thread_t *thethd, kiv_thread_t *thread);
/** Wraps a native handle: allocates a record in pool when *thread is null, then
 * stores the handle in it. KIV_ENOPOOL for a null pool. */
KIV_DECLARE(kiv_status_t) kiv_os_thread_put(kiv_thread_t **thread, kiv_os_thread_t *thethd, kiv_pool_t *pool);

/** The key's index. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_os_threadkey_get(kiv_os_threadkey_t *thekey, kiv_threadkey_t *key);
/** Wraps an index: allocates a record in pool when *key is null, then stores
 * the index in it. KIV_ENOPOOL for a null pool. */
KIV_DECLARE(kiv_status_t)
kiv_os_threadkey_put(kiv_threadkey_t **key, kiv_os_threadkey_t *thekey, kiv_pool_t *pool);

/** The mutex's handle. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_os_proc_mutex_get(kiv_os_proc_mutex_t *ospmutex, kiv_proc_mutex_t *mutex);
/** Wraps a handle: allocates a record in pool when *mutex is null, then stores
 * the handle in it. No cleanup is registered: the caller keeps the handle.
 * KIV_ENOPOOL for a null pool. */
KIV_DECLARE(kiv_status_t)
kiv_os_proc_mutex_put(kiv_proc_mutex_t **mutex, kiv_os_proc_mutex_t *ospmutex, kiv_pool_t *pool);

/** The process handle of a child (null once it has been reaped).
 * KIV_ENOPROC for a null record. */
KIV_DECLARE(kiv_status_t) kiv_os_proc_get(kiv_os_proc_t *theproc, kiv_proc_t *proc);
/** Wraps a process handle the caller has: allocates a zeroed record in pool
 * when *proc is null (else reuses it), stores the handle and the process id
 * (0 when the system cannot tell it). No cleanup is registered: the caller
 * keeps the handle, until kiv_proc_wait reaps the process and closes it.
 * KIV_ENOPOOL for a null pool, KIV_ENOMEM without memory. */
KIV_DECLARE(kiv_status_t) kiv_os_proc_put(kiv_proc_t **proc, kiv_os_proc_t *theproc, kiv_pool_t *pool);

/* Shared memory and loaded libraries in their native forms. */

/** The file-mapping object of the segment (null after destroy or detach).
 * KIV_SUCCESS. The segment keeps the handle: duplicate it (DuplicateHandle)
 * or make it inheritable to pass the segment to another process. */
KIV_DECLARE(kiv_status_t) kiv_os_shm_get(kiv_os_shm_t *osshm, kiv_shm_t *shm);
/** Maps the whole file-mapping object *osshm (a segment made by
 * kiv_shm_create, e.g. a handle inherited or duplicated from its creator)
 * into a new segment record in pool (a record in *shm is never reused),
 * sized from its header as far as the view really reaches, as kiv_shm_attach
 * does. The pool's cleanup unmaps this view; the caller keeps the handle and
 * closes it. KIV_ENOPOOL for a null pool, KIV_EINVAL when the first page of
 * the view is not committed, the system's error when the view cannot be
 * mapped; *shm is written only on success. */
KIV_DECLARE(kiv_status_t) kiv_os_shm_put(kiv_shm_t **shm, kiv_os_shm_t *osshm, kiv_pool_t *pool);

/** The module of a loaded library; null for a handle whose load failed or
 * that was unloaded. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_os_dso_handle_get(kiv_os_dso_handle_t *dso, kiv_dso_handle_t *handle);
/** Wraps a module the caller loaded, for kiv_dso_sym, in a new handle from
 * pool (kiv_dso_error reports success for it): *dso is only written, never
 * read (a handle it points to is never reused), and only on success. No
 * cleanup is registered: the caller keeps the module (kiv_dso_unload on the
 * handle does free it). KIV_ENOPOOL for a null pool, KIV_ENOMEM when the
 * record cannot be allocated. */
KIV_DECLARE(kiv_status_t)
kiv_os_dso_handle_put(kiv_dso_handle_t **dso, kiv_os_dso_handle_t thedso, kiv_pool_t *pool);

/** Appends trace lines to the file named by the program's module path, "."
 * and the process identifier (created, replacing an older one, on the first
 * call). With nh 0 one line "handle seq thread fn() file:line" is written;
 * otherwise nh pairs follow, each a HANDLE * and a description, and one line
 * is written per pair. A pair described as "Signaled" is read as the result
 * of a wait on that handle array, passed in ha: 0 to 127 selects the handle
 * that many places on, 128 to 191 the same for an abandoned wait, and 258
 * marks the line "Timed Out". Lines longer than 1023 bytes are cut. Returns
 * ha, so a call can wrap the expression that yields a handle. Safe from any
 * thread; write failures are ignored. */
KIV_DECLARE_NONSTD(HANDLE) kiv_dbg_log(const char *fn, HANDLE ha, const char *fl, int ln, int nh, ...);

#ifdef __cplusplus
}
#endif

#endif /* KIV_WIN32_H */
