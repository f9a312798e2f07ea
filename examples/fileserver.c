/* A static-file HTTP/1.1 server built only on kiv: GET and HEAD of the files
 * under one folder, directory listings, keep-alive connections watched by a
 * pollset while they wait, served by worker threads, an access log.
 *
 *   fileserver [-p PORT] [-a ADDRESS] [-t THREADS] [-c CONNECTIONS]
 *              [-l LOGFILE] [-i IDLE_SECONDS] [--head-timeout SECONDS]
 *              [--send-timeout SECONDS] [--min-rate BYTES] [--follow-links] ROOT
 *
 * The main thread owns the pollset: it accepts connections, hands each one
 * that has something to do to a worker, takes it back when the worker has
 * to wait for the client, and closes connections whose time runs out. No
 * thread ever waits long for one client: sockets do not block, a worker
 * waits at most a short slice for a client to take more of an answer and
 * then parks the connection in the pollset, and the rest of a request head
 * that arrives slowly is read by the main thread, so a worker only gets a
 * connection that has a whole request, a fresh one, or an answer to go on
 * with. Each wait has its own limit: a kept-alive connection its idle time,
 * a request head a deadline from its first byte, an answer a send timeout
 * and a minimum rate.
 *
 * Every connection has its own pool (the socket lives in it) and every
 * request a child of that pool (the file, the path, the answer), so ending
 * either frees all that belongs to it at once. See fileserver.md. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "kiv.h"

#define REQUEST_MAX 8192                  /* request line and headers together */
#define HEADERS_MAX 100                   /* header lines of one request */
#define CONNECTIONS_DEFAULT 1000          /* connections at once */
#define CONNECTIONS_LIMIT 16000           /* the most -c accepts: below a process's sockets under Wine */
#define THREADS_DEFAULT 64                /* workers mostly wait for the system: more than processors pays */
#define THREADS_MAX 256                   /* the most -t accepts */
#define ACCEPTS_PER_ROUND 64              /* connections accepted before the others get a turn */
#define SMALL_FILE_MAX (64 * 1024)        /* files up to this size are read and sent with the head */
#define SENDFILE_MAX 0x40000000           /* bytes one sendfile call is asked to move */
#define REQUESTS_PER_TURN 32              /* pipelined requests a worker serves before others get a turn */
#define BYTES_PER_TURN (16 * 1024 * 1024) /* answer bytes a worker sends before others get a turn */
#define LISTEN_BACKLOG 1024
#define OFF_FMT "lld" /* kiv_off_t is a long long */

/* How long a worker waits for one client to take more of an answer before
 * it parks the connection and turns to another. */
#define WAIT_SLICE (50 * 1000)
/* How long a worker that has answered waits for the next request on the
 * same connection while no other connection needs it: a client that
 * reads an answer and asks again at once is then served without a trip
 * through the pollset, which costs the main thread a poll per request. */
#define NEXT_REQUEST_WAIT (10 * 1000)
/* How long a connection that is closing is read from, and how much of it,
 * so that a close never leaves unread data behind (which makes the system
 * reset the connection and can destroy the answer before it is read). */
#define LINGER_TIME (2 * KIV_USEC_PER_SEC)
#define LINGER_BYTES (256 * 1024)

typedef struct server_t server_t;

/* Where a connection stands; while it is parked the main thread watches it
 * in the pollset, while it is ready or served a worker has it. */
typedef enum {
    C_IDLE,   /* parked: waiting for a request (nothing of it received yet) */
    C_HEAD,   /* parked: part of a request head received, the rest awaited */
    C_SEND,   /* parked: an answer under way, waiting until the client takes more */
    C_LINGER, /* parked: answered and shut for sending, read until the client closes */
    C_READY   /* queued for a worker, or in a worker's hands */
} conn_state_e;

typedef struct request_t {
    kiv_pool_t *pool; /* this request's pool, a child of the connection's; null between requests */
    const char *line; /* the request line, for the log */
    const char *method;
    char *target;
    int http10;
    int head_only;
    int keep_alive;
    int close_after; /* the request could not be delimited: close after the answer */
    const char *if_modified_since;
    int status;
    kiv_off_t body_bytes; /* for the log: -1 when no body was sent */
} request_t;

/* The answer under way: a head and a body in memory, or a head and a file. */
typedef struct out_t {
    const char *head;
    kiv_size_t head_len, head_sent;
    const char *body;
    kiv_size_t body_len, body_sent;
    kiv_file_t *file;
    kiv_off_t file_off, file_left;
    kiv_time_t start;         /* when the answer began */
    kiv_time_t last_progress; /* when the client last took some of it */
    kiv_off_t sent;           /* bytes of the answer sent, head included */
    kiv_off_t turn_bytes;     /* sent in the worker's current turn */
} out_t;

typedef struct conn_t {
    kiv_pool_t *pool; /* the connection's pool: the socket and this record */
    kiv_socket_t *sock;
    server_t *srv;
    struct conn_t *prev, *next; /* in one list of the main thread or a hand-over queue */
    conn_state_e state;
    int watched;             /* in the pollset */
    kiv_time_t deadline;     /* when a parked connection's wait ends */
    kiv_time_t idle_since;   /* accepted, or the last answer done */
    kiv_time_t head_started; /* the first byte of the current head (0: none yet) */
    kiv_size_t lingered;     /* bytes read while closing */
    char peer[KIV_INET6_ADDRSTRLEN];
    request_t req;
    out_t out;
    kiv_size_t len; /* bytes of buf received and not yet consumed */
    char buf[REQUEST_MAX];
} conn_t;

typedef struct conn_list_t {
    conn_t *head, *tail;
    int count;
} conn_list_t;

struct server_t {
    kiv_pool_t *pool;
    const char *root; /* absolute, '/' separators, no trailing '/' unless a drive root */
    kiv_socket_t *listener;
    kiv_pollset_t *pollset;
    kiv_file_t *log; /* shared by every thread: opened for several threads, it has its own lock */
    kiv_interval_time_t idle_timeout;
    kiv_interval_time_t head_timeout;
    kiv_interval_time_t send_timeout; /* the longest an answer may wait with no byte taken */
    kiv_off_t min_rate;               /* bytes a second an answer must average after its first send_timeout */
    int follow_links;
    int nthreads;
    int max_conns;
    kiv_pollset_method_e poll_method; /* the pollset's provider (--poll-method) */
    int queue_max;                    /* connections waiting for a worker, at most */

