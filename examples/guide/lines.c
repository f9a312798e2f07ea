/* Line readers: a child's output read line by line, each line with its
 * length; a line longer than the bound comes in pieces, and a last line
 * without a line end is told apart from the end of the input. */
#include <stdio.h>

#include "kiv.h"

static const char *kind(kiv_status_t rv) {
    return rv == KIV_SUCCESS ? "line" : rv == KIV_INCOMPLETE ? "piece" : "no line end";
}

int main(void) {
    kiv_pool_t *pool, *scratch;
    kiv_procattr_t *attr;
    kiv_proc_t proc;
    kiv_linereader_t *reader;
    char text[128];
    int code, pieces = 0;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS ||
        kiv_pool_create(&scratch, pool) != KIV_SUCCESS) {
        return 1;
    }
    /* The child's standard output comes into a pipe: proc.out. */
    kiv_status_t rv = kiv_procattr_create(&attr, pool);
    if (rv == KIV_SUCCESS &&
        (rv = kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE)) == KIV_SUCCESS) {
        rv = kiv_procattr_cmdtype_set(attr, KIV_SHELLCMD);
    }
    /* A short line, one longer than the bound below, and one without a line
     * end ("set /p" with no input prints its text as it stands). */
    if (rv == KIV_SUCCESS) {
        rv = kiv_proc_create(&proc, "echo first& echo a line longer than the bound& <nul set /p =last", NULL,
                             NULL, attr, pool);
    }
    /* Output from others: bound what one read may hand out (16 bytes). */
    if (rv == KIV_SUCCESS) {
        rv = kiv_linereader_file_create(&reader, proc.out, 16, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "start: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    do {
        char *line;
        kiv_size_t len;
        kiv_pool_clear(scratch); /* each line is copied into this pool */
        rv = kiv_linereader_read(&line, &len, reader, scratch);
        if (len > 0) { /* a whole line, a piece of a long one, or a last line */
            kiv_size_t shown = len;
            if (rv == KIV_SUCCESS) { /* the line end is part of the line: "\r\n" from this child */
                shown -= len > 1 && line[len - 2] == '\r' ? 2 : 1;
            }
            printf("%-11s %2u bytes: [%.*s]\n", kind(rv), (unsigned)len, (int)shown, line);
            ++pieces;
        }
    } while (rv == KIV_SUCCESS || rv == KIV_INCOMPLETE); /* then KIV_EOF, or the pipe's error */
    if (rv != KIV_EOF || kiv_proc_wait(&proc, &code, NULL, KIV_WAIT) != KIV_CHILD_DONE) {
        fprintf(stderr, "read: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    printf("%d reads gave bytes; the child's exit code %d\n", pieces, code);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return code == 0 && pieces == 4 ? 0 : 1;
}
