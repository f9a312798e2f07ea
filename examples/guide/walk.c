/* Directory walks: every entry under a folder, depth first, with the
 * folders whose names start with a dot left out, and the files' total. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

static kiv_status_t make_file(const char *path, kiv_pool_t *pool) {
    kiv_file_t *file;
    kiv_status_t rv = kiv_file_open(&file, path, KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE,
                                    KIV_FPROT_OS_DEFAULT, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_file_write_full(file, path, strlen(path), NULL); /* its own name as its bytes */
        kiv_file_close(file);
    }
    return rv;
}

int main(void) {
    static const char *const files[] = {"site/index.html", "site/css/main.css", "site/css/print.css",
                                        "site/.cache/page.tmp"};
    kiv_pool_t *pool;
    kiv_dir_walk_t *walk;
    kiv_finfo_t info;
    char text[128];
    int count = 0, failures = 0;
    long long bytes = 0;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* A small tree to walk; an existing folder is success here. */
    kiv_status_t rv = kiv_dir_make_recursive("site/css", KIV_FPROT_OS_DEFAULT, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_dir_make_recursive("site/.cache", KIV_FPROT_OS_DEFAULT, pool);
    }
    for (int i = 0; i < 4 && rv == KIV_SUCCESS; ++i) {
        rv = make_file(files[i], pool);
    }
    /* Flags 0: a link is handed out as an entry (KIV_LNK) and not entered. */
    if (rv == KIV_SUCCESS) {
        rv = kiv_dir_walk_open(&walk, "site", 0, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "site: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    /* Each folder comes right before its contents; "." and ".." never come. */
    while ((rv = kiv_dir_walk_read(&info, KIV_FINFO_TYPE | KIV_FINFO_SIZE, walk)) != KIV_EOF) {
        if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) {
            /* One entry failed (a folder that cannot be listed, say): info
             * names it, and the walk goes on with the next read. */
            fprintf(stderr, "%s: %s\n", info.fname, kiv_strerror(rv, text, sizeof text));
            ++failures;
            continue;
        }
        int indent = 2 * (kiv_dir_walk_depth(walk) - 1); /* 1 for the entries of "site" */
        if (info.filetype == KIV_DIR && info.name[0] == '.') {
            kiv_dir_walk_skip(walk); /* leaves out what is inside the folder just read */
            printf("%*s%s/ (left out)\n", indent, "", info.name);
        } else if (info.filetype == KIV_DIR) {
            printf("%*s%s/\n", indent, "", info.name);
        } else {
            /* fname is the path from the walk's top: "site/css/main.css". */
            printf("%*s%-12s %lld bytes, %s\n", indent, "", info.name, info.size, info.fname);
            ++count;
            bytes += info.size;
        }
    }
    printf("%d files, %lld bytes\n", count, bytes);
    kiv_pool_destroy(pool); /* also ends a walk that was not read to its end */
    kiv_terminate();
    return count == 3 && failures == 0 ? 0 : 1;
}
