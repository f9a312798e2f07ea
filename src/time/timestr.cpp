// Text forms of a time: the Internet-mail date, the ctime date and the
// strftime-style formatter.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kiv_time.h"

extern "C" {

KIV_DECLARE_DATA extern const char kiv_month_snames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
KIV_DECLARE_DATA extern const char kiv_day_snames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // extern "C"

namespace {

// Both fixed forms index the name tables and write the year as four digits,
// so they refuse what would overrun a table or the fixed width.
bool printable(const kiv_time_exp_t &xt) noexcept {
    const int year = xt.tm_year + 1900;
    return xt.tm_wday >= 0 && xt.tm_wday <= 6 && xt.tm_mon >= 0 && xt.tm_mon <= 11 && xt.tm_year >= -1900 &&
           year <= 9999;
}

inline char *put_name(char *p, const char *name) noexcept {
    p[0] = name[0];
    p[1] = name[1];
    p[2] = name[2];
    return p + 3;
}

inline char *put2(char *p, int v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

inline char *put_year(char *p, int year) noexcept {
    p[0] = static_cast<char>('0' + year / 1000);
    p[1] = static_cast<char>('0' + year % 1000 / 100);
    p[2] = static_cast<char>('0' + year % 100 / 10);
    p[3] = static_cast<char>('0' + year % 10);
    return p + 4;
}

inline char *put_clock(char *p, const kiv_time_exp_t &xt) noexcept {
    p = put2(p, xt.tm_hour);
    *p++ = ':';
    p = put2(p, xt.tm_min);
    *p++ = ':';
    return put2(p, xt.tm_sec);
}

// The fields of struct tm that a conversion reads, as bits, and the ranges
// the C run-time's strftime insists on: msvcrt ends the process, or at best
// fails the whole call, when a field it reads is out of range.
enum Field : unsigned {
    kSec = 1u << 0,
    kMin = 1u << 1,
    kHour = 1u << 2,
    kMday = 1u << 3,
    kMon = 1u << 4,
    kYear = 1u << 5,
    kWday = 1u << 6,
    kYday = 1u << 7,
    kKnown = 1u << 8,  // a conversion the C run-time's strftime accepts
};

constexpr unsigned kDateFields = kMday | kMon | kYear;
constexpr unsigned kClockFields = kHour | kMin | kSec;

constexpr unsigned conversion_fields(char c) noexcept {
    switch (c) {
        case 'a':
        case 'A':
        case 'w': return kKnown | kWday;
        case 'b':
        case 'B':
        case 'm': return kKnown | kMon;
        case 'c': return kKnown | kDateFields | kClockFields;
        case 'x': return kKnown | kDateFields;
        case 'X': return kKnown | kClockFields;
        case 'd': return kKnown | kMday;
        case 'H':
        case 'I':
        case 'p': return kKnown | kHour;
        case 'j': return kKnown | kYday;
        case 'M': return kKnown | kMin;
        case 'S': return kKnown | kSec;
        case 'U':
        case 'W': return kKnown | kWday | kYday;
        case 'y':
        case 'Y': return kKnown | kYear;
        case 'z':
        case 'Z':
        case '%': return kKnown;
        default: return 0;
    }
}

bool fields_valid(const struct tm &tm, unsigned fields) noexcept {
    return (!(fields & kSec) || (tm.tm_sec >= 0 && tm.tm_sec <= 59)) &&
           (!(fields & kMin) || (tm.tm_min >= 0 && tm.tm_min <= 59)) &&
           (!(fields & kHour) || (tm.tm_hour >= 0 && tm.tm_hour <= 23)) &&
           (!(fields & kMday) || (tm.tm_mday >= 1 && tm.tm_mday <= 31)) &&
           (!(fields & kMon) || (tm.tm_mon >= 0 && tm.tm_mon <= 11)) &&
           (!(fields & kYear) || (tm.tm_year >= -1900 && tm.tm_year <= 8099)) &&
           (!(fields & kWday) || (tm.tm_wday >= 0 && tm.tm_wday <= 6)) &&
           (!(fields & kYday) || (tm.tm_yday >= 0 && tm.tm_yday <= 365));
}

// The rewritten format is built in a scratch buffer of max + 11 bytes: room
// for the longest rewrite ("%I:%M:%S %p") started just below max. Small
// formats use the stack.
constexpr std::size_t kRewriteRoom = 11;
constexpr std::size_t kStackScratch = 256;

class Scratch {
public:
    explicit Scratch(std::size_t size) noexcept
        : p_(size <= kStackScratch ? stack_ : static_cast<char *>(std::malloc(size))) {}
    ~Scratch() {
        if (p_ != stack_) {
            std::free(p_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    char *get() const noexcept { return p_; }

private:
    char stack_[kStackScratch];
    char *p_;
};

// Rewrites the six conversions the C run-time lacks (%C %D %e %r %R %T),
// checks every other conversion and the fields it reads, and hands the
// result to strftime. 0 with an empty buffer when the rewritten format
// reaches max, when a conversion or field is refused, or when strftime's
// result does not fit.
std::size_t win32_strftime_extra(char *s, std::size_t max, const char *format, const struct tm &tm) noexcept {
    if (max == 0) {
        return 0;
    }
    s[0] = '\0';
    if (max > SIZE_MAX - kRewriteRoom) {
        max = SIZE_MAX - kRewriteRoom;
    }
    Scratch scratch(max + kRewriteRoom);
    char *out = scratch.get();
    if (out == nullptr) {
        return 0;
    }
    auto append = [&](std::size_t &j, const char *text) noexcept {
        const std::size_t n = std::strlen(text);
        std::memcpy(out + j, text, n);
        j += n;
    };
    // A space-padded two-digit number is literal text for strftime; when it
    // does not fit in the room left, the walk ends with the empty result.
    auto append_2d = [&](std::size_t &j, int v) noexcept {
        if (max - j < 3) {
            j = max;
            return;
        }
        out[j++] = v < 10 ? ' ' : static_cast<char>('0' + v / 10);
        out[j++] = static_cast<char>('0' + v % 10);
    };

    std::size_t i = 0;
    std::size_t j = 0;
    while (format[i] != '\0' && j < max) {
        if (format[i] != '%') {
            out[j++] = format[i++];
            continue;
        }
        const char c = format[i + 1];
        unsigned fields = 0;
        switch (c) {
            case 'C': fields = kYear; break;
            case 'D': fields = kDateFields; break;
            case 'e': fields = kMday; break;
            case 'r':
            case 'T': fields = kClockFields; break;
            case 'R': fields = kHour | kMin; break;
            default: break;
        }
        if (fields != 0) {
            if (!fields_valid(tm, fields)) {
                return 0;
            }
            switch (c) {
                case 'C': append_2d(j, (tm.tm_year + 1900) / 100); break;
                case 'D': append(j, "%m/%d/%y"); break;
                case 'e': append_2d(j, tm.tm_mday); break;
                case 'r': append(j, "%I:%M:%S %p"); break;
                case 'R': append(j, "%H:%M"); break;
                default: append(j, "%H:%M:%S"); break;
            }
            i += 2;
            continue;
        }
        // Anything else goes to strftime as it stands, with the "#" flag
        // where given; it must be a conversion strftime knows, reading only
        // fields in range. The wday is read by the long forms of %c and %x.
        const bool alternate = c == '#';
        const char conv = alternate ? format[i + 2] : c;
        fields = conversion_fields(conv);
        if (alternate && (conv == 'c' || conv == 'x')) {
            fields |= kWday;
        }
        if (!(fields & kKnown) || !fields_valid(tm, fields)) {
            return 0;
        }
        out[j++] = '%';
        if (alternate) {
            out[j++] = '#';
        }
        out[j++] = conv;
        i += alternate ? 3 : 2;
    }
    if (j >= max) {
        return 0;
    }
    out[j] = '\0';
    const std::size_t n = std::strftime(s, max, out, &tm);
    if (n == 0) {
        s[0] = '\0';
    }
    return n;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_rfc822_date(char *date_str, kiv_time_t t) {
    kiv_time_exp_t xt;
    const kiv_status_t rv = kiv_time_exp_gmt(&xt, t);
    if (rv != KIV_SUCCESS || !printable(xt)) {
        date_str[0] = '\0';
        return rv != KIV_SUCCESS ? rv : KIV_EBADDATE;
    }
    char *p = put_name(date_str, kiv_day_snames[xt.tm_wday]);
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, xt.tm_mday);
    *p++ = ' ';
    p = put_name(p, kiv_month_snames[xt.tm_mon]);
    *p++ = ' ';
    p = put_year(p, xt.tm_year + 1900);
    *p++ = ' ';
    p = put_clock(p, xt);
    std::memcpy(p, " GMT", 5);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_ctime(char *date_str, kiv_time_t t) {
    kiv_time_exp_t xt;
    kiv_status_t rv = kiv_time_exp_lt(&xt, t);
    if (rv == KIV_SUCCESS && !printable(xt)) {
        rv = KIV_EBADDATE;
    }
    if (rv != KIV_SUCCESS) {
        date_str[0] = '\0';
        return rv;
    }
    char *p = put_name(date_str, kiv_day_snames[xt.tm_wday]);
    *p++ = ' ';
    p = put_name(p, kiv_month_snames[xt.tm_mon]);
    *p++ = ' ';
    p = put2(p, xt.tm_mday);
    *p++ = ' ';
    p = put_clock(p, xt);
    *p++ = ' ';
    p = put_year(p, xt.tm_year + 1900);
    *p = '\0';
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_strftime(char *s, kiv_size_t *retsize, kiv_size_t max, const char *format, kiv_time_exp_t *xt) {
    struct tm tm;
    std::memset(&tm, 0, sizeof(tm));
    tm.tm_sec = xt->tm_sec;
    tm.tm_min = xt->tm_min;
    tm.tm_hour = xt->tm_hour;
    tm.tm_mday = xt->tm_mday;
    tm.tm_mon = xt->tm_mon;
    tm.tm_year = xt->tm_year;
    tm.tm_wday = xt->tm_wday;
    tm.tm_yday = xt->tm_yday;
    tm.tm_isdst = xt->tm_isdst;
    *retsize = win32_strftime_extra(s, max, format, tm);
    return KIV_SUCCESS;
}

}  // extern "C"
