/** @file
 * kiv: the status-code space, its named codes, the folding of Windows error
 * numbers into it, and the tests that recognise families of equal codes. */
#ifndef KIV_ERRNO_H
#define KIV_ERRNO_H

#include <errno.h>

#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Every fallible operation returns a kiv_status_t. 0 is success; values
 * below 20000 are C run-time errno values; the bands above hold the library's
 * own codes and the Windows error numbers shifted by KIV_OS_START_SYSERR. */
typedef int kiv_status_t;

#define KIV_SUCCESS 0

#define KIV_OS_ERRSPACE_SIZE 50000
#define KIV_UTIL_ERRSPACE_SIZE 20000
#define KIV_OS_START_ERROR 20000
#define KIV_OS_START_STATUS (KIV_OS_START_ERROR + KIV_OS_ERRSPACE_SIZE)          /* 70000 */
#define KIV_OS_START_USERERR (KIV_OS_START_STATUS + KIV_OS_ERRSPACE_SIZE)        /* 120000 */
#define KIV_OS_START_CANONERR (KIV_OS_START_USERERR + KIV_OS_ERRSPACE_SIZE * 10) /* 620000 */
#define KIV_OS_START_EAIERR (KIV_OS_START_CANONERR + KIV_OS_ERRSPACE_SIZE)       /* 670000 */
#define KIV_OS_START_SYSERR (KIV_OS_START_EAIERR + KIV_OS_ERRSPACE_SIZE)         /* 720000 */

/** Folding of Windows error numbers (GetLastError, WSAGetLastError). A zero
 * error folds to KIV_SUCCESS, so a failing call whose last error is 0 must be
 * given a code of its own by the caller. */
#define KIV_FROM_OS_ERROR(e) ((e) == 0 ? KIV_SUCCESS : (kiv_status_t)(e) + KIV_OS_START_SYSERR)
#define KIV_TO_OS_ERROR(s) ((s) == 0 ? 0 : (s)-KIV_OS_START_SYSERR)

/** These read the thread's last error; they need <windows.h> (or
 * <winsock2.h>) where they are used. */
#define kiv_get_os_error() (KIV_FROM_OS_ERROR(GetLastError()))
#define kiv_set_os_error(s) (SetLastError(KIV_TO_OS_ERROR(s)))
#define kiv_get_netos_error() (KIV_FROM_OS_ERROR(WSAGetLastError()))
#define kiv_set_netos_error(s) (WSASetLastError(KIV_TO_OS_ERROR(s)))

/** C run-time errno values the library returns (the Windows C run-time's). */
#define KIV_ENOENT ENOENT
#define KIV_EINTR EINTR
#define KIV_EBADF EBADF
#define KIV_EAGAIN EAGAIN
#define KIV_ENOMEM ENOMEM
#define KIV_EACCES EACCES
#define KIV_EEXIST EEXIST
#define KIV_ENOTDIR ENOTDIR
#define KIV_EINVAL EINVAL
#define KIV_ENOSPC ENOSPC
#define KIV_ENAMETOOLONG ENAMETOOLONG
#define KIV_ERANGE ERANGE

/** The library's own error codes. */
#define KIV_ENOPOOL (KIV_OS_START_ERROR + 2)
#define KIV_EBADDATE (KIV_OS_START_ERROR + 4)
#define KIV_EINVALSOCK (KIV_OS_START_ERROR + 5)
#define KIV_ENOPROC (KIV_OS_START_ERROR + 6)
#define KIV_ENOTIME (KIV_OS_START_ERROR + 7)
#define KIV_ENODIR (KIV_OS_START_ERROR + 8)
#define KIV_ENOLOCK (KIV_OS_START_ERROR + 9)
#define KIV_ENOPOLL (KIV_OS_START_ERROR + 10)
#define KIV_ENOSOCKET (KIV_OS_START_ERROR + 11)
#define KIV_ENOTHREAD (KIV_OS_START_ERROR + 12)
#define KIV_ENOTHDKEY (KIV_OS_START_ERROR + 13)
#define KIV_EGENERAL (KIV_OS_START_ERROR + 14)
#define KIV_ENOSHMAVAIL (KIV_OS_START_ERROR + 15)
#define KIV_EBADIP (KIV_OS_START_ERROR + 16)
#define KIV_EBADMASK (KIV_OS_START_ERROR + 17)
#define KIV_EDSOOPEN (KIV_OS_START_ERROR + 19)
#define KIV_EABSOLUTE (KIV_OS_START_ERROR + 20)
#define KIV_ERELATIVE (KIV_OS_START_ERROR + 21)
#define KIV_EINCOMPLETE (KIV_OS_START_ERROR + 22)
#define KIV_EABOVEROOT (KIV_OS_START_ERROR + 23)
#define KIV_EBADPATH (KIV_OS_START_ERROR + 24)
#define KIV_EPATHWILD (KIV_OS_START_ERROR + 25)
#define KIV_EPROC_UNKNOWN (KIV_OS_START_ERROR + 27)
#define KIV_ENOTENOUGHENTROPY (KIV_OS_START_ERROR + 28)

