/* A static-file HTTP/1.1 server built only on kiv: GET and HEAD of the files
 * under one folder, directory listings, keep-alive connections watched by a
 * pollset while idle and served by a few worker threads, an access log.
 *
 *   fileserver [-p PORT] [-a ADDRESS] [-t THREADS] [-l LOGFILE]
 *              [-i IDLE_SECONDS] ROOT
 *
 * The main thread owns the pollset: it accepts connections, hands each one
 * that has a request waiting to a worker, takes it back when the worker is
 * done and closes connections that stay idle too long. A worker reads the
 * request, answers it and, on a kept-alive connection, gives the connection
 * back to the main thread and wakes its poll. Every connection has its own
 * pool (the socket lives in it) and every request a child of that pool (the
 * file, the path, the listing), so ending either frees all that belongs to
 * it at once. See fileserver.md. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "kiv.h"

#define REQUEST_MAX 8192     /* request line and headers together */
#define HEADERS_MAX 100      /* header lines of one request */
#define CONNECTIONS_MAX 1000 /* connections at once; fits the select provider too */
#define THREADS_MAX 64
#define ACCEPTS_PER_ROUND 64
#define OFF_FMT "I64d" /* the formatter's 64-bit conversion */

typedef struct server_t server_t;

typedef struct conn_t {
    kiv_pool_t *pool; /* the connection's pool: the socket and this record */
    kiv_socket_t *sock;
    server_t *srv;
    struct conn_t *prev, *next; /* in the idle list or a hand-over queue */
    kiv_time_t idle_since;
    char peer[KIV_INET6_ADDRSTRLEN];
    kiv_size_t len; /* bytes of buf received and not yet consumed */
    char buf[REQUEST_MAX];
} conn_t;

typedef struct conn_list_t {
    conn_t *head, *tail;
} conn_list_t;

struct server_t {
    kiv_pool_t *pool;
    const char *root; /* absolute, '/' separators, no trailing '/' unless a drive root */
    kiv_socket_t *listener;
    kiv_pollset_t *pollset;
    kiv_file_t *log; /* shared by every thread: opened for several threads, it has its own lock */
    kiv_interval_time_t idle_timeout;
    int nthreads;

    kiv_thread_mutex_t *lock; /* guards the two queues, stopping and live */
    kiv_thread_cond_t *work;  /* signalled when ready gets a connection */
    conn_list_t ready;        /* main thread -> workers: a request is waiting */
    conn_list_t returned;     /* workers -> main thread: idle again */
    int live;                 /* connections that exist */

    conn_list_t idle; /* only the main thread: in the pollset, oldest first */
};

static volatile LONG stopping; /* set once by the console handler */
static kiv_pollset_t *volatile stop_pollset;
static HANDLE stopped_event; /* set when the server has shut down */

/* ------------------------------------------------------------------------
 * Small helpers.
 */

static void list_push(conn_list_t *l, conn_t *c) {
    c->next = NULL;
    c->prev = l->tail;
    if (l->tail)
        l->tail->next = c;
    else
        l->head = c;
    l->tail = c;
}

static void list_unlink(conn_list_t *l, conn_t *c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        l->head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    else
        l->tail = c->prev;
    c->prev = c->next = NULL;
}

static conn_t *list_pop(conn_list_t *l) {
    conn_t *c = l->head;
    if (c)
        list_unlink(l, c);
    return c;
}

static const char *status_text(kiv_status_t rv, kiv_pool_t *pool) {
    char buf[256];
    return kiv_pstrdup(pool, kiv_strerror(rv, buf, sizeof buf));
}

static int is_tchar(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           (ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != NULL);
}

/* ASCII case-insensitive equality: header names and file extensions. */
static int same_text(const char *a, const char *b) {
    for (; *a && *b; a++, b++) {
        char x = (*a >= 'A' && *a <= 'Z') ? (char)(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? (char)(*b + 32) : *b;
        if (x != y)
            return 0;
    }
    return *a == *b;
}

/* 1 when the comma-separated list value holds token (any case). */
static int has_token(const char *value, const char *token) {
    size_t n = strlen(token);
    while (*value) {
        const char *end;
        while (*value == ' ' || *value == '\t' || *value == ',')
            value++;
        end = value + strcspn(value, ",");
        while (end > value && (end[-1] == ' ' || end[-1] == '\t'))
            end--;
        if ((size_t)(end - value) == n) {
            size_t i;
            for (i = 0; i < n; i++)
                if ((value[i] | 0x20) != (token[i] | 0x20))
                    break;
            if (i == n)
                return 1;
        }
        value += strcspn(value, ",");
    }
    return 0;
}

static int header_is(const char *name, const char *want) {
    return same_text(name, want);
}

/* Sends all of buf; a short send is retried, the socket's timeout bounds
 * each wait. */
static kiv_status_t send_all(kiv_socket_t *sock, const char *buf, kiv_size_t len) {
    while (len > 0) {
        kiv_size_t n = len;
        kiv_status_t rv = kiv_socket_send(sock, buf, &n);
        if (rv != KIV_SUCCESS)
            return rv;
        buf += n;
        len -= n;
    }
    return KIV_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Dates. Last-Modified is written by kiv_rfc822_date; If-Modified-Since is
 * read back in the same fixed form, and anything else is ignored (the
 * request is then answered in full, which is always correct).
 */

static int parse_http_date(kiv_time_t *t, const char *s) {
    kiv_time_exp_t xt;
    int day, year, hour, min, sec, mon;
    char month[4];

    if (strlen(s) != 29 || s[3] != ',' || strcmp(s + 25, " GMT") != 0)
        return 0;
    if (sscanf(s + 5, "%2d %3s %4d %2d:%2d:%2d", &day, month, &year, &hour, &min, &sec) != 6)
        return 0;
    for (mon = 0; mon < 12; mon++)
        if (strcmp(month, kiv_month_snames[mon]) == 0)
            break;
    if (mon == 12)
        return 0;
    memset(&xt, 0, sizeof xt);
    xt.tm_mday = day;
    xt.tm_mon = mon;
    xt.tm_year = year - 1900;
    xt.tm_hour = hour;
    xt.tm_min = min;
    xt.tm_sec = sec;
    return kiv_time_exp_gmt_get(t, &xt) == KIV_SUCCESS;
}

/* ------------------------------------------------------------------------
 * The request.
 */

typedef struct request_t {
    kiv_pool_t *pool; /* this request's pool, a child of the connection's */
    conn_t *conn;
    const char *line; /* the request line, for the log */
    const char *method;
    char *target;
    int http10;
    int head_only;
    int keep_alive;
    const char *if_modified_since;
    int status;
    kiv_off_t body_bytes; /* for the log: -1 when no body was sent */
} request_t;

static const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 414: return "URI Too Long";
        default: return "Internal Server Error";
    }
}

