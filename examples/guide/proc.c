/* Child processes: a shell command whose standard output and standard
 * error both go into one pipe, read to the end, then the exit code. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    kiv_procattr_t *attr;
    kiv_file_t *rd, *wr;
    kiv_proc_t proc;
    char text[128];
    int code;
    kiv_exit_why_e why;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* One pipe, both ends waiting: the child's end must wait, since the
     * child's run-time writes to it like any handle. */
    kiv_status_t rv = kiv_file_pipe_create(&rd, &wr, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_procattr_create(&attr, pool);
    }
    if (rv == KIV_SUCCESS && (rv = kiv_procattr_child_out_set(attr, wr, NULL)) == KIV_SUCCESS &&
        (rv = kiv_procattr_child_err_set(attr, wr, NULL)) == KIV_SUCCESS) {
        rv = kiv_procattr_cmdtype_set(attr, KIV_SHELLCMD);
    }
    /* A shell command is text for the interpreter: "&" and "1>&2" act. */
    const char *const args[] = {"echo", "to", "stdout&", "echo", "to", "stderr", "1>&2", NULL};
    if (rv == KIV_SUCCESS) {
        rv = kiv_proc_create(&proc, "echo", args, NULL, attr, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "start: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    printf("command line: %s\n", proc.command_line);
    /* The child has its own copies now; without closing ours the read below
     * would never see the end of input. */
    kiv_file_close(wr);
    for (;;) {
        char buf[256];
        kiv_size_t n = sizeof buf;
        rv = kiv_file_read(rd, buf, &n);
        if (rv != KIV_SUCCESS) {
            break; /* KIV_EOF once the child (and every copy of the write end) is gone */
        }
        fwrite(buf, 1, n, stdout);
    }
    if (rv != KIV_EOF || kiv_proc_wait(&proc, &code, &why, KIV_WAIT) != KIV_CHILD_DONE) {
        fprintf(stderr, "read: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    printf("exit code %d (%s)\n", code, why == KIV_PROC_EXIT ? "exited" : "exception");
    kiv_pool_destroy(pool);
    kiv_terminate();
    return code == 0 ? 0 : 1;
}
