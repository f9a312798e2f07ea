/** @file
 * kiv: time values, their broken-down form, conversions between universal,
 * local and fixed-offset time and to the Windows native forms, sleeping, and
 * the fixed and strftime-style text forms of a time. */
#ifndef KIV_TIME_H
#define KIV_TIME_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Microseconds since 1970-01-01 00:00:00 UTC; negative before the epoch. */
typedef kiv_int64_t kiv_time_t;
/** A duration in microseconds. */
typedef kiv_int64_t kiv_interval_time_t;

#define KIV_USEC_PER_SEC ((kiv_time_t)1000000)
#define kiv_time_sec(time) ((time) / KIV_USEC_PER_SEC)
#define kiv_time_usec(time) ((time) % KIV_USEC_PER_SEC)
#define kiv_time_msec(time) (((time) / 1000) % 1000)
#define kiv_time_as_msec(time) ((time) / 1000)
#define kiv_time_from_sec(sec) ((kiv_time_t)(sec)*KIV_USEC_PER_SEC)
#define kiv_time_make(sec, usec) ((kiv_time_t)(sec)*KIV_USEC_PER_SEC + (kiv_time_t)(usec))

/** The exploded time: eleven signed 32-bit fields in this order. */
typedef struct kiv_time_exp_t {
    kiv_int32_t tm_usec;   /* microseconds past the second */
    kiv_int32_t tm_sec;    /* seconds past the minute, 0 to 59 */
    kiv_int32_t tm_min;    /* minutes past the hour, 0 to 59 */
    kiv_int32_t tm_hour;   /* hours past midnight, 0 to 23 */
    kiv_int32_t tm_mday;   /* day of the month, from 1 */
    kiv_int32_t tm_mon;    /* month, 0 (January) to 11 */
    kiv_int32_t tm_year;   /* years since 1900 */
    kiv_int32_t tm_wday;   /* days since Sunday, 0 to 6 */
    kiv_int32_t tm_yday;   /* days since 1 January, 0 to 365 */
    kiv_int32_t tm_isdst;  /* daylight-saving hours in effect (0 outside daylight time) */
    kiv_int32_t tm_gmtoff; /* seconds east of UTC */
} kiv_time_exp_t;

/** The Windows FILETIME and SYSTEMTIME records, named by their structure tags
 * so that this header needs no <windows.h>. */
typedef struct _FILETIME kiv_os_imp_time_t;
typedef struct _SYSTEMTIME kiv_os_exp_time_t;

/** The current time. */
KIV_DECLARE(kiv_time_t) kiv_time_now(void);

/** Microseconds on a clock for deadlines and intervals: it counts from an
 * unspecified start (the system's), at a fixed rate, and never goes back:
 * no thread ever gets a value below one already returned in the process.
 * Setting the date, the time zone or daylight time does not move it. Only
 * differences between two values mean anything; they have the resolution
 * of the system's performance counter (a microsecond or better). A
 * deadline: end = kiv_time_monotonic() + timeout, then wait for
 * end - kiv_time_monotonic() while that is positive. Never fails. */
KIV_DECLARE(kiv_interval_time_t) kiv_time_monotonic(void);

/** Stores a C run-time time value (seconds since the epoch) as a kiv_time_t.
 * Always KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_time_ansi_put(kiv_time_t *result, kiv_int32_t input);

/** Explode input in UTC. tm_usec is input % 1000000 with the sign of input
 * (-1 gives tm_usec -1 and 23:59:59). Times that have no Windows FILETIME
 * form (before 1601-01-01, or after the year 30828) give KIV_EBADDATE with
 * a zeroed record. */
KIV_DECLARE(kiv_status_t) kiv_time_exp_gmt(kiv_time_exp_t *result, kiv_time_t input);
/** Explode input at a fixed offset of offs seconds east of UTC: tm_gmtoff is
 * offs and tm_isdst 0. KIV_EBADDATE (zeroed record) as for kiv_time_exp_gmt
 * when the shifted time is out of range. */
KIV_DECLARE(kiv_status_t) kiv_time_exp_tz(kiv_time_exp_t *result, kiv_time_t input, kiv_int32_t offs);
/** Explode input in the system's local time zone (read once per process and
 * cached). tm_gmtoff is the offset in force at that moment, tm_isdst the
 * hours by which it exceeds the zone's standard offset. KIV_EBADDATE (zeroed
 * record) when out of range; the folded system error if the system refuses
 * the conversion. */
KIV_DECLARE(kiv_status_t) kiv_time_exp_lt(kiv_time_exp_t *result, kiv_time_t input);