static const char *content_type(const char *path) {
    static const char *const types[][2] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},
    };
    const char *dot = strrchr(path, '.');
    size_t i;
    if (dot == NULL || strchr(dot, '/') != NULL)
        return "application/octet-stream";
    for (i = 0; i < sizeof types / sizeof types[0]; i++)
        if (same_text(dot + 1, types[i][0]))
            return types[i][1];
    return "application/octet-stream";
}

/* The response head. extra holds further header lines, each ending in CRLF. */
static char *response_head(request_t *r, const char *type, kiv_off_t length, const char *extra) {
    char date[KIV_RFC822_DATE_LEN];
    kiv_rfc822_date(date, kiv_time_now());
    return kiv_psprintf(r->pool,
                        "HTTP/1.1 %d %s\r\nServer: kiv-fileserver\r\nDate: %s\r\n%s%s%s"
                        "Content-Length: %" OFF_FMT "\r\n%s%s\r\n",
                        r->status, reason(r->status), date, type ? "Content-Type: " : "", type ? type : "",
                        type ? "\r\n" : "", length, extra ? extra : "",
                        !r->keep_alive ? "Connection: close\r\n"
                        : r->http10    ? "Connection: keep-alive\r\n"
                                       : "");
}

/* An answer without a file: an error page, a 304, a listing. */
static kiv_status_t send_simple(request_t *r, int status, const char *type, const char *body,
                                const char *extra) {
    kiv_size_t blen = body ? (kiv_size_t)strlen(body) : 0;
    char *head;
    kiv_status_t rv;

    r->status = status;
    if (status >= 400 && body == NULL) {
        body = kiv_psprintf(r->pool, "<!DOCTYPE html>\n<title>%d %s</title>\n<h1>%d %s</h1>\n", status,
                            reason(status), status, reason(status));
        blen = (kiv_size_t)strlen(body);
        type = "text/html; charset=utf-8";
    }
    head = response_head(r, type, blen, extra);
    if (r->head_only || status == 304 || blen == 0) {
        r->body_bytes = -1;
        return send_all(r->conn->sock, head, (kiv_size_t)strlen(head));
    }
    {
        kiv_iovec_t vec[2];
        kiv_size_t sent = 0, total;
        vec[0].base = head;
        vec[0].len = strlen(head);
        vec[1].base = (void *)body;
        vec[1].len = blen;
        total = (kiv_size_t)(vec[0].len + blen);
        rv = kiv_socket_sendv(r->conn->sock, vec, 2, &sent);
        /* A short gather send leaves the rest for plain sends. */
        if (rv == KIV_SUCCESS && sent < total) {
            if (sent < vec[0].len) {
                rv = send_all(r->conn->sock, head + sent, (kiv_size_t)(vec[0].len - sent));
                sent = (kiv_size_t)vec[0].len;
            }
            if (rv == KIV_SUCCESS)
                rv = send_all(r->conn->sock, body + (sent - vec[0].len), total - sent);
        }
    }
    r->body_bytes = blen;
    return rv;
}

static kiv_status_t send_error(request_t *r, int status) {
    /* After a request we could not read we cannot find where the next one
     * starts: close the connection. */
    if (status == 400 || status == 414)
        r->keep_alive = 0;
    return send_simple(r, status, NULL, NULL, status == 405 ? "Allow: GET, HEAD\r\n" : NULL);
}

/* ------------------------------------------------------------------------
 * Mapping the URL path to a file under the root.
 */

/* Windows drops trailing dots and spaces from a name, so "a.txt." and
 * "a.txt " would open a.txt under another spelling; such names are refused
 * rather than quietly mapped. */
static int has_trailing_dot_or_space(const char *path) {
    const char *seg = path;
    for (;;) {
        const char *end = seg + strcspn(seg, "/\\");
        size_t n = (size_t)(end - seg);
        if (n > 0 && (seg[n - 1] == '.' || seg[n - 1] == ' ') && !(n == 1 && seg[0] == '.') &&
            !(n == 2 && seg[0] == '.' && seg[1] == '.'))
            return 1;
        if (*end == '\0')
            return 0;
        seg = end + 1;
    }
}

