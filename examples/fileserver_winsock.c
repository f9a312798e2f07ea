/* The benchmark peer of fileserver.c: the same request loop written on raw
 * Winsock and Win32, without the library. One thread waits with WSAPoll on
 * the listener, the idle connections and a loopback socket pair that the
 * workers use to wake it; a few worker threads read a request, open the
 * file, and send head and file with TransmitFile in 64 KiB segments, as
 * the library does. Only what the benchmark needs: GET of files (404 for
 * anything else), keep-alive, no listing, no log.
 *
 *   fileserver_winsock [-p PORT] [-t THREADS] ROOT */
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Also bounds one request head: the last byte of the buffer is kept for a terminator, so a head
   may take up to 8191 bytes. */
#define REQUEST_MAX 8192
#define CONNECTIONS_MAX 1000
#define SEGMENT 65536

/* One client connection. At any time it belongs to one holder: the poll arrays in main, the ready
   queue, the worker serving it, or the returned list. That is why one next field serves both lists
   and the other fields need no lock. */
typedef struct conn_t {
    SOCKET s;
    struct conn_t *next;
    /* Count of bytes in buf that have been received but not yet consumed by a request. */
    size_t len;
    OVERLAPPED ov;
    char buf[REQUEST_MAX];
} conn_t;

/* Guards ready_head, ready_tail and returned; work is signalled when the ready queue gains an
   entry. */
static CRITICAL_SECTION lock;
static CONDITION_VARIABLE work;
static conn_t *ready_head, *ready_tail, *returned;
static SOCKET wake_send, wake_recv;
static wchar_t root[MAX_PATH];
/* Set from the console handler, which runs on its own thread, and read by main and the workers. */
static volatile LONG stopping;
typedef int(WSAAPI *poll_fn)(WSAPOLLFD *, ULONG, INT);
static poll_fn wsapoll;

/* Appends at the tail, so connections are served in the order they became readable. The caller
   must hold lock. */
static void push(conn_t **head, conn_t **tail, conn_t *c) {
    c->next = NULL;
    if (*tail)
        (*tail)->next = c;
    else
        *head = c;
    *tail = c;
}

/* Loops because send may accept fewer bytes than asked. Returns 0 once all n bytes are taken, -1
   on an error or timeout. */
static int send_all(SOCKET s, const char *p, int n) {
    while (n > 0) {
        int k = send(s, p, n, 0);
        if (k <= 0)
            return -1;
        p += k;
        n -= k;
    }
    return 0;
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

/* Head and file through TransmitFile, 64 KiB a call, the head on the first. */
static int transmit(conn_t *c, HANDLE file, const char *head, DWORD headlen, DWORD size) {
    TRANSMIT_FILE_BUFFERS tfb;
    LARGE_INTEGER pos;
    DWORD remaining = size;
    int first = 1;
    pos.QuadPart = 0;
    /* TransmitFile reads a byte count of 0 as the whole file, so an empty file sends its head
       alone. */
    if (size == 0)
        return send_all(c->s, head, (int)headlen);
    while (remaining > 0) {
        /* A file of 150000 bytes goes out in three calls: 65536, 65536 and 18928. */
        DWORD n = remaining > SEGMENT ? SEGMENT : remaining, moved = 0, flags = 0;
        memset(&tfb, 0, sizeof tfb);
        tfb.Head = (void *)head;
        tfb.HeadLength = headlen;
        /* A handle opened for overlapped use keeps no file position, so each call has to carry its
           own offset. */
        c->ov.Offset = pos.LowPart;
        c->ov.OffsetHigh = (DWORD)pos.HighPart;
        if (!TransmitFile(c->s, file, n, 0, &c->ov, first ? &tfb : NULL, 0)) {
            if (WSAGetLastError() != WSA_IO_PENDING)
                return -1;
            if (WaitForSingleObject(c->ov.hEvent, 15000) != WAIT_OBJECT_0)
                return -1;
        }
        /* Each segment is finished before the next begins, which lets the one OVERLAPPED and its
           event be used again. */
        if (!WSAGetOverlappedResult(c->s, &c->ov, &moved, TRUE, &flags))
            return -1;
        first = 0;
        remaining -= n;
        pos.QuadPart += n;
    }
    return 0;
}

/* Answers the request in the first headlen bytes of buf. Nonzero means the connection can take
   another request; 0 tells the caller to close it, whether after a refusal, a failed send or a
   client's wish to close. */
static int serve_one(conn_t *c, size_t headlen) {
    char *sp1, *sp2, head[512], date[32], lastmod[32];
    wchar_t wpath[MAX_PATH * 2];
    char path[1024];
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE file;
    int n, keep = 1, ok;

    /* Ends the string at the last newline of the blank line, so the searches below cannot run into
       bytes of a following request. */
    c->buf[headlen - 1] = '\0';
    /* For "GET /a.txt HTTP/1.1" sp1 is at 3 and sp2 at 10, with the target between them. The name
       is used literally; percent escapes are not decoded. */
    sp1 = strchr(c->buf, ' ');
    sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;
    if (!sp1 || !sp2 || strncmp(c->buf, "GET ", 4) != 0 || sp1[1] != '/' || strstr(sp1, ".."))
        return 0;
    if (strstr(sp2, "Connection: close"))
        keep = 0;
    memcpy(path, sp1 + 2, (size_t)(sp2 - sp1 - 2));
    path[sp2 - sp1 - 2] = '\0';
    swprintf(wpath, MAX_PATH * 2, L"%ls\\", root);
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wpath + wcslen(wpath), MAX_PATH);
    /* The overlapped flag is needed because transmit passes an OVERLAPPED. A directory cannot be
       opened with these flags, so a request for "/" gets the 404 too. */
    file = CreateFileW(wpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        return send_all(c->s, nf, (int)sizeof nf - 1) == 0 && keep;
    }
    GetFileInformationByHandle(file, &info);
    http_date(date, sizeof date, NULL);
    http_date(lastmod, sizeof lastmod, &info.ftLastWriteTime);
    n = snprintf(head, sizeof head,
                 "HTTP/1.1 200 OK\r\nServer: kiv-fileserver\r\nDate: %s\r\nContent-Type: "
                 "application/octet-stream\r\nContent-Length: %lu\r\nLast-Modified: %s\r\n\r\n",
                 date, (unsigned long)info.nFileSizeLow, lastmod);
    {
        /* As the library server does: a client that has closed its side is
         * not sent the file (its end of input, peeked after a zero-time
         * poll). */
        WSAPOLLFD one;
        char byte;
        one.fd = c->s;
        one.events = POLLRDNORM;
        one.revents = 0;
        /* The socket is blocking, so it is polled first to keep recv from waiting. MSG_PEEK leaves
           any early byte of a next request in place. */
        if (wsapoll(&one, 1, 0) == 1 && (one.revents & (POLLRDNORM | POLLHUP)) &&
            recv(c->s, &byte, 1, MSG_PEEK) == 0) {
            CloseHandle(file);
            return 0;
        }
    }
    ok = transmit(c, file, head, (DWORD)n, info.nFileSizeLow) == 0;
    CloseHandle(file);
    return ok && keep;
}