    kiv_thread_mutex_t *lock; /* guards the two queues and live */
    kiv_thread_cond_t *work;  /* signalled when ready gets a connection */
    kiv_thread_cond_t *room;  /* signalled when ready falls below queue_max */
    conn_list_t ready;        /* main thread -> workers */
    conn_list_t returned;     /* workers -> main thread: to be parked */
    int live;                 /* connections that exist */
    int idle_workers;         /* workers waiting for work */

    /* Only the main thread: the parked connections, each list in the order
     * of its deadlines. */
    conn_list_t idle, heads, sends, lingering;
};

static volatile LONG stopping; /* set once by the console handler */
static kiv_pollset_t *volatile stop_pollset;
static HANDLE stopped_event; /* set when the server has shut down */

/* ------------------------------------------------------------------------
 * Lists.
 */

static void list_push(conn_list_t *l, conn_t *c) {
    c->next = NULL;
    c->prev = l->tail;
    if (l->tail)
        l->tail->next = c;
    else
        l->head = c;
    l->tail = c;
    l->count++;
}

/* Inserts c in deadline order; deadlines mostly grow, so the walk from the
 * tail is short. */
static void list_insert_by_deadline(conn_list_t *l, conn_t *c) {
    conn_t *after = l->tail;
    while (after && after->deadline > c->deadline)
        after = after->prev;
    c->prev = after;
    c->next = after ? after->next : l->head;
    if (c->next)
        c->next->prev = c;
    else
        l->tail = c;
    if (after)
        after->next = c;
    else
        l->head = c;
    l->count++;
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
    l->count--;
}

static conn_t *list_pop(conn_list_t *l) {
    conn_t *c = l->head;
    if (c)
        list_unlink(l, c);
    return c;
}

/* ------------------------------------------------------------------------
 * Small helpers.
 */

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

static const char *reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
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

/* ------------------------------------------------------------------------
 * Answers. Making an answer only fills the connection's out record; the
 * worker sends it (see "Sending"). The functions that make one return 0
 * when it is made, or the HTTP status of the error page to answer with
 * instead.
 */