/* The file-system path for the request's target, or an HTTP status. */
static int map_path(request_t *r, char **path, const char **relpath) {
    const char *decoded;
    kiv_status_t rv;
    char *query = strchr(r->target, '?');

    if (query)
        *query = '\0';
    decoded = kiv_punescape_url(r->pool, r->target, NULL, NULL, 0);
    if (decoded == NULL) /* a bad escape, or an escaped NUL */
        return 400;
    /* The target starts with '/'; what follows is relative to the root. A
     * second '/' or a drive makes it rooted, which containment refuses. */
    decoded++;
    if (has_trailing_dot_or_space(decoded))
        return 403;
    rv = kiv_filepath_merge(path, r->conn->srv->root, decoded,
                            KIV_FILEPATH_NOTABOVEROOT | KIV_FILEPATH_SECUREROOTTEST, r->pool);
    if (rv == KIV_ENAMETOOLONG)
        return 414;
    if (rv == KIV_EINVAL) /* not UTF-8 */
        return 400;
    if (rv != KIV_SUCCESS)
        return 403; /* above the root, a device, a stream, a wildcard, a bad root */
    {
        /* The path below the root without separators at either end, for
         * the links of a listing. */
        const char *rel = *path + strlen(r->conn->srv->root);
        size_t n;
        while (*rel == '/')
            rel++;
        n = strlen(rel);
        while (n > 0 && rel[n - 1] == '/')
            n--;
        *relpath = kiv_pstrndup(r->pool, rel, (kiv_size_t)n);
    }
    return 200;
}

/* ------------------------------------------------------------------------
 * Directory listings.
 */

typedef struct entry_t {
    const char *name;
    int is_dir;
    kiv_off_t size;
    kiv_time_t mtime;
} entry_t;

static int entry_order(const void *a, const void *b) {
    const entry_t *x = (const entry_t *)a, *y = (const entry_t *)b;
    int c = kiv_strnatcasecmp(x->name, y->name);
    return c != 0 ? c : kiv_strnatcmp(x->name, y->name);
}

static int send_listing(request_t *r, const char *path, const char *relpath) {
    kiv_dir_t *dir;
    kiv_finfo_t fi;
    kiv_array_header_t *entries;
    kiv_status_t rv;
    const char *prefix, *title;
    char *page;
    size_t size, used;
    int i;

    rv = kiv_dir_open(&dir, path, r->pool);
    if (rv != KIV_SUCCESS)
        return KIV_STATUS_IS_ENOENT(rv) ? 404 : 403;
    entries = kiv_array_make(r->pool, 64, sizeof(entry_t));
    while (kiv_dir_read(&fi, KIV_FINFO_TYPE | KIV_FINFO_SIZE | KIV_FINFO_MTIME | KIV_FINFO_NAME, dir) ==
           KIV_SUCCESS) {
        entry_t *e;
        if (strcmp(fi.name, ".") == 0 || strcmp(fi.name, "..") == 0)
            continue;
        e = (entry_t *)kiv_array_push(entries);
        e->name = kiv_pstrdup(r->pool, fi.name);
        e->is_dir = fi.filetype == KIV_DIR;
        e->size = fi.size;
        e->mtime = fi.mtime;
    }
    kiv_dir_close(dir);
    qsort(entries->elts, (size_t)entries->nelts, sizeof(entry_t), entry_order);

    /* Links are absolute paths, each segment percent-escaped and then
     * entity-escaped for the attribute; shown names are entity-escaped. */
    prefix = kiv_pescape_entity(r->pool, kiv_pescape_path(r->pool, relpath, 1), 0);
    title = kiv_pescape_entity(r->pool, relpath, 0);
    size = 512 + strlen(title) * 2;
    for (i = 0; i < entries->nelts; i++)
        size += 160 + strlen(prefix) + strlen(((entry_t *)entries->elts)[i].name) * 9;
    page = (char *)kiv_palloc(r->pool, (kiv_size_t)size);
    used = (size_t)kiv_snprintf(page, (kiv_size_t)size,
                                "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<title>Index of /%s</title>\n"
                                "<h1>Index of /%s</h1>\n<ul>\n",
                                title, title);
    if (*relpath)
        used += (size_t)kiv_snprintf(page + used, (kiv_size_t)(size - used),
                                     "<li><a href=\"/%s/..\">..</a>\n", prefix);
    for (i = 0; i < entries->nelts; i++) {
        const entry_t *e = &((entry_t *)entries->elts)[i];
        const char *href = kiv_pescape_entity(r->pool, kiv_pescape_path_segment(r->pool, e->name), 0);
        const char *shown = kiv_pescape_entity(r->pool, e->name, 0);
        char date[KIV_RFC822_DATE_LEN];
        kiv_rfc822_date(date, e->mtime);
        used += (size_t)kiv_snprintf(page + used, (kiv_size_t)(size - used),
                                     "<li><a href=\"/%s%s%s%s\">%s%s</a> %s %" OFF_FMT "\n", prefix,
                                     *prefix ? "/" : "", href, e->is_dir ? "/" : "", shown,
                                     e->is_dir ? "/" : "", date, e->is_dir ? (kiv_off_t)0 : e->size);
    }
    kiv_snprintf(page + used, (kiv_size_t)(size - used), "</ul>\n");
    return send_simple(r, 200, "text/html; charset=utf-8", page, NULL) == KIV_SUCCESS ? 200 : -1;
}

/* ------------------------------------------------------------------------
 * Files.
 */

/* Answers with the file at path, or returns the status to send instead. -1
 * means the connection broke while sending, -2 that the client is gone. */
