// Line readers: read-ahead from a file object or a socket, handed out one
// line at a time. The buffer holds the bytes read and not yet handed out,
// from start to end; scanned counts those at its front already known to
// hold no line end, so that a long line arriving in small pieces is
// searched once, not once per piece.
#include <cstring>

#include "internal/failure.h"
#include "kiv_linereader.h"

struct kiv_linereader_t {
    kiv_pool_t *pool;
    kiv_file_t *file;     // the source: a file object...
    kiv_socket_t *sock;   // ...or a socket
    kiv_size_t max_line;  // 0: no bound
    char *buf;
    kiv_size_t capacity;
    kiv_size_t start;
    kiv_size_t end;
    kiv_size_t scanned;
};

namespace {

constexpr kiv_size_t kFirstBuffer = 4096;
constexpr kiv_size_t kNoLimit = static_cast<kiv_size_t>(-1);

kiv_status_t create(kiv_linereader_t **reader, kiv_file_t *file, kiv_socket_t *sock, kiv_size_t max_line,
                    kiv_pool_t *pool) noexcept {
    *reader = nullptr;
    if (file == nullptr && sock == nullptr) {
        return KIV_EINVAL;
    }
    auto *r = static_cast<kiv_linereader_t *>(kiv_pcalloc(pool, sizeof(kiv_linereader_t)));
    // The read-ahead starts at one size whatever the bound: a small bound
    // limits what is handed out at once, not how much one read takes.
    const kiv_size_t capacity = kFirstBuffer;
    char *buf = r != nullptr ? static_cast<char *>(kiv_palloc(pool, capacity)) : nullptr;
    if (buf == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    r->pool = pool;
    r->file = file;
    r->sock = sock;
    r->max_line = max_line;
    r->buf = buf;
    r->capacity = capacity;
    *reader = r;
    return KIV_SUCCESS;
}

// Room for at least one more byte after end: the bytes kept move to the
// front, and the buffer grows (doubling, never past what the limit needs)
// when they fill it. The old buffer stays in the pool; doubling keeps all
// of them together under twice the largest.
kiv_status_t make_room(kiv_linereader_t *r, kiv_size_t limit) noexcept {
    if (r->end < r->capacity) {
        return KIV_SUCCESS;
    }
    const kiv_size_t kept = r->end - r->start;
    if (r->start > 0) {
        std::memmove(r->buf, r->buf + r->start, kept);
        r->start = 0;
        r->end = kept;
        return KIV_SUCCESS;
    }
    if (r->capacity > static_cast<kiv_size_t>(-1) / 2) {
        return KIV_ENOMEM;
    }
    kiv_size_t grown = r->capacity * 2;
    if (limit != kNoLimit && grown > limit) {
        grown = limit;  // the caller never waits for more than limit bytes
    }
    char *buf = static_cast<char *>(kiv_palloc(r->pool, grown));
    if (buf == nullptr) {
        kiv::report_nomem(r->pool);
        return KIV_ENOMEM;
    }
    std::memcpy(buf, r->buf, kept);
    r->buf = buf;
    r->capacity = grown;
    return KIV_SUCCESS;
}

// One read of the source into the free space. *n is what came.
kiv_status_t fill(kiv_linereader_t *r, kiv_size_t *n) noexcept {
    *n = r->capacity - r->end;
    if (r->file != nullptr) {
        return kiv_file_read(r->file, r->buf + r->end, n);
    }
    return kiv_socket_recv(r->sock, r->buf + r->end, n);
}

// Takes len bytes from the front of the read-ahead.
void hand_out(kiv_linereader_t *r, const char **p, kiv_size_t *len, kiv_size_t n) noexcept {
    *p = r->buf + r->start;
    *len = n;
    r->start += n;
    r->scanned = 0;
    if (r->start == r->end) {
        r->start = r->end = 0;
    }
}

// The next line, at most limit bytes of it, as a view into the buffer that
// stays valid until the reader's next call.
kiv_status_t next_line(kiv_linereader_t *r, kiv_size_t limit, const char **p, kiv_size_t *len) noexcept {
    *p = r->buf;
    *len = 0;
    for (;;) {
        const kiv_size_t have = r->end - r->start;
        const kiv_size_t look = have < limit ? have : limit;
        if (look > r->scanned) {
            const char *from = r->buf + r->start + r->scanned;
            const void *nl = std::memchr(from, '\n', look - r->scanned);
            if (nl != nullptr) {
                hand_out(r, p, len,
                         static_cast<kiv_size_t>(static_cast<const char *>(nl) - (r->buf + r->start)) + 1);
                return KIV_SUCCESS;
            }
            r->scanned = look;
        }
        if (have >= limit) {
            hand_out(r, p, len, limit);
            return KIV_INCOMPLETE;
        }
        if (const kiv_status_t rv = make_room(r, limit); rv != KIV_SUCCESS) {
            return rv;
        }
        kiv_size_t n = 0;
        const kiv_status_t rv = fill(r, &n);
        if (n > 0) {
            // Bytes count even when the read reports something as well;
            // the next read reports it again.
            r->end += n;
            continue;
        }
        if (rv == KIV_EOF) {
            if (have > 0) {
                hand_out(r, p, len, have);
            }
            return KIV_EOF;
        }
        // Nothing came: the source's status (a read that does not wait,
        // a timeout, an error). A read of 0 bytes that reports success
        // would otherwise loop for ever.
        return rv != KIV_SUCCESS ? rv : KIV_EGENERAL;
    }
}

kiv_size_t reader_limit(const kiv_linereader_t *r) noexcept {
    return r->max_line != 0 ? r->max_line : kNoLimit;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_linereader_file_create(kiv_linereader_t **reader, kiv_file_t *file, kiv_size_t max_line,
                           kiv_pool_t *pool) {
    return create(reader, file, nullptr, max_line, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_linereader_socket_create(kiv_linereader_t **reader, kiv_socket_t *sock, kiv_size_t max_line,
                             kiv_pool_t *pool) {
    return create(reader, nullptr, sock, max_line, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_linereader_read(char **line, kiv_size_t *len, kiv_linereader_t *reader, kiv_pool_t *pool) {
    const char *p = nullptr;
    kiv_size_t n = 0;
    const kiv_status_t rv = next_line(reader, reader_limit(reader), &p, &n);
    *len = 0;
    *line = static_cast<char *>(kiv_palloc(pool, n + 1));
    if (*line == nullptr) {
        // The line is lost with the memory: the pool's abort function has
        // been told, as for every allocation that fails.
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    std::memcpy(*line, p, n);
    (*line)[n] = '\0';
    *len = n;
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_linereader_read_buffer(char *buf, kiv_size_t *len, kiv_linereader_t *reader) {
    if (*len < 2) {
        *len = 0;
        return KIV_EINVAL;
    }
    kiv_size_t limit = *len - 1;
    if (reader->max_line != 0 && reader->max_line < limit) {
        limit = reader->max_line;
    }
    const char *p = nullptr;
    kiv_size_t n = 0;
    const kiv_status_t rv = next_line(reader, limit, &p, &n);
    std::memcpy(buf, p, n);
    buf[n] = '\0';
    *len = n;
    return rv;
}

KIV_DECLARE(kiv_status_t)
kiv_linereader_buffered_take(const char **data, kiv_size_t *len, kiv_linereader_t *reader) {
    *data = reader->buf + reader->start;
    *len = reader->end - reader->start;
    reader->start = reader->end = reader->scanned = 0;
    return KIV_SUCCESS;
}

}  // extern "C"