/* The response head. extra holds further header lines, each ending in CRLF. */
static char *response_head(conn_t *c, const char *type, kiv_off_t length, const char *extra) {
    request_t *r = &c->req;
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

/* An answer from memory: an error page, a 304, a listing. */
static int answer_memory(conn_t *c, int status, const char *type, const char *body, const char *extra) {
    request_t *r = &c->req;
    kiv_size_t blen = body ? (kiv_size_t)strlen(body) : 0;

    r->status = status;
    if (status >= 400 && body == NULL) {
        body = kiv_psprintf(r->pool, "<!DOCTYPE html>\n<title>%d %s</title>\n<h1>%d %s</h1>\n", status,
                            reason(status), status, reason(status));
        blen = (kiv_size_t)strlen(body);
        type = "text/html; charset=utf-8";
    }
    c->out.head = response_head(c, type, blen, extra);
    c->out.head_len = (kiv_size_t)strlen(c->out.head);
    if (r->head_only || status == 304 || blen == 0) {
        r->body_bytes = -1;
        return 0;
    }
    c->out.body = body;
    c->out.body_len = blen;
    r->body_bytes = blen;
    return 0;
}

static void answer_error(conn_t *c, int status) {
    /* After a request we could not read we cannot find where the next one
     * starts: close the connection after the answer. */
    if (status == 400 || status == 414 || status == 408) {
        c->req.keep_alive = 0;
        c->req.close_after = 1;
    }
    answer_memory(c, status, NULL, NULL, status == 405 ? "Allow: GET, HEAD\r\n" : NULL);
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

/* 1 when a component of path below the root is a link or a junction, as
 * far as the system marks it so (a reparse point). Links the system passes
 * through as the things they point to cannot be seen here. */
static int crosses_link(conn_t *c, const char *path) {
    char *copy = kiv_pstrdup(c->req.pool, path);
    char *p = copy + strlen(c->srv->root);
    for (;;) {
        kiv_finfo_t fi;
        char keep;
        while (*p == '/')
            p++;
        if (*p == '\0')
            return 0;
        p += strcspn(p, "/");
        keep = *p;
        *p = '\0';
        memset(&fi, 0, sizeof fi);
        if (kiv_stat(&fi, copy, KIV_FINFO_LINK | KIV_FINFO_TYPE, c->req.pool) != KIV_SUCCESS &&
            !(fi.valid & KIV_FINFO_TYPE))
            return 0; /* nothing there: the open tells */
        if (fi.filetype == KIV_LNK)
            return 1;
        *p = keep;
    }
}

/* The file-system path for the request's target. */
static int map_path(conn_t *c, char **path, const char **relpath) {
    request_t *r = &c->req;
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
    rv = kiv_filepath_merge(path, c->srv->root, decoded,
                            KIV_FILEPATH_NOTABOVEROOT | KIV_FILEPATH_SECUREROOTTEST, r->pool);
    if (rv == KIV_ENAMETOOLONG)
        return 414;
    if (rv == KIV_EINVAL) /* not UTF-8 */
        return 400;
    if (rv != KIV_SUCCESS)
        return 403; /* above the root, a device, a stream, a wildcard, a bad root */
    /* Containment works on names: a link below the root may lead out of
     * it. Unless links are allowed, a path through one is refused. */
    if (!c->srv->follow_links && crosses_link(c, *path))
        return 403;
    {
        /* The path below the root without separators at either end, for
         * the links of a listing. */
        const char *rel = *path + strlen(c->srv->root);
        size_t n;
        while (*rel == '/')
            rel++;
        n = strlen(rel);
        while (n > 0 && rel[n - 1] == '/')
            n--;
        *relpath = kiv_pstrndup(r->pool, rel, (kiv_size_t)n);
    }
    return 0;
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

static int answer_listing(conn_t *c, const char *path, const char *relpath) {
    kiv_pool_t *pool = c->req.pool;
    kiv_dir_t *dir;
    kiv_finfo_t fi;
    kiv_array_header_t *entries;
    kiv_status_t rv;
    const char *prefix, *title;
    char *page;
    size_t size, used;
    int i;

    rv = kiv_dir_open(&dir, path, pool);
    if (rv != KIV_SUCCESS)
        return KIV_STATUS_IS_ENOENT(rv) ? 404 : 403;
    entries = kiv_array_make(pool, 64, sizeof(entry_t));
    while (kiv_dir_read(&fi, KIV_FINFO_TYPE | KIV_FINFO_SIZE | KIV_FINFO_MTIME | KIV_FINFO_NAME, dir) ==
           KIV_SUCCESS) {
        entry_t *e;
        if (strcmp(fi.name, ".") == 0 || strcmp(fi.name, "..") == 0)
            continue;
        e = (entry_t *)kiv_array_push(entries);
        e->name = kiv_pstrdup(pool, fi.name);
        e->is_dir = fi.filetype == KIV_DIR;
        e->size = fi.size;
        e->mtime = fi.mtime;
    }
    kiv_dir_close(dir);
    qsort(entries->elts, (size_t)entries->nelts, sizeof(entry_t), entry_order);

    /* Links are absolute paths, each segment percent-escaped and then
     * entity-escaped for the attribute; shown names are entity-escaped. */
    prefix = kiv_pescape_entity(pool, kiv_pescape_path(pool, relpath, 1), 0);
    title = kiv_pescape_entity(pool, relpath, 0);
    size = 512 + strlen(title) * 2;
    for (i = 0; i < entries->nelts; i++)
        size += 160 + strlen(prefix) + strlen(((entry_t *)entries->elts)[i].name) * 9;
    page = (char *)kiv_palloc(pool, (kiv_size_t)size);
    used = (size_t)kiv_snprintf(page, (kiv_size_t)size,
                                "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<title>Index of /%s</title>\n"
                                "<h1>Index of /%s</h1>\n<ul>\n",
                                title, title);
    if (*relpath)
        used += (size_t)kiv_snprintf(page + used, (kiv_size_t)(size - used),
                                     "<li><a href=\"/%s/..\">..</a>\n", prefix);
    for (i = 0; i < entries->nelts; i++) {
        const entry_t *e = &((entry_t *)entries->elts)[i];
        const char *href = kiv_pescape_entity(pool, kiv_pescape_path_segment(pool, e->name), 0);
        const char *shown = kiv_pescape_entity(pool, e->name, 0);
        char date[KIV_RFC822_DATE_LEN];
        kiv_rfc822_date(date, e->mtime);
        used += (size_t)kiv_snprintf(page + used, (kiv_size_t)(size - used),
                                     "<li><a href=\"/%s%s%s%s\">%s%s</a> %s %" OFF_FMT "\n", prefix,
                                     *prefix ? "/" : "", href, e->is_dir ? "/" : "", shown,
                                     e->is_dir ? "/" : "", date, e->is_dir ? (kiv_off_t)0 : e->size);
    }
    kiv_snprintf(page + used, (kiv_size_t)(size - used), "</ul>\n");
    return answer_memory(c, 200, "text/html; charset=utf-8", page, NULL);
}

/* ------------------------------------------------------------------------
 * Files.
 */

/* The answer with the file at path: a small file is read here and goes out
 * with the head in one gather send; a larger one stays open and goes out
 * through sendfile, the head riding in front of it. */
static int answer_file(conn_t *c, const char *path, const char *relpath) {
    request_t *r = &c->req;
    kiv_file_t *file;
    kiv_finfo_t fi;
    kiv_status_t rv;
    char lastmod[KIV_RFC822_DATE_LEN];
    char *extra;
    kiv_time_t since;

    rv = kiv_file_open(&file, path, KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, r->pool);
    if (rv != KIV_SUCCESS) {
        /* A directory cannot be opened as a file: look at what it is. */
        memset(&fi, 0, sizeof fi);
        if (kiv_stat(&fi, path, KIV_FINFO_TYPE | KIV_FINFO_LINK, r->pool) != KIV_SUCCESS &&
            !(fi.valid & KIV_FINFO_TYPE))
            return 404;
        if (fi.filetype == KIV_DIR)
            return answer_listing(c, path, relpath);
        return KIV_STATUS_IS_ENOENT(rv) ? 404 : 403;
    }
    /* The facts come from the open handle, so they belong to the file that
     * is sent. Only a plain file is served: a name that reaches a device
     * or a pipe is refused even if it got this far. */
    rv = kiv_file_info_get(&fi, KIV_FINFO_TYPE | KIV_FINFO_SIZE | KIV_FINFO_MTIME, file);
    if ((rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) || fi.filetype != KIV_REG) {
        kiv_file_close(file);
        return fi.filetype == KIV_DIR ? answer_listing(c, path, relpath) : 403;
    }
    if (path[strlen(path) - 1] == '/') { /* "a.txt/" names no file */
        kiv_file_close(file);
        return 404;
    }
    kiv_rfc822_date(lastmod, fi.mtime);
    extra = kiv_psprintf(r->pool, "Last-Modified: %s\r\n", lastmod);
    if (r->if_modified_since && parse_http_date(&since, r->if_modified_since) &&
        fi.mtime / KIV_USEC_PER_SEC <= since / KIV_USEC_PER_SEC) {
        kiv_file_close(file);
        return answer_memory(c, 304, NULL, NULL, extra);
    }
    r->status = 200;
    c->out.head = response_head(c, content_type(path), fi.size, extra);
    c->out.head_len = (kiv_size_t)strlen(c->out.head);
    if (r->head_only) {
        kiv_file_close(file);
        r->body_bytes = -1;
        return 0;
    }
    r->body_bytes = fi.size;
    if (fi.size <= SMALL_FILE_MAX) {
        char *body = (char *)kiv_palloc(r->pool, (kiv_size_t)fi.size + 1);
        kiv_size_t got = 0;
        rv = fi.size > 0 ? kiv_file_read_full(file, body, (kiv_size_t)fi.size, &got) : KIV_SUCCESS;
        kiv_file_close(file);
        if (rv != KIV_SUCCESS || got != (kiv_size_t)fi.size) /* it changed under us */
            return 500;
        c->out.body = body;
        c->out.body_len = got;
        return 0;
    }
    c->out.file = file;
    c->out.file_off = 0;
    c->out.file_left = fi.size;
    return 0;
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

/* One line of the access log, formatted in pool. */
static void log_line(conn_t *c, const char *request_line, int status, kiv_off_t bytes, kiv_pool_t *pool) {
    kiv_time_exp_t xt;
    char when[32], count[24];
    const char *line, *entry;
    kiv_size_t n;

    if (c->srv->log == NULL)
        return;
    kiv_time_exp_gmt(&xt, kiv_time_now());
    kiv_snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0000", xt.tm_mday,
                 kiv_month_snames[xt.tm_mon], xt.tm_year + 1900, xt.tm_hour, xt.tm_min, xt.tm_sec);
    if (bytes >= 0)
        kiv_snprintf(count, sizeof count, "%" OFF_FMT, bytes);
    else
        strcpy(count, "-");
    /* Whatever the client sent stays one line with balanced quotes. */
    line = request_line ? kiv_pescape_echo(pool, request_line, 1) : "-";
    entry = kiv_psprintf(pool, "%s - - [%s] \"%.1000s\" %d %s\n", c->peer, when, line, status, count);
    n = (kiv_size_t)strlen(entry);
    /* One write per line: the buffered file's lock keeps lines whole. */
    kiv_file_write(c->srv->log, entry, &n);
}

/* The first line of what the buffer holds (at most 200 bytes), for the log
 * of a request that could not be parsed. */
static char *first_line(conn_t *c, kiv_pool_t *pool) {
    char *first = kiv_pstrndup(pool, c->buf, c->len < 200 ? c->len : 200);
    first[strcspn(first, "\r\n")] = '\0';
    return first;
}

/* Logs the request and frees what it held: the file, the path, the answer. */
static void end_request(conn_t *c) {
    request_t *r = &c->req;
    if (r->pool == NULL)
        return;
    if (r->body_bytes >= 0) /* what really went: less when the answer was cut off */
        r->body_bytes =
            c->out.sent > (kiv_off_t)c->out.head_len ? c->out.sent - (kiv_off_t)c->out.head_len : 0;
    log_line(c, r->line, r->status, r->body_bytes, r->pool);
    kiv_pool_destroy(r->pool); /* closes the file */
    memset(r, 0, sizeof *r);
    memset(&c->out, 0, sizeof c->out);
}

/* ------------------------------------------------------------------------
 * Reading a request head. Sockets never block: a read takes what has come.
 */

enum { HEAD_OK, HEAD_NONE, HEAD_PARTIAL, HEAD_CLOSED, HEAD_TOO_LONG_LINE, HEAD_TOO_LONG, HEAD_TRUNCATED };

static int would_block(kiv_status_t rv) {
    return KIV_STATUS_IS_EAGAIN(rv) || KIV_STATUS_IS_TIMEUP(rv);
}

/* Reads until the buffer holds a whole request head or nothing more has
 * come; *headlen is the head's length with the empty line. HEAD_NONE and
 * HEAD_PARTIAL tell that the rest has yet to come (nothing, or part of a
 * head, is in the buffer). */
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
            if (c->len == 0)
                c->head_started = 0; /* no head has begun yet */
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
        if (rv == KIV_SUCCESS) {
            if (c->len == 0 && c->head_started == 0)
                c->head_started = kiv_time_now();
            c->len += n;
            continue;
        }
        if (would_block(rv))
            return c->len > 0 ? HEAD_PARTIAL : HEAD_NONE;
        return (rv == KIV_EOF && c->len > 0) ? HEAD_TRUNCATED : HEAD_CLOSED;
    }
}

/* Takes the request whose head is in the buffer and makes its answer.
 * Returns -1 when no request pool could be had. */
static int start_request(conn_t *c, int got, size_t headlen) {
    request_t *r = &c->req;
    int st;

    memset(r, 0, sizeof *r);
    memset(&c->out, 0, sizeof c->out);
    r->body_bytes = -1;
    if (kiv_pool_create(&r->pool, c->pool) != KIV_SUCCESS) {
        r->pool = NULL;
        return -1;
    }
    c->out.start = c->out.last_progress = kiv_time_now();
    if (got != HEAD_OK) {
        r->line = first_line(c, r->pool);
        answer_error(c, got == HEAD_TOO_LONG_LINE ? 414 : 400);
        c->len = 0; /* nothing after it can be told apart */
        return 0;
    }
    {
        char *head = kiv_pstrndup(r->pool, c->buf, headlen);
        st = parse_request(r, head, headlen);
    }
    memmove(c->buf, c->buf + headlen, c->len - headlen);
    c->len -= headlen;
    if (st == 0) {
        char *path;
        const char *relpath;
        st = map_path(c, &path, &relpath);
        if (st == 0)
            st = answer_file(c, path, relpath);
    }
    if (st != 0)
        answer_error(c, st);
    if (r->close_after)
        c->len = 0;
    return 0;
}

/* ------------------------------------------------------------------------
 * Sending. The answer goes out in steps that never wait; between them a
 * worker waits a short slice for the client to take more, and parks the
 * connection when it does not.
 */

enum { OUT_DONE, OUT_MORE, OUT_WAIT, OUT_PARK, OUT_YIELD, OUT_FAILED };

/* Counts n more bytes of the answer as sent: the head first, then the body
 * or the file. */
static void out_advance(conn_t *c, kiv_size_t n) {
    out_t *o = &c->out;
    kiv_size_t h = o->head_len - o->head_sent;
    if (h > n)
        h = n;
    o->head_sent += h;
    n -= h;
    if (o->file) {
        o->file_off += n;
        o->file_left -= n;
    } else {
        o->body_sent += n;
    }
}

static int out_complete(const out_t *o) {
    return o->head_sent == o->head_len && (o->file ? o->file_left == 0 : o->body_sent == o->body_len);
}

/* One step: one gather send of what is left of head and body, or one
 * sendfile of what is left of head and file. */
static int out_step(conn_t *c) {
    out_t *o = &c->out;
    kiv_iovec_t vec[2];
    kiv_int32_t n = 0;
    kiv_size_t sent = 0;
    kiv_status_t rv;

    if (out_complete(o))
        return OUT_DONE;
    if (o->head_sent < o->head_len) {
        vec[n].base = (void *)(o->head + o->head_sent);
        vec[n].len = o->head_len - o->head_sent;
        n++;
    }
    if (o->file == NULL) {
        if (o->body_sent < o->body_len) {
            vec[n].base = (void *)(o->body + o->body_sent);
            vec[n].len = o->body_len - o->body_sent;
            n++;
        }
        rv = kiv_socket_sendv(c->sock, vec, n, &sent);
    } else {
        kiv_hdtr_t hdtr;
        kiv_off_t off = o->file_off;
        memset(&hdtr, 0, sizeof hdtr);
        hdtr.headers = n > 0 ? vec : NULL;
        hdtr.header_count = n;
        sent = (kiv_size_t)(o->file_left > SENDFILE_MAX ? SENDFILE_MAX : o->file_left);
        rv = kiv_socket_sendfile(c->sock, o->file, &hdtr, &off, &sent, 0);
    }
    if (sent > 0) {
        out_advance(c, sent);
        o->sent += sent;
        o->turn_bytes += sent;
        o->last_progress = kiv_time_now();
    }
    if (out_complete(o))
        return OUT_DONE;
    if (rv == KIV_SUCCESS)
        /* Nothing moved without an error: the file ended before its size. */
        return sent > 0 ? OUT_MORE : OUT_FAILED;
    return would_block(rv) ? OUT_WAIT : OUT_FAILED;
}

/* When the client must have taken more of the answer: the send timeout
 * after it last took some, and no later than a minimum rate allows. The
 * system buffers megabytes of an answer and tells that the socket can take
 * more only once a good part of that has gone, so the send timeout is long
 * enough for a slow but steady client to empty it. */
static kiv_time_t out_deadline(const conn_t *c) {
    const server_t *srv = c->srv;
    const out_t *o = &c->out;
    kiv_time_t d = o->last_progress + srv->send_timeout;
    if (srv->min_rate > 0) {
        kiv_time_t by_rate = o->start + srv->send_timeout + (o->sent / srv->min_rate) * KIV_USEC_PER_SEC +
                             (o->sent % srv->min_rate) * KIV_USEC_PER_SEC / srv->min_rate;
        if (by_rate < d)
            d = by_rate;
    }
    return d;
}

/* 1 when a connection waits for a worker and no worker is free. */
static int others_waiting(server_t *srv) {
    int n;
    kiv_thread_mutex_lock(srv->lock);
    n = srv->ready.count > 0 && srv->idle_workers == 0;
    kiv_thread_mutex_unlock(srv->lock);
    return n;
}

/* Waits up to timeout for the socket to become readable or writable. */
static int wait_socket(conn_t *c, kiv_int16_t events, kiv_interval_time_t timeout) {
    kiv_pollfd_t pfd;
    kiv_int32_t n = 0;
    memset(&pfd, 0, sizeof pfd);
    pfd.pool = c->pool;
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.requested = events;
    pfd.desc.s = c->sock;
    return kiv_poll(&pfd, 1, &n, timeout) == KIV_SUCCESS && n > 0;
}

/* Sends what is left of the answer. OUT_DONE when all went, OUT_PARK when
 * the client is slow to take it (c->deadline is then when it must have),
 * OUT_YIELD when others wait after a long turn, OUT_FAILED when the
 * connection broke or the client was too slow. */
static int out_push(conn_t *c) {
    for (;;) {
        int st = out_step(c);
        kiv_time_t now, deadline;
        if (st == OUT_DONE || st == OUT_FAILED)
            return st;
        if (c->out.turn_bytes >= BYTES_PER_TURN && others_waiting(c->srv))
            return OUT_YIELD;
        if (st == OUT_MORE)
            continue;
        now = kiv_time_now();
        deadline = out_deadline(c);
        if (now >= deadline || stopping)
            return OUT_FAILED;
        if (!wait_socket(c, KIV_POLLOUT, deadline - now < WAIT_SLICE ? deadline - now : WAIT_SLICE)) {
            c->deadline = deadline;
            return OUT_PARK;
        }
    }
}

/* ------------------------------------------------------------------------
 * A worker's turn with one connection.
 */

enum { TURN_PARK, TURN_REQUEUE, TURN_CLOSE };

static void park_idle(conn_t *c) {
    c->state = C_IDLE;
    c->deadline = c->idle_since + c->srv->idle_timeout;
}

static void park_head(conn_t *c) {
    c->state = C_HEAD;
    if (c->head_started == 0)
        c->head_started = kiv_time_now();
    c->deadline = c->head_started + c->srv->head_timeout;
}

/* Answered, and the connection is not kept: stop sending and read what the
 * client still sends until it closes (or a short time passes), so that the
 * close does not reset the connection under an answer not yet read. */
static void park_linger(conn_t *c) {
    kiv_socket_shutdown(c->sock, KIV_SHUTDOWN_WRITE);
    c->state = C_LINGER;
    c->deadline = kiv_time_now() + LINGER_TIME;
    c->lingered = 0;
    c->len = 0;
}

/* Serves requests on c while they come without a wait. */
static int serve_turn(conn_t *c) {
    int served = 0;
    c->out.turn_bytes = 0;
    if (c->req.pool != NULL)
        goto push; /* an answer to go on with */
    for (;;) {
        size_t headlen = 0;
        int got = read_head(c, &headlen), keep;

        if (got == HEAD_CLOSED)
            return TURN_CLOSE;
        if (got == HEAD_NONE) {
            park_idle(c);
            return TURN_PARK;
        }
        if (got == HEAD_PARTIAL) {
            park_head(c);
            return TURN_PARK;
        }
        if (start_request(c, got, headlen) != 0)
            return TURN_CLOSE;
    push:
        switch (out_push(c)) {
            case OUT_PARK: c->state = C_SEND; return TURN_PARK;
            case OUT_YIELD: c->state = C_READY; return TURN_REQUEUE;
            case OUT_FAILED: end_request(c); return TURN_CLOSE;
            default: break;
        }
        keep = c->req.keep_alive && !c->req.close_after;
        end_request(c);
        if (stopping)
            return TURN_CLOSE;
        if (!keep) {
            park_linger(c);
            return TURN_PARK;
        }
        c->idle_since = kiv_time_now();
        c->head_started = c->len > 0 ? c->idle_since : 0;
        if (c->len == 0) {
            /* The next request cannot be here yet: the client has still to
             * read this answer. Wait a moment for it, unless another
             * connection needs this worker; then it waits in the pollset. */
            if (!others_waiting(c->srv) && wait_socket(c, KIV_POLLIN, NEXT_REQUEST_WAIT))
                continue;
            park_idle(c);
            return TURN_PARK;
        }
        if (++served >= REQUESTS_PER_TURN) {
            c->state = C_READY;
            return TURN_REQUEUE;
        }
        /* A pipelined request is already here: go on with it. */
    }
}

static void close_connection(server_t *srv, conn_t *c) {
    kiv_pool_destroy(c->pool); /* closes the socket and the file of an answer under way */
    kiv_thread_mutex_lock(srv->lock);
    srv->live--;
    kiv_thread_mutex_unlock(srv->lock);
}

static void *worker(kiv_thread_t *thread, void *data) {
    server_t *srv = (server_t *)data;
    (void)thread;
    for (;;) {
        conn_t *c;
        int turn, wake = 0;
        kiv_thread_mutex_lock(srv->lock);
        while (srv->ready.head == NULL && !stopping) {
            srv->idle_workers++;
            kiv_thread_cond_wait(srv->work, srv->lock);
            srv->idle_workers--;
        }
        c = stopping ? NULL : list_pop(&srv->ready);
        if (srv->ready.count < srv->queue_max)
            kiv_thread_cond_signal(srv->room);
        kiv_thread_mutex_unlock(srv->lock);
        if (c == NULL) /* stopping: the main thread closes what is queued */
            break;
        turn = serve_turn(c);
        if (turn == TURN_CLOSE || stopping) {
            end_request(c);
            close_connection(srv, c);
            continue;
        }
        kiv_thread_mutex_lock(srv->lock);
        if (turn == TURN_REQUEUE) {
            list_push(&srv->ready, c);
            kiv_thread_cond_signal(srv->work);
        } else {
            /* One wake-up brings the main thread to the whole list. */
            wake = srv->returned.head == NULL;
            list_push(&srv->returned, c);
        }
        kiv_thread_mutex_unlock(srv->lock);
        if (wake)
            kiv_pollset_wakeup(srv->pollset);
    }
    return NULL;
}

/* ------------------------------------------------------------------------
 * The main thread: the pollset, accepting, parked connections.
 */

static conn_list_t *parked_list(server_t *srv, const conn_t *c) {
    switch (c->state) {
        case C_IDLE: return &srv->idle;
        case C_HEAD: return &srv->heads;
        case C_SEND: return &srv->sends;
        default: return &srv->lingering;
    }
}

static void watch(server_t *srv, conn_t *c) {
    kiv_pollfd_t pfd;
    memset(&pfd, 0, sizeof pfd);
    pfd.pool = c->pool;
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.requested = c->state == C_SEND ? KIV_POLLOUT : KIV_POLLIN;
    pfd.desc.s = c->sock;
    pfd.user_data = c;
    if (kiv_pollset_add(srv->pollset, &pfd) != KIV_SUCCESS) {
        end_request(c);
        close_connection(srv, c);
        return;
    }
    c->watched = 1;
    list_insert_by_deadline(parked_list(srv, c), c);
}

static void unwatch(server_t *srv, conn_t *c) {
    kiv_pollfd_t pfd;
    memset(&pfd, 0, sizeof pfd);
    pfd.desc_type = KIV_POLL_SOCKET;
    pfd.desc.s = c->sock;
    kiv_pollset_remove(srv->pollset, &pfd);
    list_unlink(parked_list(srv, c), c);
    c->watched = 0;
}

static void close_parked(server_t *srv, conn_t *c) {
    unwatch(srv, c);
    end_request(c); /* an answer cut off is logged with what went */
    close_connection(srv, c);
}

static int has_room(server_t *srv) {
    int room;
    kiv_thread_mutex_lock(srv->lock);
    room = srv->ready.count < srv->queue_max;
    kiv_thread_mutex_unlock(srv->lock);
    return room;
}

static void hand_over(server_t *srv, conn_t *c) {
    unwatch(srv, c);
    c->state = C_READY;
    kiv_thread_mutex_lock(srv->lock);
    list_push(&srv->ready, c);
    kiv_thread_cond_signal(srv->work);
    kiv_thread_mutex_unlock(srv->lock);
}

/* A head that did not arrive in time: a short answer, which may not get
 * through, and the close. */
static void head_timed_out(server_t *srv, conn_t *c) {
    static const char answer[] =
        "HTTP/1.1 408 Request Timeout\r\nServer: kiv-fileserver\r\nConnection: close\r\n"
        "Content-Length: 0\r\n\r\n";
    kiv_size_t n = sizeof answer - 1;
    kiv_pool_t *pool;
    kiv_socket_send(c->sock, answer, &n);
    if (srv->log && kiv_pool_create(&pool, c->pool) == KIV_SUCCESS) {
        log_line(c, first_line(c, pool), 408, -1, pool);
        kiv_pool_destroy(pool);
    }
    close_parked(srv, c);
}

/* Reads what a closing connection still sends. 0 when it is done: the
 * client has closed, or sent too much. */
static int linger_read(conn_t *c) {
    char sink[4096];
    int i;
    for (i = 0; i < 16; i++) {
        kiv_size_t n = sizeof sink;
        kiv_status_t rv = kiv_socket_recv(c->sock, sink, &n);
        if (rv != KIV_SUCCESS)
            return would_block(rv);
        c->lingered += n;
        if (c->lingered > LINGER_BYTES)
            return 0;
    }
    return 1;
}

/* A parked connection that matters less than a new client: one closing,
 * one idle, one whose head is slow, and as a last resort the answer whose
 * time runs out first. */
static int make_room(server_t *srv) {
    conn_t *victim = srv->lingering.head ? srv->lingering.head
                     : srv->idle.head    ? srv->idle.head
                     : srv->heads.head   ? srv->heads.head
                                         : srv->sends.head;
    if (victim == NULL)
        return 0;
    close_parked(srv, victim);
    return 1;
}

static void accept_connections(server_t *srv) {
    int i;
    for (i = 0; i < ACCEPTS_PER_ROUND; i++) {
        kiv_pool_t *pool;
        kiv_socket_t *sock;
        kiv_sockaddr_t *peer;
        conn_t *c;
        int full;

        if (kiv_pool_create(&pool, srv->pool) != KIV_SUCCESS)
            return;
        if (kiv_socket_accept(&sock, srv->listener, pool) != KIV_SUCCESS) {
            kiv_pool_destroy(pool);
            return; /* nothing more waiting (the listener does not block) */
        }
        kiv_thread_mutex_lock(srv->lock);
        full = srv->live >= srv->max_conns;
        kiv_thread_mutex_unlock(srv->lock);
        /* With every slot taken, a new client is worth more than one that
         * is idle or slow with its head: that one goes. */
        if (full && !make_room(srv)) {
            kiv_pool_destroy(pool);
            continue;
        }
        kiv_thread_mutex_lock(srv->lock);
        srv->live++;
        kiv_thread_mutex_unlock(srv->lock);
        c = (conn_t *)kiv_pcalloc(pool, sizeof *c);
        c->pool = pool;
        c->sock = sock;
        c->srv = srv;
        if (kiv_socket_addr_get(&peer, KIV_REMOTE, sock) != KIV_SUCCESS ||
            kiv_sockaddr_ip_getbuf(c->peer, sizeof c->peer, peer) != KIV_SUCCESS)
            strcpy(c->peer, "-");
        /* Accepted sockets do not block, as the listener does not; nothing
         * ever waits on one but a pollset or a bounded poll. */
        kiv_socket_timeout_set(sock, 0);
        c->idle_since = kiv_time_now();
        park_idle(c);
        watch(srv, c);
    }
}

/* How long the poll may wait: until the first parked connection's wait
 * ends, a quarter of a second at most. */
static kiv_interval_time_t poll_timeout(server_t *srv, kiv_time_t now) {
    conn_list_t *lists[4];
    kiv_interval_time_t t = 250000;
    int i;
    lists[0] = &srv->idle;
    lists[1] = &srv->heads;
    lists[2] = &srv->sends;
    lists[3] = &srv->lingering;
    for (i = 0; i < 4; i++)
        if (lists[i]->head && lists[i]->head->deadline - now < t)
            t = lists[i]->head->deadline - now;
    return t < 0 ? 0 : t;
}

static void expire(server_t *srv, kiv_time_t now) {
    conn_t *c;
    while ((c = srv->idle.head) != NULL && c->deadline <= now)
        close_parked(srv, c);
    while ((c = srv->heads.head) != NULL && c->deadline <= now)
        head_timed_out(srv, c);
    while ((c = srv->sends.head) != NULL && c->deadline <= now)
        close_parked(srv, c); /* too slow to take the answer */
    while ((c = srv->lingering.head) != NULL && c->deadline <= now)
        close_parked(srv, c);
}

/* What a ready connection needs. Returns 0 when it had to stay for want
 * of room in the queue. */
static int on_ready(server_t *srv, conn_t *c) {
    size_t headlen;
    int got;
    switch (c->state) {
        case C_IDLE:
        case C_SEND:
            if (!has_room(srv))
                return 0;
            hand_over(srv, c);
            return 1;
        case C_HEAD:
            /* The rest of a head that comes slowly is read here: a worker
             * gets the connection only once the request is whole. */
            if (!has_room(srv))
                return 0;
            got = read_head(c, &headlen);
            if (got == HEAD_PARTIAL)
                return 1;
            if (got == HEAD_CLOSED) {
                close_parked(srv, c);
            } else if (got == HEAD_NONE) { /* only empty lines came */
                list_unlink(&srv->heads, c);
                park_idle(c);
                list_insert_by_deadline(&srv->idle, c);
            } else {
                hand_over(srv, c);
            }
            return 1;
        default:
            if (!linger_read(c))
                close_parked(srv, c);
            return 1;
    }
}

static void run(server_t *srv) {
    kiv_time_t last_flush = kiv_time_now();
    while (!stopping) {
        const kiv_pollfd_t *ready;
        kiv_int32_t num = 0, i;
        kiv_time_t now = kiv_time_now();
        conn_t *c;
        int accepting = 0, blocked = 0;
        kiv_status_t rv = kiv_pollset_poll(srv->pollset, poll_timeout(srv, now), &num, &ready);

        if (rv == KIV_SUCCESS) {
            for (i = 0; i < num; i++) {
                if (ready[i].desc.s == srv->listener)
                    accepting = 1; /* after the others: accepting may close some of them */
                else if (!on_ready(srv, (conn_t *)ready[i].user_data))
                    blocked = 1;
            }
        }
        if (accepting)
            accept_connections(srv);
        /* Connections the workers have to wait for are watched again. */
        for (;;) {
            kiv_thread_mutex_lock(srv->lock);
            c = list_pop(&srv->returned);
            kiv_thread_mutex_unlock(srv->lock);
            if (c == NULL)
                break;
            watch(srv, c);
        }
        now = kiv_time_now();
        expire(srv, now);
        if (srv->log && now - last_flush >= KIV_USEC_PER_SEC) {
            kiv_file_flush(srv->log);
            last_flush = now;
        }
        if (blocked) {
            /* The queue is full: the workers are behind. The connections
             * left in the pollset would be reported again at once; wait
             * (a little) until the workers have taken some. */
            kiv_thread_mutex_lock(srv->lock);
            if (srv->ready.count >= srv->queue_max && !stopping)
                kiv_thread_cond_timedwait(srv->room, srv->lock, 10000);
            kiv_thread_mutex_unlock(srv->lock);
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
    fprintf(
        stderr,
        "usage: fileserver [options] ROOT\n"
        "  -p, --port PORT          TCP port to listen on (default 8080; 0 lets the system choose)\n"
        "  -a, --address ADDRESS    address to listen on (default 127.0.0.1)\n"
        "  -t, --threads N          worker threads (default %d, at most %d)\n"
        "  -c, --connections N      connections at once (default and most %d)\n"
        "  -l, --log LOGFILE        append an access log to LOGFILE\n"
        "  -i, --idle SECONDS       how long a kept-alive connection may wait for its next request\n"
        "                           (default 15)\n"
        "      --head-timeout SECONDS  how long a request head may take from its first byte (default 10)\n"
        "      --send-timeout SECONDS  how long an answer may wait for the client to take more (default 60)\n"
        "      --min-rate BYTES     bytes a second an answer must average after its first send timeout\n"
        "                           (default 1024; 0: no minimum)\n"
        "      --follow-links       serve through links and junctions below ROOT (refused by default)\n"
        "      --poll-method NAME   the pollset's provider: iocp (default), poll or select\n",
        THREADS_DEFAULT, THREADS_MAX, CONNECTIONS_LIMIT);
}

static int fail(const char *what, kiv_status_t rv, kiv_pool_t *pool) {
    fprintf(stderr, "fileserver: %s: %s\n", what, status_text(rv, pool));
    return 1;
}

static void close_all(server_t *srv) {
    conn_list_t *lists[4];
    conn_t *c;
    int i;
    lists[0] = &srv->idle;
    lists[1] = &srv->heads;
    lists[2] = &srv->sends;
    lists[3] = &srv->lingering;
    for (i = 0; i < 4; i++)
        while ((c = lists[i]->head) != NULL)
            close_parked(srv, c);
    while ((c = list_pop(&srv->ready)) != NULL) {
        end_request(c);
        close_connection(srv, c);
    }
    while ((c = list_pop(&srv->returned)) != NULL) {
        end_request(c);
        close_connection(srv, c);
    }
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
    /* A long backlog: a burst of clients waits there while the main thread
     * accepts, instead of being refused. */
    if ((rv = kiv_socket_listen(srv->listener, LISTEN_BACKLOG)) != KIV_SUCCESS)
        return fail("listen", rv, pool);
    /* The main thread accepts only when the pollset says a connection is
     * waiting, and must never block in accept if another took it. Accepted
     * sockets inherit both settings: they do not block, and small answers
     * go out at once. */
    kiv_socket_opt_set(srv->listener, KIV_SO_NONBLOCK, 1);
    kiv_socket_opt_set(srv->listener, KIV_TCP_NODELAY, 1);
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
    /* "iocp" by default: its polls cost what is ready, not what is parked,
     * and like "select" it tells when a socket can take more even after
     * its client has shut its own side, where "poll" would report the
     * hang-up at every poll. */
    if ((rv = kiv_pollset_create_ex(&srv->pollset, (kiv_uint32_t)srv->max_conns + 1, pool,
                                    KIV_POLLSET_WAKEABLE | KIV_POLLSET_NODEFAULT, srv->poll_method)) !=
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
        (rv = kiv_thread_cond_create(&srv->work, pool)) != KIV_SUCCESS ||
        (rv = kiv_thread_cond_create(&srv->room, pool)) != KIV_SUCCESS)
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

    /* Shut down: wake every worker; each ends its turn (no step of it
     * waits long) and closes the connection it has. */
    kiv_thread_mutex_lock(srv->lock);
    kiv_thread_cond_broadcast(srv->work);
    kiv_thread_mutex_unlock(srv->lock);
    for (i = 0; i < srv->nthreads; i++) {
        kiv_status_t ignored;
        kiv_thread_join(&ignored, threads[i]);
    }
    close_all(srv);
    if (srv->log)
        kiv_file_close(srv->log); /* writes out the last lines */
    stop_pollset = NULL;
    printf("fileserver: stopped\n");
    fflush(stdout);
    return 0;
}

enum { OPT_HEAD_TIMEOUT = 256, OPT_SEND_TIMEOUT, OPT_MIN_RATE, OPT_FOLLOW_LINKS, OPT_POLL_METHOD };

int main(int argc, const char *const *argv) {
    static const kiv_getopt_option_t options[] = {
        {"port", 'p', 1, "TCP port"},
        {"address", 'a', 1, "listening address"},
        {"threads", 't', 1, "worker threads"},
        {"connections", 'c', 1, "connections at once"},
        {"log", 'l', 1, "access log file"},
        {"idle", 'i', 1, "idle timeout in seconds"},
        {"head-timeout", OPT_HEAD_TIMEOUT, 1, "seconds a request head may take"},
        {"send-timeout", OPT_SEND_TIMEOUT, 1, "seconds an answer may wait for the client"},
        {"min-rate", OPT_MIN_RATE, 1, "bytes a second an answer must average"},
        {"follow-links", OPT_FOLLOW_LINKS, 0, "serve through links below the root"},
        {"poll-method", OPT_POLL_METHOD, 1, "the pollset's provider"},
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
    srv.idle_timeout = 15 * KIV_USEC_PER_SEC;
    srv.head_timeout = 10 * KIV_USEC_PER_SEC;
    srv.send_timeout = 60 * KIV_USEC_PER_SEC;
    srv.min_rate = 1024;
    srv.max_conns = CONNECTIONS_DEFAULT;
    srv.poll_method = KIV_POLLSET_IOCP;
    if (kiv_pool_create(&srv.pool, NULL) != KIV_SUCCESS)
        return 1;
    kiv_pool_tag(srv.pool, "fileserver");
    srv.nthreads = THREADS_DEFAULT;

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
            case 'c':
                if (bad || v < 1 || v > CONNECTIONS_LIMIT)
                    goto bad_option;
                srv.max_conns = (int)v;
                break;
            case 'l': logname = arg; break;
            case 'i':
                if (bad || v < 1 || v > 3600)
                    goto bad_option;
                srv.idle_timeout = (kiv_interval_time_t)v * KIV_USEC_PER_SEC;
                break;
            case OPT_HEAD_TIMEOUT:
                if (bad || v < 1 || v > 3600)
                    goto bad_option;
                srv.head_timeout = (kiv_interval_time_t)v * KIV_USEC_PER_SEC;
                break;
            case OPT_SEND_TIMEOUT:
                if (bad || v < 1 || v > 3600)
                    goto bad_option;
                srv.send_timeout = (kiv_interval_time_t)v * KIV_USEC_PER_SEC;
                break;
            case OPT_MIN_RATE:
                if (bad || v < 0)
                    goto bad_option;
                srv.min_rate = v;
                break;
            case OPT_FOLLOW_LINKS: srv.follow_links = 1; break;
            case OPT_POLL_METHOD:
                if (strcmp(arg, "iocp") == 0)
                    srv.poll_method = KIV_POLLSET_IOCP;
                else if (strcmp(arg, "poll") == 0)
                    srv.poll_method = KIV_POLLSET_POLL;
                else if (strcmp(arg, "select") == 0)
                    srv.poll_method = KIV_POLLSET_SELECT;
                else
                    goto bad_option;
                break;
            default: usage(); return ch == 'h' ? 0 : 2;
        }
        continue;
    bad_option : {
        const kiv_getopt_option_t *o = options;
        while (o->optch != ch)
            o++;
        fprintf(stderr, "fileserver: bad value for --%s: %s\n", o->name, arg);
    }
        return 2;
    }
    if (rv != KIV_EOF || opt->next_index != argc - 1) {
        usage();
        return 2;
    }
    /* Enough room in the queue for every worker to find work, and bursts. */
    srv.queue_max = srv.nthreads * 4 < 64 ? 64 : srv.nthreads * 4;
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