static int send_file(request_t *r, const char *path, const char *relpath) {
    kiv_file_t *file;
    kiv_finfo_t fi;
    kiv_status_t rv;
    char lastmod[KIV_RFC822_DATE_LEN];
    char *extra, *head;
    kiv_hdtr_t hdtr;
    kiv_iovec_t hvec;
    kiv_off_t offset = 0;
    kiv_size_t len;
    kiv_time_t since;

    rv = kiv_file_open(&file, path, KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED, KIV_FPROT_OS_DEFAULT,
                       r->pool);
    if (rv != KIV_SUCCESS) {
        /* A directory cannot be opened as a file: look at what it is. */
        memset(&fi, 0, sizeof fi);
        if (kiv_stat(&fi, path, KIV_FINFO_TYPE | KIV_FINFO_LINK, r->pool) != KIV_SUCCESS &&
            !(fi.valid & KIV_FINFO_TYPE))
            return 404;
        if (fi.filetype == KIV_DIR)
            return send_listing(r, path, relpath);
        return KIV_STATUS_IS_ENOENT(rv) ? 404 : 403;
    }
    /* The facts come from the open handle, so they belong to the file that
     * is sent. Only a plain file is served: a name that reaches a device
     * or a pipe is refused even if it got this far. */
    rv = kiv_file_info_get(&fi, KIV_FINFO_TYPE | KIV_FINFO_SIZE | KIV_FINFO_MTIME, file);
    if ((rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) || fi.filetype != KIV_REG) {
        kiv_file_close(file);
        return fi.filetype == KIV_DIR ? send_listing(r, path, relpath) : 403;
    }
    if (path[strlen(path) - 1] == '/') /* "a.txt/" names no file */
        return 404;
    kiv_rfc822_date(lastmod, fi.mtime);
    if (r->if_modified_since && parse_http_date(&since, r->if_modified_since) &&
        fi.mtime / KIV_USEC_PER_SEC <= since / KIV_USEC_PER_SEC) {
        extra = kiv_psprintf(r->pool, "Last-Modified: %s\r\n", lastmod);
        return send_simple(r, 304, NULL, NULL, extra) == KIV_SUCCESS ? 304 : -1;
    }
    r->status = 200;
    extra = kiv_psprintf(r->pool, "Last-Modified: %s\r\n", lastmod);
    head = response_head(r, content_type(path), fi.size, extra);
    if (r->head_only) {
        r->body_bytes = -1;
        return send_all(r->conn->sock, head, (kiv_size_t)strlen(head)) == KIV_SUCCESS ? 200 : -1;
    }
    /* The head rides with the first segment of the file; TransmitFile moves
     * the file without copying it through the process. */
    hvec.base = head;
    hvec.len = strlen(head);
    hdtr.headers = &hvec;
    hdtr.header_count = 1;
    hdtr.trailers = NULL;
    hdtr.trailer_count = 0;
    /* A client that has closed its side after asking (a load generator
     * that stops) will never read the answer. Under Wine a TransmitFile to
     * such a peer may not complete until the socket's timeout runs out,
     * which would hold a worker that long: skip the transfer. */
    {
        int gone = 0;
        if (kiv_socket_atreadeof(r->conn->sock, &gone) == KIV_SUCCESS && gone) {
            kiv_file_close(file);
            return -2;
        }
    }
    len = (kiv_size_t)fi.size;
    rv = kiv_socket_sendfile(r->conn->sock, file, &hdtr, &offset, &len, 0);
    kiv_file_close(file);
    r->body_bytes = len > hvec.len ? (kiv_off_t)(len - hvec.len) : 0;
    if (rv != KIV_SUCCESS || len != hvec.len + (kiv_size_t)fi.size)
        return -1;
    return 200;
}

/* ------------------------------------------------------------------------
 * Parsing. buf holds the head of one request, line ends turned into NULs.
 */

/* Splits "METHOD SP TARGET SP HTTP/1.x" and the headers. Returns 0 when the
 * request can be served, else the status of the answer. */
