/* kiv: sockets and socket addresses: address records, host and service
 * resolution, address texts both ways, host:port parsing, IP subnets, the
 * socket object and its life, data transfer (plain, gather, datagram and
 * file sends), options, the three timeout regimes and multicast. Only IPv4
 * and IPv6 exist. Winsock is started by kiv_initialize. */
#ifndef KIV_NETWORK_H
#define KIV_NETWORK_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Address families, selectors and flags.
 */
#define KIV_UNSPEC 0 /* no family chosen: the resolver returns both kinds */
#define KIV_INET 2   /* IPv4 */
#define KIV_INET6 23 /* IPv6 */

/* Socket types and protocols, as Winsock numbers them. */
#define KIV_SOCK_STREAM 1
#define KIV_SOCK_DGRAM 2
#define KIV_PROTO_TCP 6
#define KIV_PROTO_UDP 17

/* Resolver flags of kiv_sockaddr_info_get. */
#define KIV_IPV4_ADDR_OK 0x1 /* try IPv4 first, then IPv6 */
#define KIV_IPV6_ADDR_OK 0x2 /* try IPv6 first, then IPv4 */

/* Selectors of kiv_socket_addr_get. */
#define KIV_LOCAL 0
#define KIV_REMOTE 1

/* Selectors of kiv_socket_shutdown. */
#define KIV_SHUTDOWN_READ 0
#define KIV_SHUTDOWN_WRITE 1
#define KIV_SHUTDOWN_READWRITE 2

/* Buffer sizes, terminator included, that hold any IPv4 / IPv6 text. */
#define KIV_INET_ADDRSTRLEN 16
#define KIV_INET6_ADDRSTRLEN 46

/* ------------------------------------------------------------------------
 * The socket address record.
 */

/* The native address inside a record, laid out as Winsock's IPv4 and IPv6
 * socket addresses: family (host order), port and address in network
 * order. */
typedef union kiv_sockaddr_storage_t {
    struct {
        kiv_uint16_t family;
        kiv_uint16_t port;
        kiv_byte_t addr[4];
        kiv_byte_t zero[8];
    } in4;
    struct {
        kiv_uint16_t family;
        kiv_uint16_t port;
        kiv_uint32_t flowinfo;
        kiv_byte_t addr[16];
        kiv_uint32_t scope_id;
    } in6;
    kiv_byte_t bytes[28];
} kiv_sockaddr_storage_t;

/* A socket address. Records come zero-filled from a pool and live as long
 * as it; every string hung off one (hostname, service) is in the same pool.
 * ip always points into the record's own addr: whoever copies a record must
 * re-point it (kiv_sockaddr_vars_set does). */
typedef struct kiv_sockaddr_t {
    kiv_pool_t *pool;
    char *hostname;              /* the name a lookup was made for, or null */
    char *service;               /* set only by kiv_getservbyname */
    kiv_port_t port;             /* host order */
    kiv_int32_t family;          /* KIV_INET or KIV_INET6 (0 in a fresh record) */
    kiv_int32_t addr_len;        /* bytes of the native address: 16 or 28 */
    kiv_int32_t ip_len;          /* bytes of the raw IP address: 4 or 16 */
    kiv_int32_t ip_text_size;    /* buffer for the text, NUL included: 16 or 46 */
    void *ip;                    /* the raw address inside addr, network order */
    struct kiv_sockaddr_t *next; /* next record of a resolver result */
    kiv_sockaddr_storage_t addr;
} kiv_sockaddr_t;

/* An IP subnet: network and mask bits in network byte order (for IPv4 only
 * the first word counts). */
typedef struct kiv_ipsubnet_t {
    kiv_int32_t family;
    kiv_uint32_t network[4];
    kiv_uint32_t mask[4];
} kiv_ipsubnet_t;

/* The socket object; its fields are the library's own. */
typedef struct kiv_socket_t kiv_socket_t;

