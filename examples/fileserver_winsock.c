/* The benchmark peer of fileserver.c: a static-file server written the plain
 * way on raw Winsock and Win32, without the library. A thread per
 * connection reads a request with a blocking recv, opens the file, asks
 * for its size and time (basic and standard information, no volume
 * query), reads it and sends head and file in one gather send; a file
 * larger than one piece goes out in 256 KiB pieces of ReadFile and send.
 * Only what the benchmark needs: GET of files (404 for anything else),
 * keep-alive, no listing, no log.
 *
 *   fileserver_winsock [-p PORT] ROOT */
#include <windows.h>
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define REQUEST_MAX 8192
#define CONNECTIONS_MAX 1000
#define PIECE (256 * 1024)     /* measured best here for ReadFile + send */
#define STACK_SIZE (64 * 1024) /* a connection's thread needs little */
#define IDLE_MS 15000

typedef struct conn_t {
    SOCKET s;
    size_t len;
    char *piece; /* PIECE bytes, made on first use */
    char buf[REQUEST_MAX];
} conn_t;

static wchar_t root[MAX_PATH];
static volatile LONG live;

static int send_all(SOCKET s, const char *p, size_t n) {
    while (n > 0) {
        int k = send(s, p, n > 0x40000000 ? 0x40000000 : (int)n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* One gather send of head and body; a short send goes on with plain sends. */
static int send_two(SOCKET s, const char *head, size_t hlen, const char *body, size_t blen) {
    WSABUF b[2];
    DWORD sent = 0;
    b[0].buf = (char *)head;
    b[0].len = (u_long)hlen;
    b[1].buf = (char *)body;
    b[1].len = (u_long)blen;
    if (WSASend(s, b, blen ? 2 : 1, &sent, 0, NULL, NULL) != 0)
        return -1;
    if (sent < hlen)
        return send_all(s, head + sent, hlen - sent) == 0 ? send_all(s, body, blen) : -1;
    return send_all(s, body + (sent - hlen), blen - (sent - hlen));
}

/* Formats ft, or the current time when ft is NULL, as an HTTP date in UTC. The fixed tables keep
   the names English under any locale. The result has 29 characters, so 32 bytes are enough. */
static void http_date(char *out, size_t size, const FILETIME *ft) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME st;
    if (ft)
        FileTimeToSystemTime(ft, &st);
    else
        GetSystemTime(&st);
    /* wMonth counts from 1 and the table from 0, while wDayOfWeek already starts at 0 for Sunday. */
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[st.wDayOfWeek], st.wDay,
             months[st.wMonth - 1], st.wYear, st.wHour, st.wMinute, st.wSecond);
}

/* The decimal digits of v: the C run-time's 64-bit conversion is not the
 * standard one. */
static const char *u64_text(char *out, size_t size, unsigned long long v) {
    char *p = out + size - 1;
    *p = '\0';
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0 && p > out);
    return p;
}

static int has_close(const char *head) {
    const char *p;
    for (p = head; (p = strchr(p, '\n')) != NULL; p++)
        if (_strnicmp(p + 1, "Connection:", 11) == 0) {
            const char *v = p + 12;
            while (*v == ' ')
                v++;
            return _strnicmp(v, "close", 5) == 0;
        }
    return 0;
}

/* Serves the request whose head is the first headlen bytes of c->buf.
 * Returns 1 to keep the connection. */
