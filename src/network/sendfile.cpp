// kiv_socket_sendfile: the exported call. The work is in the sendfile_*
// files (see sendfile_internal.h), which the network tests build in too.
#include "network/sendfile_internal.h"

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_socket_sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                    kiv_size_t *len, kiv_int32_t flags) {
    return kiv::socket_sendfile(sock, file, hdtr, offset, len, flags);
}

}  // extern "C"
