// Texts of status codes: the C run-time's for errno values, the library's own
// for its codes, and the system's (as UTF-8) or a fallback for Windows errors.
#include <cstring>

#include "internal/platform.h"
#include "kiv_errno.h"
#include "kiv_strings.h"

namespace {

const char kUnknown[] = "KIV does not understand this error code";
const char kNotSpecified[] = "Error string not specified yet";

const char *kiv_error_string(kiv_status_t code) noexcept {
    switch (code) {
        case KIV_ENOPOOL: return "A new pool could not be created.";
        case KIV_EBADDATE: return "An invalid date has been provided";
        case KIV_EINVALSOCK: return "An invalid socket was returned";
        case KIV_ENOPROC: return "No process was provided and one was required.";
        case KIV_ENOTIME: return "No time was provided and one was required.";
        case KIV_ENODIR: return "No directory was provided and one was required.";
        case KIV_ENOLOCK: return "No lock was provided and one was required.";
        case KIV_ENOPOLL: return "No poll structure was provided and one was required.";
        case KIV_ENOSOCKET: return "No socket was provided and one was required.";
        case KIV_ENOTHREAD: return "No thread was provided and one was required.";
        case KIV_ENOTHDKEY: return "No thread key structure was provided and one was required.";
        case KIV_EGENERAL: return "Internal error";
        case KIV_ENOSHMAVAIL: return "No shared memory is currently available";
        case KIV_EBADIP: return "The specified IP address is invalid.";
        case KIV_EBADMASK: return "The specified network mask is invalid.";
        case KIV_EDSOOPEN: return "DSO load failed";
        case KIV_EABSOLUTE: return "The given path is absolute";
        case KIV_ERELATIVE: return "The given path is relative";
        case KIV_EINCOMPLETE: return "The given path is incomplete";
        case KIV_EABOVEROOT: return "The given path was above the root path";
        case KIV_EBADPATH: return "The given path is misformatted or contained invalid characters";
        case KIV_EPATHWILD: return "The given path contained wildcard characters";
        case KIV_EPROC_UNKNOWN: return "The process is not recognized.";
        case KIV_INCHILD:
            return "Your code just forked, and you are currently executing in the child process";
        case KIV_INPARENT:
            return "Your code just forked, and you are currently executing in the parent process";
        case KIV_DETACH: return "The specified thread is detached";
        case KIV_NOTDETACH: return "The specified thread is not detached";
        case KIV_CHILD_DONE: return "The specified child process is done executing";
        case KIV_CHILD_NOTDONE: return "The specified child process is not done executing";
        case KIV_TIMEUP: return "The timeout specified has expired";
        case KIV_INCOMPLETE: return "Partial results are valid but processing is incomplete";
        case KIV_BADCH: return "Bad character specified on command line";
        case KIV_BADARG: return "Missing parameter for the specified command line option";
        case KIV_EOF: return "End of file found";
        case KIV_NOTFOUND: return "Could not find specified socket in poll list.";
        case KIV_ANONYMOUS: return "Shared memory is implemented anonymously";
        case KIV_FILEBASED: return "Shared memory is implemented using files";
        case KIV_KEYBASED: return "Shared memory is implemented using a key system";
        case KIV_EINIT: return "There is no error, this value signifies an initialized error code";
        case KIV_ENOTIMPL: return "This function has not been implemented on this platform";
        case KIV_EMISMATCH: return "passwords do not match";
        // Returned by the locks' try calls and by the random generator.
        case KIV_ENOTENOUGHENTROPY: return "The random generator has not gathered enough entropy yet";
        case KIV_EBUSY: return "The lock could not be taken without waiting";
        default: return kNotSpecified;
    }
}

// Winsock texts for systems whose message tables lack them (Wine has none
// for several common ones).
struct ErrorRow {
    int number;
    const char *text;
};

const ErrorRow gaErrorList[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network system is unavailable"},
    {10092, "Winsock version out of range"},
    {10093, "WSAStartup not yet called"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11004, "No host data of that type was found"},
    {0, nullptr},
};

char *stuffbuffer(char *buf, kiv_size_t bufsize, const char *s) noexcept {
    kiv_cpystrn(buf, s, bufsize);
    return buf;
}

char *native_strerror(kiv_status_t code, char *buf, kiv_size_t bufsize) noexcept {
    const char *err = std::strerror(code);
    return stuffbuffer(buf, bufsize, err != nullptr ? err : kUnknown);
}

// The one canonical code the library produces, a socket operation on an
// object whose socket is closed, is the documented status of several calls.
const char kNotSocket[] = "The object has no open socket";

// System texts are fetched with their inserts ignored ("%1 is not a valid
// Win32 application."): there is nothing to fill them with here. Each
// insert, %1 to %99 with an optional !format! after it, becomes "?", so
// that the text reads as one with a part unknown rather than as a format.
// The text only shrinks; returns its new length.
kiv_size_t replace_inserts(char *text, kiv_size_t len) noexcept {
    kiv_size_t out = 0;
    for (kiv_size_t i = 0; i < len;) {
        if (text[i] == '%' && i + 1 < len && text[i + 1] >= '1' && text[i + 1] <= '9') {
            kiv_size_t j = i + 2;
            if (j < len && text[j] >= '0' && text[j] <= '9') {
                ++j;
            }
            if (j < len && text[j] == '!') {
                const void *close = std::memchr(text + j + 1, '!', len - j - 1);
                if (close != nullptr) {
                    j = static_cast<kiv_size_t>(static_cast<const char *>(close) - text) + 1;
                }
            }
            text[out++] = '?';
            i = j;
            continue;
        }
        text[out++] = text[i++];
    }
    text[out] = '\0';
    return out;
}

char *kiv_os_strerror(char *buf, kiv_size_t bufsize, int n) noexcept {
    kiv_size_t len = kiv::system_message(static_cast<unsigned long>(n), buf, bufsize);
    if (len > 0) {
        len = replace_inserts(buf, len);
    }
    if (len == 0) {
        for (const ErrorRow *row = gaErrorList; row->text != nullptr; ++row) {
            if (row->number == n) {
                len = static_cast<kiv_size_t>(kiv_cpystrn(buf, row->text, bufsize) - buf);
                break;
            }
        }
    }
    if (len > 0) {
        // Line breaks become spaces; nothing is removed, so a text ending in
        // CR LF ends in two spaces.
        for (kiv_size_t i = len; i-- > 0;) {
            if (buf[i] == '\r' || buf[i] == '\n') {
                buf[i] = ' ';
            }
        }
        return buf;
    }
    // "Unrecognized Win32 error code %d", bounded by the buffer.
    char digits[16];
    char *p = digits + sizeof(digits);
    *--p = '\0';
    unsigned int magnitude = n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (n < 0) {
        *--p = '-';
    }
    char *end = kiv_cpystrn(buf, "Unrecognized Win32 error code ", bufsize);
    kiv_cpystrn(end, p, bufsize - static_cast<kiv_size_t>(end - buf));
    return buf;
}

// The canonical codes the headers define, each with the text of the
// condition it names; null for any other code.
const char *canonical_text(kiv_status_t statcode) noexcept {
    switch (statcode) {
        case KIV_ENOTSOCK: return kNotSocket;
        case KIV_EADDRINUSE: return "Address already in use";
        case KIV_ECONNABORTED: return "Connection aborted";
        case KIV_ECONNREFUSED: return "Connection refused";
        case KIV_ECONNRESET: return "Connection reset by peer";
        case KIV_EHOSTUNREACH: return "No route to host";
        case KIV_ETIMEDOUT: return "Connection timed out";
        default: return nullptr;
    }
}

}  // namespace

extern "C" KIV_DECLARE(char *) kiv_strerror(kiv_status_t statcode, char *buf, kiv_size_t bufsize) {
    if (bufsize == 0) {
        return buf;
    }
    if (statcode < KIV_OS_START_ERROR) {
        return native_strerror(statcode, buf, bufsize);
    }
    if (statcode < KIV_OS_START_USERERR) {
        return stuffbuffer(buf, bufsize, kiv_error_string(statcode));
    }
    if (const char *canonical = canonical_text(statcode); canonical != nullptr) {
        return stuffbuffer(buf, bufsize, canonical);
    }
    if (statcode < KIV_OS_START_SYSERR) {
        return stuffbuffer(buf, bufsize, kUnknown);
    }
    return kiv_os_strerror(buf, bufsize, statcode - KIV_OS_START_SYSERR);
}