/* Header and trailer data of kiv_socket_sendfile. */
typedef struct kiv_hdtr_t {
    kiv_iovec_t *headers;
    kiv_int32_t header_count;
    kiv_iovec_t *trailers;
    kiv_int32_t trailer_count;
} kiv_hdtr_t;

/* ------------------------------------------------------------------------
 * Addresses and resolution.
 */

/**
 * Resolves hostname (null: the wildcard address for a listening socket) for
 * family (KIV_UNSPEC, KIV_INET, KIV_INET6) through the system resolver and
 * outputs the chain of records in *sa (null on failure), allocated from
 * pool, each with the given port (0 with a host name: the port stays 0).
 * flags KIV_IPV4_ADDR_OK / KIV_IPV6_ADDR_OK try one family first and then
 * the other; they need a host name and KIV_UNSPEC, and not both at once
 * (else KIV_EINVAL). A resolver failure is folded into the status space;
 * KIV_EGENERAL when the system gave no IPv4 or IPv6 entry. A host name the
 * system would read as a numeric IPv4 address means what kiv_inet_pton
 * reads in it, or nothing: the old forms that kiv_inet_pton refuses (an
 * octet with a leading zero such as "0177.0.0.1", which the system reads as
 * octal 127.0.0.1, "127.1", "0x7f.0.0.1", a single number) are taken for
 * names, and no such name exists: KIV_FROM_OS_ERROR(WSAHOST_NOT_FOUND).
 */
KIV_DECLARE(kiv_status_t)
kiv_sockaddr_info_get(kiv_sockaddr_t **sa, const char *hostname, kiv_int32_t family, kiv_port_t port,
                      kiv_int32_t flags, kiv_pool_t *pool);

/**
 * Looks up the host name of sa (an IPv4-mapped address as its IPv4 address)
 * with the system's NI_ flags (0 means "a name is required"), stores a copy
 * in sa's pool as sa->hostname and outputs it in *hostname. A resolver
 * error r gives KIV_OS_START_EAIERR + r and *hostname null.
 */
KIV_DECLARE(kiv_status_t) kiv_getnameinfo(char **hostname, kiv_sockaddr_t *sa, kiv_int32_t flags);

/**
 * Sets sa's port (and native port) from the service servname, keeping a
 * pool copy of the name in sa->service. KIV_EINVAL for a null name,
 * KIV_ENOENT for an unknown one; the record is then unchanged.
 */
KIV_DECLARE(kiv_status_t) kiv_getservbyname(kiv_sockaddr_t *sa, const char *servname);

/**
 * Splits "host", "host:port", "[v6addr]:port", "[v6addr%scope]:port" or a
 * bare "port" into pool copies of the address and scope texts (null when
 * absent) and the port (0 when absent). A port must be 1 to 65535. A colon
 * with no digits after it stays part of the host, and unbracketed IPv6 text
 * is split at its last colon when digits follow. KIV_EINVAL for a bad port
 * or a bad bracketed address, with all outputs cleared.
 */
KIV_DECLARE(kiv_status_t)
kiv_parse_addr_port(char **addr, char **scope_id, kiv_port_t *port, const char *str, kiv_pool_t *pool);

/**
 * Writes the text of sa's address into buf (size bytes), NUL-terminated
 * whenever size is above 0; an IPv4-mapped IPv6 address is written as its
 * dotted IPv4 text. KIV_ENOSPC, with buf holding the empty text, when the
 * text written (with its terminator) does not fit or the family is
 * unknown.
 */
KIV_DECLARE(kiv_status_t) kiv_sockaddr_ip_getbuf(char *buf, kiv_size_t size, kiv_sockaddr_t *sa);

/**
 * The text of sa's address in sa's pool, output in *addr; the status of
 * kiv_sockaddr_ip_getbuf.
 */
KIV_DECLARE(kiv_status_t) kiv_sockaddr_ip_get(char **addr, kiv_sockaddr_t *sa);

/**
 * 1 when the two records hold the same IP address (an IPv4 address equals
 * its IPv4-mapped IPv6 form), else 0. Ports and names are not compared.
 */
