// Reads and writes that repeat until the whole request is transferred.
#include "files/file_internal.h"

extern "C" {

// Each pass asks kiv_file_read for the remainder only and stores it behind what has already
// arrived. The loop tests at its end, so a request of 0 bytes still makes one call and returns its
// status. When a later pass fails, its status is returned while bytes_read still counts the
// earlier passes.
KIV_DECLARE(kiv_status_t)
kiv_file_read_full(kiv_file_t *file, void *buf, kiv_size_t nbytes, kiv_size_t *bytes_read) {
    char *p = static_cast<char *>(buf);
    kiv_size_t total = 0;
    kiv_status_t rv;
    do {
        kiv_size_t n = nbytes - total;
        rv = kiv_file_read(file, p + total, &n);
        // Added before rv is tested, so kiv_file_read must leave in n the bytes really moved, on
        // failure too.
        total += n;
    } while (rv == KIV_SUCCESS && total < nbytes);
    if (bytes_read != nullptr) {
        *bytes_read = total;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t)
kiv_file_write_full(kiv_file_t *file, const void *buf, kiv_size_t nbytes, kiv_size_t *bytes_written) {
    const char *p = static_cast<const char *>(buf);
    kiv_size_t total = 0;
    kiv_status_t rv;
    do {
        kiv_size_t n = nbytes - total;
        rv = kiv_file_write(file, p + total, &n);
        total += n;
        // A write that takes nothing without an error (a full pipe that does
        // not wait) would otherwise be retried for ever.
        if (rv == KIV_SUCCESS && n == 0 && total < nbytes) {
            rv = KIV_EAGAIN;
        }
    } while (rv == KIV_SUCCESS && total < nbytes);
    if (bytes_written != nullptr) {
        *bytes_written = total;
    }
    return rv;
}

// Tries one gathered write, then finishes a short one buffer by buffer. With lengths 4, 6 and 5
// and 7 bytes written, the first buffer is passed over, the second resumes at byte 3, the third
// goes out whole, and done ends at 7 + 3 + 5 = 15.
KIV_DECLARE(kiv_status_t)
kiv_file_writev_full(kiv_file_t *file, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *bytes_written) {
    kiv_size_t total = 0;
    for (kiv_size_t i = 0; i < nvec; ++i) {
        total += vec[i].len;
    }
    kiv_size_t written = 0;
    kiv_status_t rv = kiv_file_writev(file, vec, nvec, &written);
    if (bytes_written != nullptr) {
        *bytes_written = written;
    }
    if (rv != KIV_SUCCESS || written == total) {
        return rv;
    }

    kiv_size_t done = written;
    kiv_size_t i = 0;
    kiv_size_t skip = written;
    // A buffer whose length equals skip was written completely, hence <= rather than <.
    while (i < nvec && skip > 0 && vec[i].len <= skip) {
        skip -= vec[i].len;
        ++i;
    }
    if (i < nvec && skip > 0) {
        kiv_size_t n = 0;
        rv = kiv_file_write_full(file, static_cast<const char *>(vec[i].base) + skip, vec[i].len - skip, &n);
        done += n;
        ++i;
    }
    for (; rv == KIV_SUCCESS && i < nvec; ++i) {
        kiv_size_t n = 0;
        rv = kiv_file_write_full(file, vec[i].base, vec[i].len, &n);
        done += n;
    }
    if (bytes_written != nullptr) {
        *bytes_written = done;
    }
    return rv;
}

}  // extern "C"