static int serve_one(conn_t *c, size_t headlen) {
    static const char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    char *sp1, *sp2, head[512], date[32], lastmod[32], digits[24];
    wchar_t wpath[MAX_PATH * 2];
    char path[1024];
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    HANDLE file;
    LONGLONG size, done = 0;
    size_t n, root_len;
    int keep, ok = 1;

    c->buf[headlen - 1] = '\0';
    keep = !has_close(c->buf);
    sp1 = strchr(c->buf, ' ');
    sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;
    if (!sp1 || !sp2 || strncmp(c->buf, "GET ", 4) != 0 || sp1[1] != '/' ||
        (size_t)(sp2 - sp1) > sizeof path || memchr(sp1, '\\', (size_t)(sp2 - sp1)) != NULL ||
        strstr(sp1, "..") != NULL)
        return send_all(c->s, not_found, sizeof not_found - 1) == 0 && keep;
    memcpy(path, sp1 + 2, (size_t)(sp2 - sp1 - 2));
    path[sp2 - sp1 - 2] = '\0';
    root_len = wcslen(root);
    memcpy(wpath, root, root_len * sizeof(wchar_t));
    wpath[root_len] = L'\\';
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wpath + root_len + 1, MAX_PATH) == 0)
        return send_all(c->s, not_found, sizeof not_found - 1) == 0 && keep;
    file = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return send_all(c->s, not_found, sizeof not_found - 1) == 0 && keep;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
        standard.Directory) {
        CloseHandle(file);
        return send_all(c->s, not_found, sizeof not_found - 1) == 0 && keep;
    }
    size = standard.EndOfFile.QuadPart;
    http_date(date, sizeof date, NULL);
    {
        FILETIME ft;
        ft.dwLowDateTime = basic.LastWriteTime.LowPart;
        ft.dwHighDateTime = (DWORD)basic.LastWriteTime.HighPart;
        http_date(lastmod, sizeof lastmod, &ft);
    }
    n = (size_t)snprintf(head, sizeof head,
                         "HTTP/1.1 200 OK\r\nServer: kiv-fileserver\r\nDate: %s\r\nContent-Type: "
                         "application/octet-stream\r\nContent-Length: %s\r\nLast-Modified: %s\r\n%s\r\n",
                         date, u64_text(digits, sizeof digits, (unsigned long long)size), lastmod,
                         keep ? "" : "Connection: close\r\n");
    if (c->piece == NULL && (c->piece = (char *)malloc(PIECE)) == NULL) {
        CloseHandle(file);
        return 0;
    }
    /* The head rides with the first piece: a file of up to one piece goes
     * out in a single gather send. */
    while (ok) {
        DWORD want = size - done > PIECE ? PIECE : (DWORD)(size - done), got = 0;
        if (want > 0 && (!ReadFile(file, c->piece, want, &got, NULL) || got != want)) {
            ok = 0;
            break;
        }
        ok = (done == 0 ? send_two(c->s, head, n, c->piece, got) : send_all(c->s, c->piece, got)) == 0;
        done += got;
        if (done >= size)
            break;
    }
    CloseHandle(file);
    return ok && keep;
}

static DWORD WINAPI connection(void *arg) {
    conn_t *c = (conn_t *)arg;
    for (;;) {
        /* The buffer is kept NUL-terminated; pipelined requests are
         * served from it before anything more is read. */
        char *end = strstr(c->buf, "\r\n\r\n");
        size_t headlen;
        if (end == NULL) {
            int n;
            if (c->len >= sizeof c->buf - 1)
                break;
            n = recv(c->s, c->buf + c->len, (int)(sizeof c->buf - c->len - 1), 0);
            if (n <= 0)
                break;
            c->len += (size_t)n;
            c->buf[c->len] = '\0';
            continue;
        }
        headlen = (size_t)(end - c->buf) + 4;
        if (!serve_one(c, headlen))
            break;
        memmove(c->buf, c->buf + headlen, c->len - headlen);
        c->len -= headlen;
        c->buf[c->len] = '\0';
    }
    /* Stop sending, then close: data the client still sends is not left
     * unread behind a close, which would reset the connection. */
    shutdown(c->s, SD_SEND);
    closesocket(c->s);
    free(c->piece);
    free(c);
    InterlockedDecrement(&live);
    return 0;
}

static BOOL WINAPI on_console_event(DWORD event) {
    (void)event;
    /* Nothing to finish: connections end with the process. */
    printf("fileserver_winsock: stopped\n");
    fflush(stdout);
    ExitProcess(0);
    return TRUE;
}

int main(int argc, char **argv) {
    WSADATA wsa;
    struct sockaddr_in a;
    int alen = sizeof a, port = 8080, i;
    SOCKET listener;
    const char *dir = NULL;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-p") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else
            dir = argv[i];
    }
    if (dir == NULL) {
        fprintf(stderr, "usage: fileserver_winsock [-p PORT] ROOT\n");
        return 2;
    }
    MultiByteToWideChar(CP_ACP, 0, dir, -1, root, MAX_PATH);
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, SOMAXCONN) != 0) {
        fprintf(stderr, "fileserver_winsock: cannot listen: %d\n", WSAGetLastError());
        return 1;
    }
    getsockname(listener, (struct sockaddr *)&a, &alen);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    printf("fileserver_winsock: listening on http://127.0.0.1:%u/ a thread per connection\n",
           ntohs(a.sin_port));
    fflush(stdout);

    /* The console handler ends the process. */
    for (;;) {
        SOCKET s = accept(listener, NULL, NULL);
        conn_t *c;
        BOOL on = TRUE;
        DWORD ms = IDLE_MS;
        HANDLE t;
        if (s == INVALID_SOCKET)
            continue;
        if (live >= CONNECTIONS_MAX || (c = (conn_t *)calloc(1, sizeof *c)) == NULL) {
            closesocket(s);
            continue;
        }
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof ms);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
        c->s = s;
        InterlockedIncrement(&live);
        t = CreateThread(NULL, STACK_SIZE, connection, c, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (t == NULL) {
            InterlockedDecrement(&live);
            closesocket(s);
            free(c);
            continue;
        }
        CloseHandle(t);
    }
}
