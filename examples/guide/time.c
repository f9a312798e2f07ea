/* Time: microseconds since 1970, broken-down times and date texts, and an
 * interval measured on the monotonic clock. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    char date[KIV_RFC822_DATE_LEN];
    char text[64];
    kiv_size_t len;
    kiv_time_exp_t tm;
    if (kiv_initialize() != KIV_SUCCESS) {
        return 1;
    }
    kiv_time_t now = kiv_time_now();
    kiv_rfc822_date(date, now);
    kiv_time_exp_lt(&tm, now);
    /* %z and %Z both print the C run-time's time-zone name, not an offset. */
    kiv_strftime(text, &len, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
    printf("%s\n%s (offset %d s)\n", date, text, (int)tm.tm_gmtoff);
    /* Intervals and deadlines on the monotonic clock: a change of the date
     * moves kiv_time_now, never this. */
    kiv_interval_time_t start = kiv_time_monotonic();
    kiv_sleep(1000); /* microseconds */
    kiv_snprintf(text, sizeof text, "%lld us later", kiv_time_monotonic() - start);
    puts(text);
    kiv_terminate();
    return 0;
}