/* Reads and answers requests until the buffer is empty, then returns 1 so that the connection goes
   back to polling. Returns 0 when it must be closed: end of input, error, receive timeout, a head
   that fills the buffer, or a 0 from serve_one. */
static int serve_connection(conn_t *c) {
    for (;;) {
        char *end;
        size_t headlen;
        int n = recv(c->s, c->buf + c->len, (int)(sizeof c->buf - c->len - 1), 0);
        if (n <= 0)
            return 0;
        c->len += (size_t)n;
        c->buf[c->len] = '\0';
        end = strstr(c->buf, "\r\n\r\n");
        if (end == NULL) {
            if (c->len >= sizeof c->buf - 1)
                return 0;
            continue;
        }
        headlen = (size_t)(end - c->buf) + 4;
        if (!serve_one(c, headlen))
            return 0;
        /* The two ranges may overlap, so memcpy would not do here. */
        memmove(c->buf, c->buf + headlen, c->len - headlen);
        c->len -= headlen;
        if (c->len == 0)
            return 1;
    }
}

static DWORD WINAPI worker(void *arg) {
    (void)arg;
    for (;;) {
        conn_t *c;
        EnterCriticalSection(&lock);
        /* Tested in a loop since a condition variable can wake without cause or after another
           worker took the entry. Queued connections are still taken after stopping is set. */
        while (ready_head == NULL && !stopping)
            SleepConditionVariableCS(&work, &lock, INFINITE);
        c = ready_head;
        if (c) {
            ready_head = c->next;
            /* A stale tail would make push link the next connection behind one that has left the
               queue. */
            if (!ready_head)
                ready_tail = NULL;
        }
        LeaveCriticalSection(&lock);
        if (c == NULL)
            return 0;
        if (serve_connection(c)) {
            char one = 1;
            EnterCriticalSection(&lock);
            c->next = returned;
            returned = c;
            LeaveCriticalSection(&lock);
            /* Sent after the connection is on the list, so that main finds it there when the byte
               wakes the poll. */
            send(wake_send, &one, 1, 0);
        } else {
            closesocket(c->s);
            CloseHandle(c->ov.hEvent);
            free(c);
        }
    }
}

/* Builds a connected pair over loopback. Port 0 lets the system choose a free port, which
   getsockname then reads back. One thread can do both ends because connect completes against the
   listen backlog before accept is called. */
static void socket_pair(void) {
    struct sockaddr_in a;
    int alen = sizeof a;
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, (struct sockaddr *)&a, sizeof a);
    listen(l, 1);
    getsockname(l, (struct sockaddr *)&a, &alen);
    wake_send = socket(AF_INET, SOCK_STREAM, 0);
    connect(wake_send, (struct sockaddr *)&a, sizeof a);
    wake_recv = accept(l, NULL, NULL);
    closesocket(l);
}