KIV_DECLARE(int) kiv_sockaddr_equal(const kiv_sockaddr_t *addr1, const kiv_sockaddr_t *addr2);

/**
 * 1 when the record holds the unspecified address (0.0.0.0, the IPv6
 * address of all zeros, or the IPv4-mapped form of 0.0.0.0), else 0.
 */
KIV_DECLARE(int) kiv_sockaddr_is_wildcard(const kiv_sockaddr_t *addr);

/**
 * Fills the derived fields of sa for family (KIV_INET or KIV_INET6: the
 * lengths and ip) and, when port is not 0, its port. Other families set
 * only the family.
 */
KIV_DECLARE(void) kiv_sockaddr_vars_set(kiv_sockaddr_t *sa, kiv_int32_t family, kiv_port_t port);

/**
 * Outputs the socket's local (KIV_LOCAL) or remote (KIV_REMOTE) address
 * record, first reading it back from Winsock when it is not known yet (an
 * ephemeral port, the wildcard address, an adopted socket). The record
 * belongs to the socket. KIV_EINVAL (*sa null) for another selector; a
 * failed read-back is the folded Winsock error.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_addr_get(kiv_sockaddr_t **sa, kiv_int32_t which, kiv_socket_t *sock);

/**
 * Writes this machine's host name into buf (len bytes). KIV_ENAMETOOLONG
 * (buf holds "") when it does not fit; KIV_EINVAL and nothing written when
 * len is 0 or less. pool is not used.
 */
KIV_DECLARE(kiv_status_t) kiv_gethostname(char *buf, int len, kiv_pool_t *pool);

/**
 * Makes a subnet in pool from an address text and an optional mask text (a
 * bit count, or for IPv4 a dotted mask used as given). Without a mask, an
 * IPv4 prefix such as "10.1" means 10.1.0.0/16. The empty address text
 * with no mask makes an IPv4 subnet with an all-zero mask, which contains
 * EVERY IPv4 address: callers that take subnet texts from configuration
 * must refuse an empty one themselves. KIV_EINVAL for a text that does not
 * look like an address (a host name), KIV_EBADIP for a bad or IPv4-mapped
 * address (an IPv4 octet with a leading zero among them, also in the short
 * form, as kiv_inet_pton says), KIV_EBADMASK for a bad mask or a dotted mask
 * on IPv6.
 */
KIV_DECLARE(kiv_status_t)
kiv_ipsubnet_create(kiv_ipsubnet_t **ipsub, const char *ipstr, const char *mask_or_numbits, kiv_pool_t *pool);

/**
 * 1 when sa's address lies inside ipsub (an IPv4-mapped address is tested
 * as its IPv4 address), else 0.
 */
KIV_DECLARE(int) kiv_ipsubnet_test(kiv_ipsubnet_t *ipsub, kiv_sockaddr_t *sa);

/**
 * Writes the text of the raw address src of family (KIV_INET: 4 bytes,
 * KIV_INET6: 16 bytes, with the longest run of two or more zero groups,
 * the first of equal runs, compressed to "::") into dst (size bytes) and
 * returns dst. Null with errno ENOSPC when it does not fit (an IPv4 buffer
 * must have 16 bytes), or 10047 for another family.
 */
KIV_DECLARE(const char *) kiv_inet_ntop(int af, const void *src, char *dst, kiv_size_t size);

/**
 * Converts the text src of family (KIV_INET: four decimal octets;
 * KIV_INET6: groups, one "::" and an optional dotted tail) into dst (4 or
 * 16 bytes, written only on success). 1 on success, 0 for bad text, -1
 * with errno 10047 for another family. An octet with a leading zero
 * ("010", also in the dotted tail) is bad text: other readers, the system's
 * resolver among them, take it for octal, and a text must not mean one
 * address here and another elsewhere (kiv_sockaddr_info_get and
 * kiv_ipsubnet_create follow the same rule).
 */
KIV_DECLARE(int) kiv_inet_pton(int af, const char *src, void *dst);

/* ------------------------------------------------------------------------
 * Socket lifecycle.
 */

