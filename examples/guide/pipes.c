/* Pipes: a writer thread sends lines through a pipe whose read end does not
 * wait; the reader first sees KIV_EAGAIN, then gives its end a timeout and
 * reads to the end of input. */
#include <stdio.h>

#include "kiv.h"

static void *writer(kiv_thread_t *self, void *data) {
    kiv_file_t *out = data;
    kiv_status_t rv = KIV_SUCCESS;
    for (int i = 1; i <= 3 && rv == KIV_SUCCESS; ++i) {
        char line[32];
        kiv_snprintf(line, sizeof line, "line %d\n", i);
        rv = kiv_file_puts(line, out); /* the write end waits: all of it goes */
        kiv_sleep(20000);
    }
    kiv_file_close(out); /* the reader's next read after the data is KIV_EOF */
    kiv_thread_exit(self, rv);
    return NULL;
}

int main(void) {
    kiv_pool_t *pool;
    kiv_file_t *in, *out;
    kiv_thread_t *thread;
    kiv_status_t rv, result;
    char buf[64], text[128];
    kiv_size_t n = sizeof buf;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* KIV_WRITE_BLOCK: the write end waits, the read end does not. */
    if ((rv = kiv_file_pipe_create_ex(&in, &out, KIV_WRITE_BLOCK, pool)) != KIV_SUCCESS) {
        fprintf(stderr, "pipe: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    rv = kiv_file_read(in, buf, &n);
    printf("empty pipe: %s\n", KIV_STATUS_IS_EAGAIN(rv) ? "KIV_EAGAIN" : "something else");

    kiv_file_pipe_timeout_set(in, 10000000); /* now reads wait up to 10 s, then KIV_TIMEUP */
    if (kiv_thread_create(&thread, NULL, writer, out, pool) != KIV_SUCCESS) {
        return 1;
    }
    for (;;) {
        n = sizeof buf;
        rv = kiv_file_read(in, buf, &n); /* whatever has arrived, maybe less than a line */
        if (rv != KIV_SUCCESS) {
            break;
        }
        fwrite(buf, 1, n, stdout);
    }
    kiv_thread_join(&result, thread);
    if (rv != KIV_EOF || result != KIV_SUCCESS) {
        fprintf(stderr, "read: %s\n", kiv_strerror(rv != KIV_EOF ? rv : result, text, sizeof text));
        return 1;
    }
    puts("end of input");
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