static BOOL WINAPI on_console_event(DWORD event) {
    (void)event;
    InterlockedExchange(&stopping, 1);
    /* TRUE marks the event as handled, so Ctrl+C does not end the process through the default
       handler. */
    return TRUE;
}

int main(int argc, char **argv) {
    static WSAPOLLFD fds[CONNECTIONS_MAX + 2];
    static conn_t *conns[CONNECTIONS_MAX + 2];
    WSADATA wsa;
    struct sockaddr_in a;
    int alen = sizeof a, port = 8080, threads = 4, i, nfds;
    SOCKET l;
    const char *dir = NULL;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-p") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            threads = atoi(argv[++i]);
        else
            dir = argv[i];
    }
    if (dir == NULL) {
        fprintf(stderr, "usage: fileserver_winsock [-p PORT] [-t THREADS] ROOT\n");
        return 2;
    }
    MultiByteToWideChar(CP_ACP, 0, dir, -1, root, MAX_PATH);
    WSAStartup(MAKEWORD(2, 2), &wsa);
    /* Must be set before the workers start, as serve_one calls through it; the lock and the wake
       sockets are needed by then as well. */
    wsapoll = (poll_fn)(void (*)(void))GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll");
    InitializeCriticalSection(&lock);
    InitializeConditionVariable(&work);
    socket_pair();
    l = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 256) != 0) {
        fprintf(stderr, "fileserver_winsock: cannot listen: %d\n", WSAGetLastError());
        return 1;
    }
    {
        u_long on = 1;
        /* Nonblocking, so the accept loop below ends when no client is waiting. */
        ioctlsocket(l, FIONBIO, &on);
    }
    /* Reads back the real port, which matters for the message when -p 0 was given. */
    getsockname(l, (struct sockaddr *)&a, &alen);
    for (i = 0; i < threads; i++)
        CloseHandle(CreateThread(NULL, 0, worker, NULL, 0, NULL));
    SetConsoleCtrlHandler(on_console_event, TRUE);
    printf("fileserver_winsock: listening on http://127.0.0.1:%u/ %d threads, WSAPoll\n", ntohs(a.sin_port),
           threads);
    fflush(stdout);

    fds[0].fd = l;
    fds[1].fd = wake_recv;
    fds[0].events = fds[1].events = POLLRDNORM;
    nfds = 2;
    while (!stopping) {
        /* The console handler sends no wake byte, so the 250 ms limit is what makes the loop
           notice stopping. */
        int n = wsapoll(fds, (ULONG)nfds, 250);
        if (n > 0) {
            if (fds[1].revents) {
                char sink[512];
                /* The bytes carry no data. One read may swallow several wakes, which is fine
                   because the whole returned list is looked at on every pass. */
                recv(wake_recv, sink, sizeof sink, 0);
            }
            /* Going downward makes the swap removal work: with nfds 5 and slot 3 ready, slot 4
               moves into 3 and has already been checked. */
            for (i = nfds - 1; i >= 2; i--) {
                /* Hangups and errors count as ready too; the worker's recv then fails or returns 0
                   and the connection is closed there. */
                if (fds[i].revents) {
                    conn_t *c = conns[i];
                    fds[i] = fds[nfds - 1];
                    conns[i] = conns[nfds - 1];
                    nfds--;
                    EnterCriticalSection(&lock);
                    push(&ready_head, &ready_tail, c);
                    WakeConditionVariable(&work);
                    LeaveCriticalSection(&lock);
                }
            }
            if (fds[0].revents) {
                SOCKET s;
                while (nfds < CONNECTIONS_MAX + 2 && (s = accept(l, NULL, NULL)) != INVALID_SOCKET) {
                    conn_t *c = (conn_t *)calloc(1, sizeof *c);
                    BOOL on = TRUE;
                    u_long off = 0;
                    DWORD ms = 15000;
                    /* An accepted socket inherits the listener's nonblocking mode, but the workers
                       rely on blocking calls. */
                    ioctlsocket(s, FIONBIO, &off);
                    /* A client that stalls holds a worker for at most 15 seconds per receive or
                       send call. */
                    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
                    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof ms);
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
                    c->s = s;
                    c->ov.hEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
                    fds[nfds].fd = s;
                    fds[nfds].events = POLLRDNORM;
                    conns[nfds++] = c;
                }
            }
        }
        EnterCriticalSection(&lock);
        /* Connections that find no free slot stay on the list for a later pass. */
        while (returned && nfds < CONNECTIONS_MAX + 2) {
            conn_t *c = returned;
            returned = c->next;
            fds[nfds].fd = c->s;
            fds[nfds].events = POLLRDNORM;
            conns[nfds++] = c;
        }
        LeaveCriticalSection(&lock);
    }
    printf("fileserver_winsock: stopped\n");
    return 0;
}