/**
 * Creates a socket of family (KIV_UNSPEC: IPv6, or IPv4 where IPv6 cannot
 * be had), type and protocol in pool, whose cleanup closes it. The socket
 * is blocking without limit, and not inherited by child processes. On a
 * Winsock failure the error is returned and *sock points to a record with
 * no socket.
 */
KIV_DECLARE(kiv_status_t)
kiv_socket_create(kiv_socket_t **sock, int family, int type, int protocol, kiv_pool_t *pool);

/**
 * Binds the socket to sa, which then becomes the socket's local address
 * record (not a copy: it must live as long as the socket).
 */
KIV_DECLARE(kiv_status_t) kiv_socket_bind(kiv_socket_t *sock, kiv_sockaddr_t *sa);

/** Starts listening with the given backlog. */
KIV_DECLARE(kiv_status_t) kiv_socket_listen(kiv_socket_t *sock, kiv_int32_t backlog);

/**
 * Accepts a connection on sock into a new socket in pool, outputs it in
 * *new_sock and records its remote address. The new socket is not
 * inheritable and starts with timeout -1; it is non-blocking exactly when
 * the listener is (KIV_SO_NONBLOCK then reads 1 on it), and it carries the
 * listener's KIV_TCP_NODELAY. The listener's timeout governs the wait: a
 * non-blocking listener with no connection pending gives 730035, one with a
 * positive timeout 730060 when none arrives in time. Nothing is allocated
 * on failure.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_accept(kiv_socket_t **new_sock, kiv_socket_t *sock, kiv_pool_t *pool);

/**
 * Connects to sa, which then becomes the remote address record (not a
 * copy). A non-blocking socket returns 730036 while the connection is under
 * way; a positive timeout bounds the wait (730060 when it runs out); a
 * refusal is the folded system error. KIV_ENOTSOCK for a closed socket.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_connect(kiv_socket_t *sock, kiv_sockaddr_t *sa);

/**
 * Shuts down reading, writing or both (KIV_SHUTDOWN_*). KIV_BADARG for
 * another selector.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_shutdown(kiv_socket_t *sock, int how);

/**
 * Closes the socket now, running its pool cleanup early. Closing twice is
 * success. The record stays in its pool.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_close(kiv_socket_t *sock);

/** Outputs the socket's type (KIV_SOCK_STREAM, KIV_SOCK_DGRAM). */
KIV_DECLARE(kiv_status_t) kiv_socket_type_get(kiv_socket_t *sock, int *type);

/** Outputs the socket's protocol number as given at creation. */
KIV_DECLARE(kiv_status_t) kiv_socket_protocol_get(kiv_socket_t *sock, int *protocol);

/**
 * Outputs the data last stored under key (byte comparison), or null when
 * there is none.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_data_get(void **data, const char *key, kiv_socket_t *sock);

/**
 * Stores data under a pool copy of key (hiding an earlier entry with the
 * same key). A non-null cleanup is registered on the socket's pool for
 * data.
 */
KIV_DECLARE(kiv_status_t)
kiv_socket_data_set(kiv_socket_t *sock, void *data, const char *key, kiv_status_t (*cleanup)(void *));

/**
 * Lets child processes inherit the socket (sockets are made
 * non-inheritable). A failure is the folded system error.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_inherit_set(kiv_socket_t *sock);

/** Makes the socket non-inheritable again. */
KIV_DECLARE(kiv_status_t) kiv_socket_inherit_unset(kiv_socket_t *sock);

/** The pool the socket lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_socket_pool_get(const kiv_socket_t *sock);

/* ------------------------------------------------------------------------
 * Data transfer. Counts go in as the bytes offered (or the buffer size) and
 * come back as the bytes moved; how long a call may wait follows the
 * socket's timeout: 730035 (KIV_STATUS_IS_EAGAIN) when a non-blocking call
 * would wait, 730060 (KIV_STATUS_IS_TIMEUP) when a bounded one runs out.
 */