/** The library's own non-error status codes. */
#define KIV_INCHILD (KIV_OS_START_STATUS + 1)
#define KIV_INPARENT (KIV_OS_START_STATUS + 2)
#define KIV_DETACH (KIV_OS_START_STATUS + 3)
#define KIV_NOTDETACH (KIV_OS_START_STATUS + 4)
#define KIV_CHILD_DONE (KIV_OS_START_STATUS + 5)
#define KIV_CHILD_NOTDONE (KIV_OS_START_STATUS + 6)
#define KIV_TIMEUP (KIV_OS_START_STATUS + 7)
#define KIV_INCOMPLETE (KIV_OS_START_STATUS + 8)
#define KIV_BADCH (KIV_OS_START_STATUS + 12)
#define KIV_BADARG (KIV_OS_START_STATUS + 13)
#define KIV_EOF (KIV_OS_START_STATUS + 14)
#define KIV_NOTFOUND (KIV_OS_START_STATUS + 15)
#define KIV_ANONYMOUS (KIV_OS_START_STATUS + 19)
#define KIV_FILEBASED (KIV_OS_START_STATUS + 20)
#define KIV_KEYBASED (KIV_OS_START_STATUS + 21)
#define KIV_EINIT (KIV_OS_START_STATUS + 22)
#define KIV_ENOTIMPL (KIV_OS_START_STATUS + 23)
#define KIV_EMISMATCH (KIV_OS_START_STATUS + 24)
#define KIV_EBUSY (KIV_OS_START_STATUS + 25)

/** The one canonical code the library produces: a socket operation on an
 * object that has no open socket. */
#define KIV_ENOTSOCK (KIV_OS_START_CANONERR + 15)

/** Canonical codes for network conditions that have no C run-time errno on
 * this platform. The library reports the system's own codes for them (the
 * folded Winsock or Windows error); these exist for code that makes its
 * own statuses. The network status tests below recognise both. */
#define KIV_EADDRINUSE (KIV_OS_START_CANONERR + 16)
#define KIV_ECONNABORTED (KIV_OS_START_CANONERR + 17)
#define KIV_ECONNREFUSED (KIV_OS_START_CANONERR + 18)
#define KIV_ECONNRESET (KIV_OS_START_CANONERR + 19)
#define KIV_EHOSTUNREACH (KIV_OS_START_CANONERR + 20)
#define KIV_ETIMEDOUT (KIV_OS_START_CANONERR + 21)

/** Name-resolver errors: KIV_OS_START_EAIERR + the resolver's error number. */
#define KIV_FROM_EAI_ERROR(e) ((e) == 0 ? KIV_SUCCESS : (kiv_status_t)(e) + KIV_OS_START_EAIERR)

/** Status tests: true when the status is any of the codes, from whatever
 * layer, that mean the same condition. Windows numbers are folded. */
#define KIV__SYS(n) (KIV_OS_START_SYSERR + (n))

#define KIV_STATUS_IS_ENOENT(s)                                                                       \
    ((s) == KIV_ENOENT || (s) == KIV__SYS(2) /* ERROR_FILE_NOT_FOUND */ ||                            \
     (s) == KIV__SYS(3) /* ERROR_PATH_NOT_FOUND */ || (s) == KIV__SYS(110) /* ERROR_OPEN_FAILED */ || \
     (s) == KIV__SYS(18) /* ERROR_NO_MORE_FILES */)