static int parse_request(request_t *r, char *head, size_t headlen) {
    char *line = head, *end = head + headlen, *next, *sp1, *sp2, *p;
    int headers = 0;

    /* Line ends: CRLF, or a bare LF; a CR anywhere else or a NUL is not
     * part of a well-formed head. */
    for (p = head; p < end; p++) {
        if (*p == '\0')
            return 400;
        if (*p == '\r') {
            if (p + 1 >= end || p[1] != '\n')
                return 400;
            *p = '\0';
        } else if (*p == '\n') {
            *p = '\0';
        }
    }
    /* Empty lines before the request line are allowed. */
    while (line < end && *line == '\0')
        line++;
    r->line = line;
    next = line + strlen(line) + 1;
    sp1 = strchr(line, ' ');
    sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;
    if (sp1 == NULL || sp2 == NULL || strchr(sp2 + 1, ' ') != NULL || sp1 == line)
        return 400;
    r->line = kiv_pstrdup(r->pool, line);
    *sp1 = *sp2 = '\0';
    r->method = line;
    r->target = sp1 + 1;
    for (p = line; *p; p++)
        if (!is_tchar((unsigned char)*p))
            return 400;
    if (strcmp(sp2 + 1, "HTTP/1.1") == 0)
        r->http10 = 0;
    else if (strcmp(sp2 + 1, "HTTP/1.0") == 0)
        r->http10 = 1;
    else
        return 400;
    r->keep_alive = !r->http10;
    if (r->target[0] != '/')
        return 400;
    for (p = r->target; *p; p++)
        if ((unsigned char)*p <= 0x20 || (unsigned char)*p >= 0x7f)
            return 400;

    /* Headers. */
    for (line = next; line < end; line = next) {
        char *colon, *value, *vend;
        next = line + strlen(line) + 1; /* before the line is cut up */
        if (*line == '\0')
            continue;
        if (++headers > HEADERS_MAX || *line == ' ' || *line == '\t') /* a flood, or obsolete folding */
            return 400;
        colon = strchr(line, ':');
        if (colon == NULL || colon == line)
            return 400;
        for (p = line; p < colon; p++)
            if (!is_tchar((unsigned char)*p))
                return 400;
        *colon = '\0';
        value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        vend = value + strlen(value);
        while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t'))
            *--vend = '\0';
        if (header_is(line, "Connection")) {
            if (has_token(value, "close"))
                r->keep_alive = 0;
            else if (has_token(value, "keep-alive"))
                r->keep_alive = 1;
        } else if (header_is(line, "If-Modified-Since")) {
            r->if_modified_since = value;
        } else if (header_is(line, "Content-Length") || header_is(line, "Transfer-Encoding")) {
            /* A body on a GET or HEAD means nothing to us, and we do not
             * read it: close after answering so that it is never taken for
             * the next request. */
            if (strcmp(value, "0") != 0)
                r->keep_alive = 0;
        }
    }
    if (strcmp(r->method, "GET") == 0)
        return 0;
    if (strcmp(r->method, "HEAD") == 0) {
        r->head_only = 1;
        return 0;
    }
    return 405;
}

static void log_request(request_t *r) {
    kiv_time_exp_t xt;
    char when[32], bytes[24];
    const char *line, *entry;
    kiv_size_t n;

    if (r->conn->srv->log == NULL)
        return;
    kiv_time_exp_gmt(&xt, kiv_time_now());
    kiv_snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0000", xt.tm_mday,
                 kiv_month_snames[xt.tm_mon], xt.tm_year + 1900, xt.tm_hour, xt.tm_min, xt.tm_sec);
    if (r->body_bytes >= 0)
        kiv_snprintf(bytes, sizeof bytes, "%" OFF_FMT, r->body_bytes);
    else
        strcpy(bytes, "-");
    /* Whatever the client sent stays one line with balanced quotes. */
    line = r->line ? kiv_pescape_echo(r->pool, r->line, 1) : "-";
    entry =
        kiv_psprintf(r->pool, "%s - - [%s] \"%.1000s\" %d %s\n", r->conn->peer, when, line, r->status, bytes);
    n = (kiv_size_t)strlen(entry);
    /* One write per line: the buffered file's lock keeps lines whole. */
    kiv_file_write(r->conn->srv->log, entry, &n);
}

/* ------------------------------------------------------------------------
 * One connection in a worker.
 */

enum { HEAD_OK, HEAD_CLOSED, HEAD_TOO_LONG_LINE, HEAD_TOO_LONG, HEAD_TRUNCATED };

/* Reads until the buffer holds a whole request head; *headlen is its length
 * with the empty line. */
static int read_head(conn_t *c, size_t *headlen) {
    size_t scanned = 0;
    for (;;) {
        kiv_size_t n;
        kiv_status_t rv;
        size_t i, lead = 0;
        /* Empty lines before a request are dropped, not taken as its end. */
        while (lead < c->len && (c->buf[lead] == '\r' || c->buf[lead] == '\n'))
            lead++;
        if (lead > 0) {
            memmove(c->buf, c->buf + lead, c->len - lead);
            c->len -= lead;
            scanned = 0;
        }
        /* A head ends with an empty line: LF LF, CR LF CR LF, or a mix. */
        for (i = scanned; i < c->len; i++) {
            if (c->buf[i] != '\n')
                continue;
            if ((i >= 1 && c->buf[i - 1] == '\n') ||
                (i >= 2 && c->buf[i - 1] == '\r' && c->buf[i - 2] == '\n')) {
                *headlen = i + 1;
                return HEAD_OK;
            }
        }
        scanned = c->len;
        if (c->len == sizeof c->buf)
            return memchr(c->buf, '\n', c->len) ? HEAD_TOO_LONG : HEAD_TOO_LONG_LINE;
        n = (kiv_size_t)(sizeof c->buf - c->len);
        rv = kiv_socket_recv(c->sock, c->buf + c->len, &n);
        if (rv != KIV_SUCCESS)
            return (rv == KIV_EOF && c->len > 0) ? HEAD_TRUNCATED : HEAD_CLOSED;
        c->len += n;
    }
}

/* After refusing a request that was not read to its end, stop sending and
 * read what the client still sends, for a short while, before closing:
 * closing with unread data makes the system reset the connection, and the
 * reset can destroy the answer before the client has read it. */
static void drain_and_close(conn_t *c) {
    char sink[4096];
    kiv_size_t total = 0;
    kiv_socket_shutdown(c->sock, KIV_SHUTDOWN_WRITE);
    kiv_socket_timeout_set(c->sock, 500000);
    while (total < 256 * 1024) {
        kiv_size_t n = sizeof sink;
        if (kiv_socket_recv(c->sock, sink, &n) != KIV_SUCCESS)
            break;
        total += n;
    }
}

/* Serves requests on c while they come without a pause. Returns 1 when the
 * connection is to be kept (and waited on for the next request), 0 when it
 * is to be closed. */
