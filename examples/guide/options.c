/* Command-line options, long and short, with operands moved behind them. */
#include <stdio.h>

#include "kiv.h"

int main(int argc, const char *const *argv) {
    static const kiv_getopt_option_t options[] = {
        {"verbose", 'v', 0, "say more"},
        {"output", 'o', 1, "write to this file"},
        {NULL, 0, 0, NULL},
    };
    kiv_pool_t *pool;
    kiv_getopt_t *opt;
    int ch;
    const char *arg;
    kiv_status_t rv;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    if (kiv_getopt_init(&opt, pool, argc, argv) != KIV_SUCCESS) {
        return 1;
    }
    opt->interleave = 1; /* "prog a -v b" gives -v, then operands a b */
    while ((rv = kiv_getopt_long(opt, options, &ch, &arg)) != KIV_EOF) {
        if (rv != KIV_SUCCESS) {
            continue; /* the parser printed why; a rejected option is not an operand */
        }
        printf("option %c%s%s\n", ch, arg ? " " : "", arg ? arg : "");
    }
    for (int i = opt->next_index; i < opt->argc; ++i) {
        printf("operand %s\n", opt->argv[i]);
    }
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