/** Sends up to *len bytes of buf; a short send is success. */
KIV_DECLARE(kiv_status_t) kiv_socket_send(kiv_socket_t *sock, const char *buf, kiv_size_t *len);

/**
 * Receives up to *len bytes into buf. KIV_EOF with *len 0 when the peer
 * has closed its side. On a stream socket a *len of 0 is success at once
 * (no bytes, and no wait for any).
 */
KIV_DECLARE(kiv_status_t) kiv_socket_recv(kiv_socket_t *sock, char *buf, kiv_size_t *len);

/**
 * Sends the nvec elements of vec in one gather call; *len is the bytes
 * sent. KIV_EINVAL (nothing sent) for a negative count or a count the
 * system cannot take; KIV_ENOMEM when a long list cannot be copied.
 */
KIV_DECLARE(kiv_status_t)
kiv_socket_sendv(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t nvec, kiv_size_t *len);

/** Sends a datagram of *len bytes to where, with the system's MSG_ flags. */
KIV_DECLARE(kiv_status_t)
kiv_socket_sendto(kiv_socket_t *sock, kiv_sockaddr_t *where, kiv_int32_t flags, const char *buf,
                  kiv_size_t *len);

/**
 * Receives into buf (*len bytes) and fills from (a caller's record) with
 * the sender's address. An empty datagram is success with *len 0; on a
 * stream socket 0 bytes is KIV_EOF, except for a *len of 0, which is
 * success at once with from untouched.
 */
KIV_DECLARE(kiv_status_t)
kiv_socket_recvfrom(kiv_sockaddr_t *from, kiv_socket_t *sock, kiv_int32_t flags, char *buf, kiv_size_t *len);

/* Flag of kiv_socket_sendfile: disconnect the socket for reuse afterwards. */
#define KIV_SENDFILE_DISCONNECT_SOCKET 0x1

/**
 * Sends *len bytes of file from *offset (the caller's offset is not moved),
 * with the header and trailer data of hdtr (may be null) before and after,
 * and outputs in *len the total bytes sent, headers and trailers included.
 *
 * It goes one of two ways, with the same bytes, counts and statuses. On
 * server editions of Windows the system's TransmitFile sends the file in
 * 64 KiB segments. Everywhere else (client editions run TransmitFile at
 * most two transfers at a time across the system, and some systems keep
 * what it sent until the socket closes) the file is read in pieces of
 * 256 KiB into a buffer that the socket keeps until it is closed (for
 * smaller counts, the largest count rounded up to 4 KiB), each piece going
 * out in one gather send, the headers with the first and the trailers with the
 * last; the sends keep the socket's timeout regime. Any readable file
 * object will do: one opened without KIV_FOPEN_SENDFILE_ENABLED or
 * KIV_FOPEN_XTHREAD reads faster there, since overlapped reads wait for
 * the system each time.
 *
 * The socket's timeout bounds each segment or piece (a non-blocking socket
 * waits for none): when it runs out the transfer is cancelled, 720258
 * (KIV_STATUS_IS_TIMEUP) is returned and *len tells what really went out.
 * Headers sent on their own (over 4096 bytes in several elements) may go
 * short on a non-blocking socket: the call then ends there with success
 * and *len the bytes sent, nothing after them. A file shorter than the
 * count ends the file part; the trailers still follow it. With
 * KIV_SENDFILE_DISCONNECT_SOCKET, and trailers that fit into the 4096
 * bytes the headers leave (a single element always does), the socket is
 * disconnected after the last byte and marked so (KIV_SO_DISCONNECTED):
 * its native socket is the caller's from then on, and closing the kiv
 * socket leaves it open. A closed or disconnected socket gives 730038
 * (WSAENOTSOCK) and *len 0.
 */
KIV_DECLARE(kiv_status_t)
kiv_socket_sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                    kiv_size_t *len, kiv_int32_t flags);

/* ------------------------------------------------------------------------
 * Options and timeouts.
 */