static int serve_connection(conn_t *c) {
    for (;;) {
        size_t headlen = 0;
        request_t r;
        int got = read_head(c, &headlen), st, keep;

        if (got == HEAD_CLOSED)
            return 0;
        memset(&r, 0, sizeof r);
        r.conn = c;
        r.body_bytes = -1;
        if (kiv_pool_create(&r.pool, c->pool) != KIV_SUCCESS)
            return 0;
        if (got != HEAD_OK) {
            /* The request line is the start of the buffer, up to 200 bytes. */
            char *first = kiv_pstrndup(r.pool, c->buf, c->len < 200 ? c->len : 200);
            first[strcspn(first, "\r\n")] = '\0';
            r.line = first;
            st = got == HEAD_TOO_LONG_LINE ? 414 : 400;
            send_error(&r, st);
            log_request(&r);
            kiv_pool_destroy(r.pool);
            if (got != HEAD_TRUNCATED)
                drain_and_close(c);
            return 0;
        }
        {
            char *head = kiv_pstrndup(r.pool, c->buf, headlen);
            st = parse_request(&r, head, headlen);
        }
        memmove(c->buf, c->buf + headlen, c->len - headlen);
        c->len -= headlen;
        if (st == 0) {
            char *path;
            const char *relpath;
            st = map_path(&r, &path, &relpath);
            if (st == 200)
                st = send_file(&r, path, relpath);
        }
        if (st == -2) { /* the client went away: nobody to answer or log for */
            kiv_pool_destroy(r.pool);
            return 0;
        }
        if (st > 0 && st != 200 && st != 304)
            st = send_error(&r, st) == KIV_SUCCESS ? st : -1;
        if (st > 0 && r.status == 0)
            r.status = st;
        if (st < 0)
            r.keep_alive = 0;
        log_request(&r);
        keep = r.keep_alive && !stopping;
        kiv_pool_destroy(r.pool);
        if (st == 400 || st == 414)
            drain_and_close(c);
        if (!keep)
            return 0;
        if (c->len == 0)
            return 1;
        /* A pipelined request is already here: go on with it. */
    }
}

static void close_connection(server_t *srv, conn_t *c) {
    kiv_pool_destroy(c->pool); /* closes the socket */
    kiv_thread_mutex_lock(srv->lock);
    srv->live--;
    kiv_thread_mutex_unlock(srv->lock);
}

