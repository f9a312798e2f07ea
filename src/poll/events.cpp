// The events a descriptor is reported with, the same from every provider
// for the same socket state. The providers see a state differently: WSAPoll
// reports a peer that hung up as POLLHUP (here without POLLRDNORM, and with
// POLLERR after a reset), select() reports it readable and a failed
// connect only in its exception set. What each wait shows is turned into
// one answer here, asking the socket itself where the wait cannot tell
// (whether anything is left to read, whether an error is pending): one
// call only in the states that need it.
#include "poll/poll_internal.h"

namespace {

// Whether a stream socket that a wait found ready to read holds nothing
// but the end of its input (the peer closed or reset its side): nothing
// queued, and not a listening socket, whose readiness is a connection to
// accept. A datagram socket never hangs up.
bool nothing_but_the_end(const kiv_pollfd_t &fd, SOCKET s) noexcept {
    if (fd.desc_type == KIV_POLL_SOCKET && fd.desc.s->type != SOCK_STREAM) {
        return false;
    }
    u_long queued = 0;
    if (ioctlsocket(s, FIONREAD, &queued) == 0 && queued > 0) {
        return false;
    }
    BOOL listening = FALSE;
    int len = sizeof(listening);
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&listening), &len) == 0 &&
        listening) {
        return false;
    }
    return true;
}

// Whether the socket holds a pending error: its connection could not be
// made (refused, timed out, unreachable).
bool error_pending(SOCKET s) noexcept {
    int error = 0;
    int len = sizeof(error);
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) == 0 && error != 0;
}

// The events of a descriptor from what its wait showed: ready to read (or
// hung up), ready to write, something exceptional (a hang-up, an error,
// urgent data).
// may_be_end: whether the readiness may be the end of input alone (select
// cannot tell; WSAPoll reports the end as a hang-up, so data it reports
// without one is data).
kiv_int16_t events_of(const kiv_pollfd_t &fd, SOCKET s, bool readable, bool writable, bool exceptional,
                      bool may_be_end) noexcept {
    kiv_int16_t returned = 0;
    bool hung_up = false;
    if ((fd.requested & KIV_POLLIN) && readable) {
        returned |= KIV_POLLIN;
        hung_up = may_be_end && nothing_but_the_end(fd, s);
        if (hung_up) {
            returned |= KIV_POLLHUP;
        }
    }
    if ((fd.requested & KIV_POLLOUT) && writable) {
        returned |= KIV_POLLOUT;
    }
    if ((exceptional || hung_up) && error_pending(s)) {
        returned |= KIV_POLLERR;
    }
    return returned;
}

}  // namespace

namespace kiv {

bool watch_exceptions(const kiv_pollfd_t &fd, SOCKET s) noexcept {
    if (fd.requested & (kExceptMask | KIV_POLLOUT)) {
        return true;
    }
    if (!(fd.requested & KIV_POLLIN) || fd.desc_type != KIV_POLL_SOCKET) {
        return false;
    }
    int type = 0;
    int len = sizeof(type);
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) != 0 ||
        type != SOCK_STREAM) {
        return false;
    }
    sockaddr_storage peer;
    int peer_len = sizeof(peer);
    return getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0;
}

kiv_int16_t events_from_select(const kiv_pollfd_t &fd, SOCKET s, bool readable, bool writable,
                               bool exceptional) noexcept {
    kiv_int16_t returned = events_of(fd, s, readable, writable, exceptional, true);
    if (exceptional && !(returned & KIV_POLLERR)) {
        // No error pending: the exception set reports urgent data, which
        // is data to read (WSAPoll reports it as POLLRDBAND, read as
        // KIV_POLLIN) or priority data where only that was asked.
        if (fd.requested & KIV_POLLIN) {
            returned |= KIV_POLLIN;
        } else if (fd.requested & KIV_POLLPRI) {
            returned |= KIV_POLLPRI;
        } else if (returned == 0) {
            // Asked for neither: an answer still, or the next wait would
            // return at once again with nothing to report.
            returned = KIV_POLLERR;
        }
    }
    return returned;
}

kiv_int16_t events_from_poll(const kiv_pollfd_t &fd, SOCKET s, short revents) noexcept {
    const bool hup = (revents & POLLHUP) != 0;
    const bool err = (revents & POLLERR) != 0;
    // A hang-up is readable: the read that follows returns what is left,
    // then the end of the input or the reset.
    const bool readable = (revents & (POLLRDNORM | POLLRDBAND)) != 0 || hup;
    kiv_int16_t returned = events_of(fd, s, readable, (revents & POLLWRNORM) != 0, hup || err, hup || err);
    if ((fd.requested & KIV_POLLPRI) && (revents & POLLPRI)) {
        returned |= KIV_POLLPRI;
    }
    if (revents & POLLNVAL) {
        returned |= KIV_POLLNVAL;
    }
    if (returned == 0) {
        // What the descriptor asked for shows nothing (a hang-up seen by
        // one that reads nothing): WSAPoll's own bits, or the next wait
        // would return at once again with nothing to report.
        if (hup) {
            returned |= KIV_POLLHUP;
        }
        if (err) {
            returned |= KIV_POLLERR;
        }
    }
    return returned;
}

}  // namespace kiv