#define KIV_SO_LINGER 0x1
#define KIV_SO_KEEPALIVE 0x2
#define KIV_SO_DEBUG 0x4
#define KIV_SO_NONBLOCK 0x8
#define KIV_SO_REUSEADDR 0x10
#define KIV_SO_SNDBUF 0x40
#define KIV_SO_RCVBUF 0x80
#define KIV_SO_DISCONNECTED 0x100 /* read only */
#define KIV_TCP_NODELAY 0x200
#define KIV_IPV6_V6ONLY 0x4000
#define KIV_TCP_DEFER_ACCEPT 0x8000 /* not available on this platform */
#define KIV_SO_BROADCAST 0x10000

/* The linger time, in seconds, that KIV_SO_LINGER sets. */
#define KIV_MAX_SECS_TO_LINGER 30

/**
 * Sets an option (KIV_SO_*, KIV_TCP_NODELAY, KIV_IPV6_V6ONLY) to on (non-zero
 * means on; the buffer sizes take the value itself). A request for the state
 * already set makes no system call. KIV_EINVAL for an unknown or read-only
 * option, KIV_ENOTIMPL for KIV_TCP_DEFER_ACCEPT; a refusal is the folded
 * Winsock error and leaves the recorded state as it was.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_opt_set(kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t on);

/**
 * Outputs 1 when the option is on as set through this interface, else 0
 * (the buffer sizes always read 0; KIV_SO_DISCONNECTED reads whether a
 * sendfile disconnected the socket).
 */
KIV_DECLARE(kiv_status_t) kiv_socket_opt_get(kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t *on);

/**
 * Sets the timeout in microseconds: negative blocks without limit, 0 makes
 * the socket non-blocking, a positive value blocks at most that long (at
 * least 1 ms; at most about 24 days). A positive timeout bounds receives,
 * sends, connect, accept and each sendfile segment. KIV_SO_NONBLOCK then
 * reads the mode set. A refusal by Winsock is returned and the timeout
 * stays as it was.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_timeout_set(kiv_socket_t *sock, kiv_interval_time_t t);

/** Outputs the timeout as last set (-1 for a new socket). */
KIV_DECLARE(kiv_status_t) kiv_socket_timeout_get(kiv_socket_t *sock, kiv_interval_time_t *t);

/** Outputs 1 when the socket is at its out-of-band mark, else 0. */
KIV_DECLARE(kiv_status_t) kiv_socket_atmark(kiv_socket_t *sock, int *atmark);

/**
 * Outputs 1 when the next read would report the end of input (the peer has
 * closed and nothing is left to read), else 0; consumes nothing.
 */
KIV_DECLARE(kiv_status_t) kiv_socket_atreadeof(kiv_socket_t *sock, int *atreadeof);

/* ------------------------------------------------------------------------
 * Multicast.
 */

/**
 * Multicast is not offered on this platform: each of these returns
 * KIV_ENOTIMPL without looking at its arguments.
 */
KIV_DECLARE(kiv_status_t)
kiv_mcast_join(kiv_socket_t *sock, kiv_sockaddr_t *join, kiv_sockaddr_t *iface, kiv_sockaddr_t *source);

/** KIV_ENOTIMPL: multicast is not offered on this platform. */
KIV_DECLARE(kiv_status_t)
kiv_mcast_leave(kiv_socket_t *sock, kiv_sockaddr_t *addr, kiv_sockaddr_t *iface, kiv_sockaddr_t *source);

/** KIV_ENOTIMPL: multicast is not offered on this platform. */
KIV_DECLARE(kiv_status_t) kiv_mcast_hops(kiv_socket_t *sock, kiv_byte_t ttl);

/** KIV_ENOTIMPL: multicast is not offered on this platform. */
KIV_DECLARE(kiv_status_t) kiv_mcast_loopback(kiv_socket_t *sock, kiv_byte_t opt);

/** KIV_ENOTIMPL: multicast is not offered on this platform. */
KIV_DECLARE(kiv_status_t) kiv_mcast_interface(kiv_socket_t *sock, kiv_sockaddr_t *iface);

#ifdef __cplusplus
}
#endif

#endif /* KIV_NETWORK_H */