#define KIV_STATUS_IS_EEXIST(s)                                          \
    ((s) == KIV_EEXIST || (s) == KIV__SYS(80) /* ERROR_FILE_EXISTS */ || \
     (s) == KIV__SYS(183) /* ERROR_ALREADY_EXISTS */)

#define KIV_STATUS_IS_EACCES(s)                                                                              \
    ((s) == KIV_EACCES || (s) == KIV__SYS(5) /* ERROR_ACCESS_DENIED */ ||                                    \
     (s) == KIV__SYS(82) /* ERROR_CANNOT_MAKE */ || (s) == KIV__SYS(16) /* ERROR_CURRENT_DIRECTORY */ ||     \
     (s) == KIV__SYS(108) /* ERROR_DRIVE_LOCKED */ || (s) == KIV__SYS(83) /* ERROR_FAIL_I24 */ ||            \
     (s) == KIV__SYS(33) /* ERROR_LOCK_VIOLATION */ || (s) == KIV__SYS(167) /* ERROR_LOCK_FAILED */ ||       \
     (s) == KIV__SYS(158) /* ERROR_NOT_LOCKED */ || (s) == KIV__SYS(65) /* ERROR_NETWORK_ACCESS_DENIED */ || \
     (s) == KIV__SYS(32) /* ERROR_SHARING_VIOLATION */)

#define KIV_STATUS_IS_ENOTDIR(s)                                                                       \
    ((s) == KIV_ENOTDIR || (s) == KIV__SYS(3) /* ERROR_PATH_NOT_FOUND */ ||                            \
     (s) == KIV__SYS(53) /* ERROR_BAD_NETPATH */ || (s) == KIV__SYS(67) /* ERROR_BAD_NET_NAME */ ||    \
     (s) == KIV__SYS(161) /* ERROR_BAD_PATHNAME */ || (s) == KIV__SYS(15) /* ERROR_INVALID_DRIVE */ || \
     (s) == KIV__SYS(267) /* ERROR_DIRECTORY */)

#define KIV_STATUS_IS_EAGAIN(s)                                                                              \
    ((s) == KIV_EAGAIN || (s) == KIV__SYS(232) /* ERROR_NO_DATA */ ||                                        \
     (s) == KIV__SYS(89) /* ERROR_NO_PROC_SLOTS */ ||                                                        \
     (s) == KIV__SYS(215) /* ERROR_NESTING_NOT_ALLOWED */ ||                                                 \
     (s) == KIV__SYS(164) /* ERROR_MAX_THRDS_REACHED */ || (s) == KIV__SYS(33) /* ERROR_LOCK_VIOLATION */ || \
     (s) == KIV__SYS(10035) /* WSAEWOULDBLOCK */)

#define KIV_STATUS_IS_EINTR(s) ((s) == KIV_EINTR || (s) == KIV__SYS(10004) /* WSAEINTR */)

#define KIV_STATUS_IS_TIMEUP(s)                                        \
    ((s) == KIV_TIMEUP || (s) == KIV__SYS(10060) /* WSAETIMEDOUT */ || \
     (s) == KIV__SYS(258) /* WAIT_TIMEOUT */)

/** Network status tests: what network code branches on, true for the
 * canonical code, the Winsock error and the Windows error that the system
 * reports for the condition in its other calls (overlapped I/O, named
 * pipes). Like every status test they evaluate s more than once.
 * - ECONNRESET: the peer reset the connection (WSAECONNRESET; WSAENETRESET,
 *   a connection broken by keep-alive; ERROR_NETNAME_DELETED, the reset as
 *   overlapped socket I/O reports it);
 * - ECONNREFUSED: nobody listens there (WSAECONNREFUSED,
 *   ERROR_CONNECTION_REFUSED);
 * - ECONNABORTED: this side's system gave the connection up
 *   (WSAECONNABORTED, ERROR_CONNECTION_ABORTED);
 * - ETIMEDOUT: a network operation ran out of time: a connect, a socket's
 *   timeout, sendfile's wait, a pollset's wait (KIV_TIMEUP, WSAETIMEDOUT,
 *   WAIT_TIMEOUT, ERROR_SEM_TIMEOUT, ERROR_TIMEOUT): a superset of
 *   KIV_STATUS_IS_TIMEUP;
 * - EHOSTUNREACH: no route to the host or its network (WSAEHOSTUNREACH,
 *   WSAENETUNREACH, ERROR_HOST_UNREACHABLE, ERROR_NETWORK_UNREACHABLE);
 * - EADDRINUSE: the local address is taken (WSAEADDRINUSE). */