static void *worker(kiv_thread_t *thread, void *data) {
    server_t *srv = (server_t *)data;
    (void)thread;
    for (;;) {
        conn_t *c;
        kiv_thread_mutex_lock(srv->lock);
        while (srv->ready.head == NULL && !stopping)
            kiv_thread_cond_wait(srv->work, srv->lock);
        c = stopping ? NULL : list_pop(&srv->ready);
        kiv_thread_mutex_unlock(srv->lock);
        if (c == NULL) /* stopping: the main thread closes what is queued */
            break;
        if (serve_connection(c) && !stopping) {
            kiv_thread_mutex_lock(srv->lock);
            list_push(&srv->returned, c);
            kiv_thread_mutex_unlock(srv->lock);
            kiv_pollset_wakeup(srv->pollset);
        } else {
            close_connection(srv, c);
        }
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * The main thread: the pollset, accepting, idle connections.
 */

static void watch(server_t *srv, conn_t *c) {
    kiv_pollfd_t pfd;
    memset(&pfd, 0, sizeof pfd);
    pfd.pool = c->pool;
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.requested = KIV_POLLIN;
    pfd.desc.s = c->sock;
    pfd.user_data = c;
    if (kiv_pollset_add(srv->pollset, &pfd) != KIV_SUCCESS) {
        close_connection(srv, c);
        return;
    }
    c->idle_since = kiv_time_now();
    list_push(&srv->idle, c);
}

static void unwatch(server_t *srv, conn_t *c) {
    kiv_pollfd_t pfd;
    memset(&pfd, 0, sizeof pfd);
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.desc.s = c->sock;
    kiv_pollset_remove(srv->pollset, &pfd);
    list_unlink(&srv->idle, c);
}

static void accept_connections(server_t *srv) {
    int i;
    for (i = 0; i < ACCEPTS_PER_ROUND; i++) {
        kiv_pool_t *pool;
        kiv_socket_t *sock;
        kiv_sockaddr_t *peer;
        conn_t *c;
        int live;

        if (kiv_pool_create(&pool, srv->pool) != KIV_SUCCESS)
            return;
        if (kiv_socket_accept(&sock, srv->listener, pool) != KIV_SUCCESS) {
            kiv_pool_destroy(pool);
            return; /* nothing more waiting (the listener does not block) */
        }
        kiv_thread_mutex_lock(srv->lock);
        live = srv->live < CONNECTIONS_MAX ? ++srv->live : -1;
        kiv_thread_mutex_unlock(srv->lock);
        if (live < 0) {
            kiv_pool_destroy(pool);
            continue;
        }
        c = (conn_t *)kiv_pcalloc(pool, sizeof *c);
        c->pool = pool;
        c->sock = sock;
        c->srv = srv;
        if (kiv_socket_addr_get(&peer, KIV_REMOTE, sock) != KIV_SUCCESS ||
            kiv_sockaddr_ip_getbuf(c->peer, sizeof c->peer, peer) != KIV_SUCCESS)
            strcpy(c->peer, "-");
        /* Workers block on the socket, but never longer than the idle
         * timeout: a client that stops halfway through a request is
         * dropped. Small answers go out at once. */
        kiv_socket_timeout_set(sock, srv->idle_timeout);
        kiv_socket_opt_set(sock, KIV_TCP_NODELAY, 1);
        watch(srv, c);
    }
}

static void hand_over(server_t *srv, conn_t *c) {
    unwatch(srv, c);
    kiv_thread_mutex_lock(srv->lock);
    list_push(&srv->ready, c);
    kiv_thread_cond_signal(srv->work);
    kiv_thread_mutex_unlock(srv->lock);
}

static void run(server_t *srv) {
    kiv_time_t last_flush = kiv_time_now();
    while (!stopping) {
        const kiv_pollfd_t *ready;
        kiv_int32_t num = 0, i;
        kiv_time_t now;
        conn_t *c;
        kiv_status_t rv = kiv_pollset_poll(srv->pollset, 250000, &num, &ready);

        if (rv == KIV_SUCCESS) {
            for (i = 0; i < num; i++) {
                if (ready[i].desc.s == srv->listener) {
                    accept_connections(srv);
                } else {
                    c = (conn_t *)ready[i].user_data;
                    /* Data, or a hang-up the worker sees as the end of
                     * input: either way a worker reads. */
                    hand_over(srv, c);
                }
            }
        }
        /* Connections the workers are done with are watched again. */
        for (;;) {
            kiv_thread_mutex_lock(srv->lock);
            c = list_pop(&srv->returned);
            kiv_thread_mutex_unlock(srv->lock);
            if (c == NULL)
                break;
            watch(srv, c);
        }
        now = kiv_time_now();
        while ((c = srv->idle.head) != NULL && now - c->idle_since >= srv->idle_timeout) {
            unwatch(srv, c);
            close_connection(srv, c);
        }
        if (srv->log && now - last_flush >= KIV_USEC_PER_SEC) {
            kiv_file_flush(srv->log);
            last_flush = now;
        }
    }
}

static BOOL WINAPI on_console_event(DWORD event) {
    kiv_pollset_t *ps = stop_pollset;
    InterlockedExchange(&stopping, 1);
    if (ps)
        kiv_pollset_wakeup(ps);
    /* After a close, log-off or shut-down event returns, the system ends the
     * process: wait (a little) until the log is written and all is closed. */
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(stopped_event, 5000);
    return TRUE;
}

/* ------------------------------------------------------------------------
 * Start and stop.
 */

static void usage(void) {
    fprintf(stderr,
            "usage: fileserver [-p PORT] [-a ADDRESS] [-t THREADS] [-l LOGFILE] [-i IDLE_SECONDS] ROOT\n"
            "  -p, --port      TCP port to listen on (default 8080; 0 lets the system choose)\n"
            "  -a, --address   address to listen on (default 127.0.0.1)\n"
            "  -t, --threads   worker threads (default 4)\n"
            "  -l, --log       append an access log to LOGFILE\n"
            "  -i, --idle      seconds a kept-alive connection may stay idle (default 15)\n");
}

static int fail(const char *what, kiv_status_t rv, kiv_pool_t *pool) {
    fprintf(stderr, "fileserver: %s: %s\n", what, status_text(rv, pool));
    return 1;
}

static int start_and_serve(server_t *srv, const char *address, kiv_port_t port, const char *logname) {
    kiv_pool_t *pool = srv->pool;
    kiv_sockaddr_t *sa, *local;
    kiv_thread_t *threads[THREADS_MAX];
    kiv_pollfd_t pfd;
    kiv_status_t rv;
    char ip[KIV_INET6_ADDRSTRLEN];
    int i;

    if ((rv = kiv_sockaddr_info_get(&sa, address, KIV_UNSPEC, port, 0, pool)) != KIV_SUCCESS)
        return fail(address, rv, pool);
    if ((rv = kiv_socket_create(&srv->listener, sa->family, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool)) !=
        KIV_SUCCESS)
        return fail("socket", rv, pool);
    if ((rv = kiv_socket_bind(srv->listener, sa)) != KIV_SUCCESS)
        return fail("bind", rv, pool);
    if ((rv = kiv_socket_listen(srv->listener, 256)) != KIV_SUCCESS)
        return fail("listen", rv, pool);
    /* The main thread accepts only when the pollset says a connection is
     * waiting, and must never block in accept if another took it. */
    kiv_socket_opt_set(srv->listener, KIV_SO_NONBLOCK, 1);
    if ((rv = kiv_socket_addr_get(&local, KIV_LOCAL, srv->listener)) != KIV_SUCCESS)
        return fail("local address", rv, pool);
    kiv_sockaddr_ip_getbuf(ip, sizeof ip, local);

    if (logname) {
        rv = kiv_file_open(
            &srv->log, logname,
            KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_APPEND | KIV_FOPEN_BUFFERED | KIV_FOPEN_XTHREAD,
            KIV_FPROT_OS_DEFAULT, pool);
        if (rv != KIV_SUCCESS)
            return fail(logname, rv, pool);
    }
    if ((rv = kiv_pollset_create(&srv->pollset, CONNECTIONS_MAX + 1, pool, KIV_POLLSET_WAKEABLE)) !=
        KIV_SUCCESS)
        return fail("pollset", rv, pool);
    memset(&pfd, 0, sizeof pfd);
    pfd.pool = pool;
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.requested = KIV_POLLIN;
    pfd.desc.s = srv->listener;
    if ((rv = kiv_pollset_add(srv->pollset, &pfd)) != KIV_SUCCESS)
        return fail("pollset", rv, pool);
    if ((rv = kiv_thread_mutex_create(&srv->lock, KIV_THREAD_MUTEX_DEFAULT, pool)) != KIV_SUCCESS ||
        (rv = kiv_thread_cond_create(&srv->work, pool)) != KIV_SUCCESS)
        return fail("lock", rv, pool);

    stopped_event = CreateEventA(NULL, TRUE, FALSE, NULL);
    stop_pollset = srv->pollset;
    SetConsoleCtrlHandler(on_console_event, TRUE);

    for (i = 0; i < srv->nthreads; i++) {
        if ((rv = kiv_thread_create(&threads[i], NULL, worker, srv, pool)) != KIV_SUCCESS) {
            InterlockedExchange(&stopping, 1);
            srv->nthreads = i;
            fail("thread", rv, pool);
            break;
        }
    }
    if (!stopping) {
        printf("fileserver: listening on http://%s%s%s:%u/ root %s, %d threads, %s\n",
               local->family == KIV_INET6 ? "[" : "", ip, local->family == KIV_INET6 ? "]" : "",
               (unsigned)local->port, srv->root, srv->nthreads, kiv_pollset_method_name(srv->pollset));
        fflush(stdout);
        run(srv);
    }

    /* Shut down: wake every worker; each finishes the request in hand
     * (bounded by the socket timeout) and closes its connection. */
    kiv_thread_mutex_lock(srv->lock);
    kiv_thread_cond_broadcast(srv->work);
    kiv_thread_mutex_unlock(srv->lock);
    for (i = 0; i < srv->nthreads; i++) {
        kiv_status_t ignored;
        kiv_thread_join(&ignored, threads[i]);
    }
    {
        conn_t *c;
        while ((c = srv->idle.head) != NULL) {
            unwatch(srv, c);
            close_connection(srv, c);
        }
        while ((c = list_pop(&srv->ready)) != NULL)
            close_connection(srv, c);
        while ((c = list_pop(&srv->returned)) != NULL)
            close_connection(srv, c);
    }
    if (srv->log)
        kiv_file_close(srv->log); /* writes out the last lines */
    stop_pollset = NULL;
    printf("fileserver: stopped\n");
    fflush(stdout);
    return 0;
}

int main(int argc, const char *const *argv) {
    static const kiv_getopt_option_t options[] = {
        {"port", 'p', 1, "TCP port"},
        {"address", 'a', 1, "listening address"},
        {"threads", 't', 1, "worker threads"},
        {"log", 'l', 1, "access log file"},
        {"idle", 'i', 1, "idle timeout in seconds"},
        {"help", 'h', 0, "this text"},
        {NULL, 0, 0, NULL},
    };
    server_t srv;
    kiv_getopt_t *opt;
    kiv_finfo_t fi;
    const char *address = "127.0.0.1", *logname = NULL, *arg;
    char *root;
    long port = 8080;
    int ch, result;
    kiv_status_t rv;

    if (kiv_app_initialize(&argc, &argv, NULL) != KIV_SUCCESS) {
        fprintf(stderr, "fileserver: the library did not start\n");
        return 1;
    }
    memset(&srv, 0, sizeof srv);
    srv.nthreads = 4;
    srv.idle_timeout = 15 * KIV_USEC_PER_SEC;
    if (kiv_pool_create(&srv.pool, NULL) != KIV_SUCCESS)
        return 1;
    kiv_pool_tag(srv.pool, "fileserver");

    kiv_getopt_init(&opt, srv.pool, argc, argv);
    while ((rv = kiv_getopt_long(opt, options, &ch, &arg)) == KIV_SUCCESS) {
        char *endp;
        long v = arg ? strtol(arg, &endp, 10) : 0;
        int bad = arg && (*arg == '\0' || *endp != '\0');
        switch (ch) {
            case 'p':
                if (bad || v < 0 || v > 65535)
                    goto bad_option;
                port = v;
                break;
            case 'a': address = arg; break;
            case 't':
                if (bad || v < 1 || v > THREADS_MAX)
                    goto bad_option;
                srv.nthreads = (int)v;
                break;
            case 'l': logname = arg; break;
            case 'i':
                if (bad || v < 1 || v > 3600)
                    goto bad_option;
                srv.idle_timeout = (kiv_interval_time_t)v * KIV_USEC_PER_SEC;
                break;
            default: usage(); return ch == 'h' ? 0 : 2;
        }
        continue;
    bad_option:
        fprintf(stderr, "fileserver: bad value for -%c: %s\n", ch, arg);
        return 2;
    }
    if (rv != KIV_EOF || opt->next_index != argc - 1) {
        usage();
        return 2;
    }
    /* The root as an absolute path: every request is merged under it. */
    rv = kiv_filepath_merge(&root, NULL, argv[opt->next_index], KIV_FILEPATH_NOTRELATIVE, srv.pool);
    if (rv != KIV_SUCCESS)
        return fail(argv[opt->next_index], rv, srv.pool);
    if (strlen(root) > 3 && root[strlen(root) - 1] == '/')
        root[strlen(root) - 1] = '\0';
    rv = kiv_stat(&fi, root, KIV_FINFO_TYPE, srv.pool);
    if ((rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) || fi.filetype != KIV_DIR) {
        fprintf(stderr, "fileserver: %s: not a directory\n", root);
        return 1;
    }
    srv.root = root;

    result = start_and_serve(&srv, address, (kiv_port_t)port, logname);
    kiv_pool_destroy(srv.pool);
    if (stopped_event)
        SetEvent(stopped_event);
    kiv_terminate();
    return result;
}