/** Implode: the time of the fields of input read as UTC, ignoring tm_wday,
 * tm_yday, tm_isdst and tm_gmtoff. Fields out of their usual range carry
 * over (day 32 is in the next month), except tm_mon, which must be 0 to 11.
 * KIV_EBADDATE, *result untouched, for a moment before the epoch, a month out
 * of range, or a result beyond the range of kiv_time_t. */
KIV_DECLARE(kiv_status_t) kiv_time_exp_get(kiv_time_t *result, const kiv_time_exp_t *input);
/** As kiv_time_exp_get, then tm_gmtoff seconds are subtracted. */
KIV_DECLARE(kiv_status_t) kiv_time_exp_gmt_get(kiv_time_t *result, const kiv_time_exp_t *input);

/** Writes the FILETIME form of *kivtime into **ostime (the caller's record;
 * nothing is allocated). KIV_EBADDATE, record zeroed, when the time has no
 * FILETIME form (before 1601 or beyond the FILETIME range). */
KIV_DECLARE(kiv_status_t) kiv_os_imp_time_get(kiv_os_imp_time_t **ostime, kiv_time_t *kivtime);
/** Writes the SYSTEMTIME form of *kivexptime into **ostime: milliseconds are
 * tm_usec / 1000, each field is stored in 16 bits. Always KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_os_exp_time_get(kiv_os_exp_time_t **ostime, kiv_time_exp_t *kivexptime);
/** Converts the caller's FILETIME (read as a signed count). Always
 * KIV_SUCCESS; the pool is not used. */
KIV_DECLARE(kiv_status_t)
kiv_os_imp_time_put(kiv_time_t *kivtime, kiv_os_imp_time_t **ostime, kiv_pool_t *pool);
/** Converts the caller's SYSTEMTIME: tm_usec is milliseconds * 1000,
 * tm_isdst and tm_gmtoff are 0. KIV_EBADDATE, record zeroed, when the month
 * is not 1 to 12. The pool is not used. */
KIV_DECLARE(kiv_status_t)
kiv_os_exp_time_put(kiv_time_exp_t *kivtime, kiv_os_exp_time_t **ostime, kiv_pool_t *pool);

/** Suspends the calling thread for t microseconds, rounded down to whole
 * milliseconds; a negative interval sleeps 0 ms, never without limit. */
KIV_DECLARE(void) kiv_sleep(kiv_interval_time_t t);

/** Asks the system for a 1 ms timer resolution until the pool is cleared or
 * destroyed. Nothing happens when the system refuses or lacks the call, or
 * when the pool has no room to record the cleanup that gives it back (its
 * abort function is then told). */
KIV_DECLARE(void) kiv_time_clock_hires(kiv_pool_t *p);

/** Lengths of the fixed text forms, terminator included. */
#define KIV_RFC822_DATE_LEN 30
#define KIV_CTIME_LEN 25

/** @{ */
/** English three-letter names: months January first, days Sunday first. */
KIV_DECLARE_DATA extern const char kiv_month_snames[12][4];
KIV_DECLARE_DATA extern const char kiv_day_snames[7][4];
/** @} */

/** Writes the Internet-mail date of t in GMT, "Sun, 09 Sep 2001 01:46:40 GMT",
 * into date_str (at least KIV_RFC822_DATE_LEN bytes). KIV_EBADDATE with an
 * empty text when the year is outside 0 to 9999 or the time cannot be
 * exploded. */
KIV_DECLARE(kiv_status_t) kiv_rfc822_date(char *date_str, kiv_time_t t);
/** Writes the local date of t in the manner of ctime, "Sun Sep 09 01:46:40
 * 2001" (day zero-padded, no newline), into date_str (at least
 * KIV_CTIME_LEN bytes). KIV_EBADDATE with an empty text as for
 * kiv_rfc822_date. */
KIV_DECLARE(kiv_status_t) kiv_ctime(char *date_str, kiv_time_t t);
/** strftime-style formatting of *tm into s (max bytes, terminator included);
 * the length written goes to *retsize. Besides the C run-time's conversions
 * (a A b B c d H I j m M p S U w W x X y Y z Z %, with the "#" flag) it
 * knows %C, %D, %e, %r, %R and %T. %z and %Z both print the run-time's
 * name of the process's time zone, not an offset and not the zone of *tm.
 * A result that does not fit, a conversion
 * outside that set, or a field out of range for a conversion that reads it
 * gives length 0 and an empty buffer (nothing at all is written when max is
 * 0). Always KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t)
kiv_strftime(char *s, kiv_size_t *retsize, kiv_size_t max, const char *format, kiv_time_exp_t *tm);

#ifdef __cplusplus
}
#endif

#endif /* KIV_TIME_H */
