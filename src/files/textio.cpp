// Line reading and formatted writing on file objects.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/file_internal.h"
#include "kiv_format.h"

namespace {

// gets on a single-threaded buffered object: lines are cut out of the
// buffer with memchr instead of one read call per byte. The results are
// those of the byte-by-byte loop.
kiv_status_t gets_buffered(char *str, int len, kiv_file_t *file) noexcept {
    const kiv_size_t limit = static_cast<kiv_size_t>(len) - 1;
    kiv_size_t i = 0;
    if (file->unget_char != -1) {
        str[i++] = static_cast<char>(file->unget_char);
        file->unget_char = -1;
        if (str[0] == '\n') {
            str[i] = '\0';
            return KIV_SUCCESS;
        }
    }
    if (file->direction == 1) {
        const kiv_status_t rv = kiv::file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            str[i] = '\0';
            return rv;
        }
        file->buffer_pos = 0;
        file->buffer_fill = 0;
        file->direction = 0;
    }
    kiv_status_t rv = KIV_SUCCESS;
    while (i < limit) {
        if (file->buffer_pos >= file->buffer_fill) {
            kiv_size_t n = 0;
            rv = kiv::read_with_timeout(file, file->buffer, file->buffer_size, &n);
            if (n == 0) {
                if (rv == KIV_EOF) {
                    file->eof_hit = 1;
                    if (i > 0) {
                        rv = KIV_SUCCESS;
                    }
                }
                break;
            }
            if (file->overlapped == nullptr || file->is_pipe) {
                file->file_pos += static_cast<kiv_off_t>(n);
            }
            file->buffer_fill = n;
            file->buffer_pos = 0;
        }
        const char *from = file->buffer + file->buffer_pos;
        kiv_size_t take = std::min(limit - i, file->buffer_fill - file->buffer_pos);
        const void *nl = std::memchr(from, '\n', take);
        if (nl != nullptr) {
            take = static_cast<kiv_size_t>(static_cast<const char *>(nl) - from) + 1;
        }
        std::memcpy(str + i, from, take);
        file->buffer_pos += take;
        i += take;
        if (nl != nullptr) {
            break;
        }
    }
    str[i] = '\0';
    return rv;
}

struct PrintfBuffer {
    kiv_vformatter_buff_t vbuff;  // first, so the engine's pointer finds the rest
    kiv_file_t *file;
    char *start;
};

int file_printf_flush(kiv_vformatter_buff_t *buff) {
    auto *data = reinterpret_cast<PrintfBuffer *>(buff);
    const kiv_size_t n = static_cast<kiv_size_t>(buff->cur_pos - data->start);
    if (kiv_file_write_full(data->file, data->start, n, nullptr) != KIV_SUCCESS) {
        return -1;
    }
    buff->cur_pos = data->start;
    return 0;
}

constexpr kiv_size_t kPrintfBufferSize = 8192;

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_gets(char *str, int len, kiv_file_t *file) {
    if (len <= 0) {
        return KIV_SUCCESS;
    }
    if (kiv::file_has_no_handle(file)) {
        str[0] = '\0';
        return KIV_EBADF;
    }
    if (len == 1) {
        str[0] = '\0';
        return KIV_SUCCESS;
    }
    if (file->buffered && !(file->flags & KIV_FOPEN_XTHREAD)) {
        return gets_buffered(str, len, file);
    }
    kiv_status_t rv = KIV_SUCCESS;
    int i = 0;
    while (i < len - 1) {
        kiv_size_t n = 1;
        rv = kiv_file_read(file, str + i, &n);
        if (rv != KIV_SUCCESS && rv != KIV_EOF) {
            break;  // the caller still gets a terminated buffer
        }
        if (n == 0) {
            if (i > 0) {
                rv = KIV_SUCCESS;  // end of file is reported by the next call
            }
            break;
        }
        if (str[i++] == '\n') {
            break;
        }
    }
    str[i] = '\0';
    return rv;
}

KIV_DECLARE_NONSTD(int) kiv_file_printf(kiv_file_t *fptr, const char *format, ...) {
    if (kiv::file_has_no_handle(fptr)) {
        return -1;
    }
    PrintfBuffer data;
    data.start = static_cast<char *>(std::malloc(kPrintfBufferSize));
    if (data.start == nullptr) {
        return -1;
    }
    data.file = fptr;
    data.vbuff.cur_pos = data.start;
    data.vbuff.end_pos = data.start + kPrintfBufferSize;
    va_list ap;
    va_start(ap, format);
    int count = kiv_vformatter(file_printf_flush, &data.vbuff, format, ap);
    va_end(ap);
    // The engine leaves the last characters in the window; a failure to
    // write them is a failure of the whole call.
    if (count >= 0 && file_printf_flush(&data.vbuff) != 0) {
        count = -1;
    }
    std::free(data.start);
    return count;
}

}  // extern "C"
