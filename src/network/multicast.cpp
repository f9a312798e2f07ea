// Multicast is not offered on this platform: every call says so.
#include "kiv_network.h"

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_mcast_join(kiv_socket_t *, kiv_sockaddr_t *, kiv_sockaddr_t *, kiv_sockaddr_t *) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t)
kiv_mcast_leave(kiv_socket_t *, kiv_sockaddr_t *, kiv_sockaddr_t *, kiv_sockaddr_t *) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t) kiv_mcast_hops(kiv_socket_t *, kiv_byte_t) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t) kiv_mcast_loopback(kiv_socket_t *, kiv_byte_t) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t) kiv_mcast_interface(kiv_socket_t *, kiv_sockaddr_t *) {
    return KIV_ENOTIMPL;
}

}  // extern "C"