#define KIV_STATUS_IS_ECONNRESET(s)                                         \
    ((s) == KIV_ECONNRESET || (s) == KIV__SYS(10054) /* WSAECONNRESET */ || \
     (s) == KIV__SYS(10052) /* WSAENETRESET */ || (s) == KIV__SYS(64) /* ERROR_NETNAME_DELETED */)
#define KIV_STATUS_IS_ECONNREFUSED(s)                                           \
    ((s) == KIV_ECONNREFUSED || (s) == KIV__SYS(10061) /* WSAECONNREFUSED */ || \
     (s) == KIV__SYS(1225) /* ERROR_CONNECTION_REFUSED */)
#define KIV_STATUS_IS_ECONNABORTED(s)                                           \
    ((s) == KIV_ECONNABORTED || (s) == KIV__SYS(10053) /* WSAECONNABORTED */ || \
     (s) == KIV__SYS(1236) /* ERROR_CONNECTION_ABORTED */)
#define KIV_STATUS_IS_ETIMEDOUT(s)                                                                      \
    ((s) == KIV_ETIMEDOUT || KIV_STATUS_IS_TIMEUP(s) || (s) == KIV__SYS(121) /* ERROR_SEM_TIMEOUT */ || \
     (s) == KIV__SYS(1460) /* ERROR_TIMEOUT */)
#define KIV_STATUS_IS_EHOSTUNREACH(s)                                                                     \
    ((s) == KIV_EHOSTUNREACH || (s) == KIV__SYS(10065) /* WSAEHOSTUNREACH */ ||                           \
     (s) == KIV__SYS(10051) /* WSAENETUNREACH */ || (s) == KIV__SYS(1232) /* ERROR_HOST_UNREACHABLE */ || \
     (s) == KIV__SYS(1231) /* ERROR_NETWORK_UNREACHABLE */)
#define KIV_STATUS_IS_EADDRINUSE(s) ((s) == KIV_EADDRINUSE || (s) == KIV__SYS(10048) /* WSAEADDRINUSE */)

/** Plain equality tests for the library's own codes. */
#define KIV_STATUS_IS_EOF(s) ((s) == KIV_EOF)
#define KIV_STATUS_IS_EBUSY(s) ((s) == KIV_EBUSY)
#define KIV_STATUS_IS_INCOMPLETE(s) ((s) == KIV_INCOMPLETE)
#define KIV_STATUS_IS_ENOTIMPL(s) ((s) == KIV_ENOTIMPL)
#define KIV_STATUS_IS_EGENERAL(s) ((s) == KIV_EGENERAL)
#define KIV_STATUS_IS_ENOMEM(s) ((s) == KIV_ENOMEM)
#define KIV_STATUS_IS_EINVAL(s) ((s) == KIV_EINVAL)

/** Writes a NUL-terminated text for statcode into buf, never more than bufsize
 * bytes including the terminator, and returns buf. The C run-time's text for
 * errno values, the library's own texts for its codes (every code the
 * library returns, KIV_ENOTSOCK included, has one), the system's message
 * (UTF-8; its CR/LF become spaces, so such a text usually ends in spaces;
 * an insert the system would fill in, such as the "%1" of "%1 is not a
 * valid Win32 application.", reads "?") or a fallback for folded Windows
 * errors. Never fails, allocates nothing; with bufsize 0 buf is neither
 * written nor read. */
KIV_DECLARE(char *) kiv_strerror(kiv_status_t statcode, char *buf, kiv_size_t bufsize);

#ifdef __cplusplus
}
#endif

#endif /* KIV_ERRNO_H */
