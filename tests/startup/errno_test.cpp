// Status codes: folding of Windows errors, the status tests, and the texts
// of every band.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "kiv_test.h"

namespace {

// Folding shifts a nonzero Windows error by 720000 and unfolding takes it off again, so 5 becomes
// 720005 and Winsock's 10035 becomes 730035. Zero has to stay zero in both directions, or success
// would turn into the failure code 720000.
TEST(Status, FoldingRules) {
    EXPECT_EQ(KIV_FROM_OS_ERROR(0), 0);
    EXPECT_EQ(KIV_TO_OS_ERROR(0), 0);
    EXPECT_EQ(KIV_FROM_OS_ERROR(5), 720005);
    EXPECT_EQ(KIV_TO_OS_ERROR(720005), 5);
    EXPECT_EQ(KIV_FROM_OS_ERROR(WSAEWOULDBLOCK), 730035);
    // Each setter stands directly before the getter that reads it back, since a call in between
    // could replace the thread's last error. WSAECONNRESET is 10054, hence 730054.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(kiv_get_os_error(), 720005);
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(kiv_get_netos_error(), 730054);
}

// The numbers are written out as literals so that a moved band or a renumbered code fails here. An
// own code is its band's start plus an offset: KIV_EGENERAL is 20000 + 14, KIV_EOF is 70000 + 14
// and KIV_ENOTSOCK is 620000 + 15.
TEST(Status, BandsAndOwnCodes) {
    EXPECT_EQ(KIV_OS_START_ERROR, 20000);
    EXPECT_EQ(KIV_OS_START_STATUS, 70000);
    EXPECT_EQ(KIV_OS_START_USERERR, 120000);
    EXPECT_EQ(KIV_OS_START_CANONERR, 620000);
    EXPECT_EQ(KIV_OS_START_EAIERR, 670000);
    EXPECT_EQ(KIV_OS_START_SYSERR, 720000);
    EXPECT_EQ(KIV_ENOTSOCK, 620015);
    EXPECT_EQ(KIV_EGENERAL, 20014);
    EXPECT_EQ(KIV_EOF, 70014);
    EXPECT_EQ(KIV_EBUSY, 70025);
    // The C run-time values of this platform.
    EXPECT_EQ(KIV_ENOENT, 2);
    EXPECT_EQ(KIV_EAGAIN, 11);
    EXPECT_EQ(KIV_ENAMETOOLONG, 38);
}

// Each status runs through all seven tests, so the zeros in a row matter as much as the ones: they
// catch a test that accepts too much. The last two rows, success and the bare band start 720000,
// must satisfy none.
TEST(Status, Tests) {
    struct Case {
        kiv_status_t s;
        // The flags stand in the order of the checks in the loop below; a new condition needs a
        // column in every row and a check there.
        bool enoent, eexist, eacces, enotdir, eagain, eintr, timeup;
    } cases[] = {
        {KIV_ENOENT, 1, 0, 0, 0, 0, 0, 0}, {720002, 1, 0, 0, 0, 0, 0, 0},
        {720003, 1, 0, 0, 1, 0, 0, 0},  // ERROR_PATH_NOT_FOUND is both
        {720018, 1, 0, 0, 0, 0, 0, 0},     {720110, 1, 0, 0, 0, 0, 0, 0},
        {KIV_EEXIST, 0, 1, 0, 0, 0, 0, 0}, {720080, 0, 1, 0, 0, 0, 0, 0},
        {720183, 0, 1, 0, 0, 0, 0, 0},     {720005, 0, 0, 1, 0, 0, 0, 0},
        {720032, 0, 0, 1, 0, 0, 0, 0},     {720033, 0, 0, 1, 0, 1, 0, 0},  // ERROR_LOCK_VIOLATION is both
        {720267, 0, 0, 0, 1, 0, 0, 0},     {KIV_EAGAIN, 0, 0, 0, 0, 1, 0, 0},
        {730035, 0, 0, 0, 0, 1, 0, 0},     {720232, 0, 0, 0, 0, 1, 0, 0},
        {KIV_EINTR, 0, 0, 0, 0, 0, 1, 0},  {730004, 0, 0, 0, 0, 0, 1, 0},
        {KIV_TIMEUP, 0, 0, 0, 0, 0, 0, 1}, {720258, 0, 0, 0, 0, 0, 0, 1},
        {730060, 0, 0, 0, 0, 0, 0, 1},     {KIV_SUCCESS, 0, 0, 0, 0, 0, 0, 0},
        {720000, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The rows share the same check lines, so only this trace tells which status failed.
        SCOPED_TRACE(c.s);
        // Both sides compare as numbers, with the flag as 0 or 1. A test macro that gave another
        // nonzero value for true would fail here.
        EXPECT_EQ(KIV_STATUS_IS_ENOENT(c.s), c.enoent);
        EXPECT_EQ(KIV_STATUS_IS_EEXIST(c.s), c.eexist);
        EXPECT_EQ(KIV_STATUS_IS_EACCES(c.s), c.eacces);
        EXPECT_EQ(KIV_STATUS_IS_ENOTDIR(c.s), c.enotdir);
        EXPECT_EQ(KIV_STATUS_IS_EAGAIN(c.s), c.eagain);
        EXPECT_EQ(KIV_STATUS_IS_EINTR(c.s), c.eintr);
        EXPECT_EQ(KIV_STATUS_IS_TIMEUP(c.s), c.timeup);
    }
}

// The network tests, each against every code any of them knows, so that a
// code counts for its own condition and for no other.
TEST(Status, NetworkTests) {
    // One label per row is enough because these six conditions exclude each other, unlike the
    // flags in the table above. No check compares against none, so a row with that label expects
    // all six tests to be false.
    enum { reset, refused, aborted, timedout, unreachable, inuse, none };
    const struct {
        kiv_status_t s;
        int is;
    } cases[] = {
        {KIV_ECONNRESET, reset},
        {KIV_FROM_OS_ERROR(WSAECONNRESET), reset},
        {KIV_FROM_OS_ERROR(WSAENETRESET), reset},
        {KIV_FROM_OS_ERROR(ERROR_NETNAME_DELETED), reset},
        {KIV_ECONNREFUSED, refused},
        {KIV_FROM_OS_ERROR(WSAECONNREFUSED), refused},
        {KIV_FROM_OS_ERROR(ERROR_CONNECTION_REFUSED), refused},
        {KIV_ECONNABORTED, aborted},
        {KIV_FROM_OS_ERROR(WSAECONNABORTED), aborted},
        {KIV_FROM_OS_ERROR(ERROR_CONNECTION_ABORTED), aborted},
        {KIV_ETIMEDOUT, timedout},
        {KIV_TIMEUP, timedout},
        {KIV_FROM_OS_ERROR(WSAETIMEDOUT), timedout},
        {KIV_FROM_OS_ERROR(WAIT_TIMEOUT), timedout},
        {KIV_FROM_OS_ERROR(ERROR_SEM_TIMEOUT), timedout},
        {KIV_FROM_OS_ERROR(ERROR_TIMEOUT), timedout},
        {KIV_EHOSTUNREACH, unreachable},
        {KIV_FROM_OS_ERROR(WSAEHOSTUNREACH), unreachable},
        {KIV_FROM_OS_ERROR(WSAENETUNREACH), unreachable},
        {KIV_FROM_OS_ERROR(ERROR_HOST_UNREACHABLE), unreachable},
        {KIV_FROM_OS_ERROR(ERROR_NETWORK_UNREACHABLE), unreachable},
        {KIV_EADDRINUSE, inuse},
        {KIV_FROM_OS_ERROR(WSAEADDRINUSE), inuse},
        // Near misses: none of them.
        {KIV_SUCCESS, none},
        {KIV_EOF, none},
        {KIV_ENOTSOCK, none},
        {KIV_FROM_OS_ERROR(WSAEWOULDBLOCK), none},
        {KIV_FROM_OS_ERROR(WSAEADDRNOTAVAIL), none},
        {KIV_FROM_OS_ERROR(WSAENOTCONN), none},
        {KIV_FROM_OS_ERROR(WSAESHUTDOWN), none},
        {KIV_FROM_OS_ERROR(WSAEACCES), none},
        {KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED), none},
        {10054, none},  // a bare Winsock number is no folded status
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        // For a row labelled reset this comparison is true and the five below it are false.
        // WSAENETRESET, for example, must count as a reset and not as an aborted connection.
        EXPECT_EQ(KIV_STATUS_IS_ECONNRESET(c.s), c.is == reset);
        EXPECT_EQ(KIV_STATUS_IS_ECONNREFUSED(c.s), c.is == refused);
        EXPECT_EQ(KIV_STATUS_IS_ECONNABORTED(c.s), c.is == aborted);
        EXPECT_EQ(KIV_STATUS_IS_ETIMEDOUT(c.s), c.is == timedout);
        EXPECT_EQ(KIV_STATUS_IS_EHOSTUNREACH(c.s), c.is == unreachable);
        EXPECT_EQ(KIV_STATUS_IS_EADDRINUSE(c.s), c.is == inuse);
    }
    // The canonical codes sit in their band, each its own.
    const kiv_status_t canonical[] = {KIV_EADDRINUSE, KIV_ECONNABORTED, KIV_ECONNREFUSED,
                                      KIV_ECONNRESET, KIV_EHOSTUNREACH, KIV_ETIMEDOUT};
    // The loop holds each code between 620015 and 670000, both excluded, so a canonical code can
    // neither fall on KIV_ENOTSOCK nor run into the next band.
    for (kiv_status_t code : canonical) {
        EXPECT_GT(code, KIV_ENOTSOCK);
        EXPECT_LT(code, KIV_OS_START_EAIERR);
    }
    // Only the two ends are pinned to exact numbers; the four codes between them are held by the
    // range check alone.
    EXPECT_EQ(KIV_EADDRINUSE, 620016);
    EXPECT_EQ(KIV_ETIMEDOUT, 620021);
}

// Returns the text for a status as the caller of a buffer of exactly size bytes would see it,
// terminator included in the count. The size must be at least 1, since an empty buffer can hold no
// terminator and would fail the check.
std::string text_of(kiv_status_t s, kiv_size_t size = 256) {
    // The filler is a nonzero byte, so a terminator found later was written by kiv_strerror and
    // was not there from the start.
    std::string buf(size, '\x7f');
    kiv_strerror(s, buf.data(), size);
    // The search covers just the size bytes handed out, not the terminator std::string keeps
    // behind them. That one still bounds the copy below when this check fails. EXPECT is needed
    // here, as ASSERT works only in functions returning void.
    EXPECT_NE(std::memchr(buf.data(), '\0', size), nullptr) << "not terminated";
    return buf.c_str();
}

// The rows walk the bands upwards. Gaps from 20001 to 119999 give the "not specified yet" text,
// 120000 up to 719999 gives "does not understand" where no code is defined, and a folded error
// without a text is named by its unfolded number, 99999 for 819999.
TEST(StatusText, OwnCodesAndFallbacks) {
    struct Case {
        kiv_status_t s;
        const char *text;
    } cases[] = {
        {KIV_ENOPOOL, "A new pool could not be created."},
        {KIV_EGENERAL, "Internal error"},
        {KIV_EPATHWILD, "The given path contained wildcard characters"},
        {KIV_EOF, "End of file found"},
        {KIV_EMISMATCH, "passwords do not match"},
        {KIV_ENOTENOUGHENTROPY, "The random generator has not gathered enough entropy yet"},
        {KIV_EBUSY, "The lock could not be taken without waiting"},
        {KIV_ENOTSOCK, "The object has no open socket"},
        {20001, "Error string not specified yet"},
        {20003, "Error string not specified yet"},
        {20018, "Error string not specified yet"},
        {20026, "Error string not specified yet"},
        {70009, "Error string not specified yet"},
        {119999, "Error string not specified yet"},
        {120000, "KIV does not understand this error code"},
        {650000, "KIV does not understand this error code"},
        {670003, "KIV does not understand this error code"},
        {719999, "KIV does not understand this error code"},
        {720000 + 99999, "Unrecognized Win32 error code 99999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(text_of(c.s), c.text);
    }
}

// Every status code the headers name, each of which the library returns
// somewhere, has a text of its own: neither the text of an unknown code nor
// the one of a code without a text. The table is checked against the
// headers themselves, so a new code cannot be left out of it.
#define KIV_CODE(name) \
    { #name, name }
// The names are compared in both directions: one in a header but not in the table fails, and so
// does one in the table that the headers no longer define. Only then does the text check cover the
// full set.
TEST(StatusText, EveryCodeTheHeadersNameHasAText) {
    // KIV_CODE turns the name into a string before macro expansion, so the key is "KIV_ENOENT" and
    // not the number behind it. That spelling is what the header scan below collects.
    const std::map<std::string, kiv_status_t> codes = {
        KIV_CODE(KIV_ENOENT),       KIV_CODE(KIV_EINTR),         KIV_CODE(KIV_EBADF),
        KIV_CODE(KIV_EAGAIN),       KIV_CODE(KIV_ENOMEM),        KIV_CODE(KIV_EACCES),
        KIV_CODE(KIV_EEXIST),       KIV_CODE(KIV_ENOTDIR),       KIV_CODE(KIV_EINVAL),
        KIV_CODE(KIV_ENOSPC),       KIV_CODE(KIV_ENAMETOOLONG),  KIV_CODE(KIV_ERANGE),
        KIV_CODE(KIV_ENOPOOL),      KIV_CODE(KIV_EBADDATE),      KIV_CODE(KIV_EINVALSOCK),
        KIV_CODE(KIV_ENOPROC),      KIV_CODE(KIV_ENOTIME),       KIV_CODE(KIV_ENODIR),
        KIV_CODE(KIV_ENOLOCK),      KIV_CODE(KIV_ENOPOLL),       KIV_CODE(KIV_ENOSOCKET),
        KIV_CODE(KIV_ENOTHREAD),    KIV_CODE(KIV_ENOTHDKEY),     KIV_CODE(KIV_EGENERAL),
        KIV_CODE(KIV_ENOSHMAVAIL),  KIV_CODE(KIV_EBADIP),        KIV_CODE(KIV_EBADMASK),
        KIV_CODE(KIV_EDSOOPEN),     KIV_CODE(KIV_EABSOLUTE),     KIV_CODE(KIV_ERELATIVE),
        KIV_CODE(KIV_EINCOMPLETE),  KIV_CODE(KIV_EABOVEROOT),    KIV_CODE(KIV_EBADPATH),
        KIV_CODE(KIV_EPATHWILD),    KIV_CODE(KIV_EPROC_UNKNOWN), KIV_CODE(KIV_ENOTENOUGHENTROPY),
        KIV_CODE(KIV_INCHILD),      KIV_CODE(KIV_INPARENT),      KIV_CODE(KIV_DETACH),
        KIV_CODE(KIV_NOTDETACH),    KIV_CODE(KIV_CHILD_DONE),    KIV_CODE(KIV_CHILD_NOTDONE),
        KIV_CODE(KIV_TIMEUP),       KIV_CODE(KIV_INCOMPLETE),    KIV_CODE(KIV_BADCH),
        KIV_CODE(KIV_BADARG),       KIV_CODE(KIV_EOF),           KIV_CODE(KIV_NOTFOUND),
        KIV_CODE(KIV_ANONYMOUS),    KIV_CODE(KIV_FILEBASED),     KIV_CODE(KIV_KEYBASED),
        KIV_CODE(KIV_EINIT),        KIV_CODE(KIV_ENOTIMPL),      KIV_CODE(KIV_EMISMATCH),
        KIV_CODE(KIV_EBUSY),        KIV_CODE(KIV_ENOTSOCK),      KIV_CODE(KIV_ECONNRESET),
        KIV_CODE(KIV_ECONNREFUSED), KIV_CODE(KIV_ECONNABORTED),  KIV_CODE(KIV_ETIMEDOUT),
        KIV_CODE(KIV_EHOSTUNREACH), KIV_CODE(KIV_EADDRINUSE),
    };
    // Every status code defined in a public header: an errno name, or an
    // offset into one of the library's own bands.
    std::set<std::string> named;
    // The first group is the macro's name, the second the rest of the line, which the next pattern
    // judges.
    const std::regex define(R"(^\s*#\s*define\s+(KIV_[A-Z0-9_]+)\s+(.*)$)");
    // The value has to fill the rest of the line in just this form, such as ENOENT or
    // (KIV_OS_START_STATUS + 14). A definition with other spacing or a comment behind it is not
    // picked up, and its row in the table then fails as no longer in the headers.
    const std::regex status_value(R"(^(E[A-Z]+|\(KIV_OS_START_(ERROR|STATUS|CANONERR) \+ [0-9]+\))\s*$)");
    // The path is joined from adjacent literals, so KIV_SOURCE_DIR must be a string literal. Z: is
    // the drive under which Wine shows the Unix root. Subdirectories of include are not searched.
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path("Z:" KIV_SOURCE_DIR) / "include")) {
        std::ifstream header(entry.path());
        std::string line;
        while (std::getline(header, line)) {
            std::smatch m;
            // The second match takes no result object, so m still holds the groups of the first.
            // They point into line and are copied out before the next getline overwrites it.
            if (std::regex_match(line, m, define) && std::regex_match(m[2].str(), status_value)) {
                named.insert(m[1].str());
            }
        }
    }
    // With no headers read, the first loop below would pass without checking anything and the
    // second would blame every name, so the test stops here instead.
    ASSERT_GT(named.size(), 40u) << "the headers were read";
    for (const std::string &name : named) {
        EXPECT_TRUE(codes.count(name) == 1) << name << " is missing from this table";
    }
    for (const auto &[name, code] : codes) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(named.count(name) == 1) << "no longer in the headers";
        const std::string t = text_of(code);
        EXPECT_FALSE(t.empty());
        EXPECT_NE(t, "KIV does not understand this error code");
        EXPECT_NE(t, "Error string not specified yet");
        // Searching backwards from position 0 is a test for a prefix: the result is either 0 or
        // npos. "Unknown error" is how the C run-time begins its text for a number it does not
        // know.
        EXPECT_EQ(t.rfind("Unknown error", 0), std::string::npos) << t;
    }
}
#undef KIV_CODE

// The system's texts come with their inserts ignored; none is left as a
// raw "%1" (error 193, "%1 is not a valid Win32 application." on Windows,
// has one under Wine too).
TEST(StatusText, SystemTextsLeaveNoInsertRaw) {
    // The digit starts at 1 because %0 is no insert: in message texts it marks an end without a
    // line break.
    const std::regex insert("%[1-9]");
    int with_inserts = 0;
    for (DWORD n = 0; n < 16000; ++n) {
        char raw[1024];
        // With inserts ignored, the system leaves "%1" in the raw text, which is how the loop
        // finds the numbers worth testing. The length excludes the terminator and is 0 where there
        // is no text or it does not fit.
        const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                         n, 0, raw, sizeof raw, nullptr);
        if (len == 0 || !std::regex_search(std::string(raw, len), insert)) {
            continue;
        }
        ++with_inserts;
        SCOPED_TRACE(n);
        // The buffer is as large as the raw one, so that a long system text is not replaced by a
        // fallback for lack of room, which would make the checks below judge the wrong text.
        const std::string t = text_of(KIV_FROM_OS_ERROR(n), 1024);
        EXPECT_FALSE(std::regex_search(t, insert)) << t;
        EXPECT_NE(t.find('?'), std::string::npos) << t;
    }
    // Without this count the test would pass on a system where the loop found nothing to check.
    EXPECT_GT(with_inserts, 0) << "the system has texts with inserts (193 among them)";
}

// Numbers below 20000, the start of the first band, belong to the C run-time, and 19999 is the
// last of them. The expected text is asked of strerror here, so the test does not depend on its
// wording.
TEST(StatusText, ErrnoValuesComeFromTheCRuntime) {
    for (int e : {0, 2, 13, 22, 38, -1, 19999}) {
        SCOPED_TRACE(e);
        // The run-time may hand out a buffer that its next strerror call overwrites. That does no
        // harm here, since a call made inside text_of would be for the same number.
        const char *crt = std::strerror(e);
        EXPECT_EQ(text_of(e), crt != nullptr ? crt : "KIV does not understand this error code");
    }
}

TEST(StatusText, SystemTextsAreUtf8WithoutLineBreaks) {
    const std::string t = text_of(KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(t.empty());
    // The system ends its message texts with a carriage return and a line feed, so a text passed
    // on as it came would fail.
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(t.rfind("Unrecognized", 0), std::string::npos) << t;
}

TEST(StatusText, WinsockFallbackWhereTheSystemHasNoText) {
    // Wine has no message text for some Winsock errors; Windows has one.
    // Either way there is a text, and the fallback table supplies ours.
    char probe[512];
    // Asks the system the same question directly, so the test knows which of the two texts to
    // expect instead of guessing from the platform.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 10035,
                                   0, probe, sizeof(probe), nullptr);
    const std::string t = text_of(KIV_FROM_OS_ERROR(10035));
    if (n == 0) {
        EXPECT_EQ(t, "Operation would block");
    } else {
        // The system's own text must win over the table row where there is one; equality would
        // mean the fallback had been used.
        EXPECT_NE(t, "Operation would block");
        EXPECT_FALSE(t.empty());
    }
}

// The size counts the terminator: 8 bytes leave seven characters, 4 leave three and 1 leaves an
// empty text.
TEST(StatusText, ShortBuffersFallBackAndTruncate) {
    // The system text does not fit in 8 bytes; with no table row the
    // "Unrecognized" text is truncated instead.
    EXPECT_EQ(text_of(KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND), 8), "Unrecog");
    // This number has a row in the fallback table, so its text is cut to seven characters and not
    // the "Unrecognized" one.
    EXPECT_EQ(text_of(KIV_FROM_OS_ERROR(10060), 8), "Connect");
    EXPECT_EQ(text_of(KIV_EOF, 4), "End");
    EXPECT_EQ(text_of(KIV_EOF, 1), "");
    // 33 bytes hold 32 characters, which cuts 99999 after its second digit.
    EXPECT_EQ(text_of(720000 + 99999, 33), "Unrecognized Win32 error code 99");

    // A size of 0 must write nothing, not even a terminator, and return the pointer it was given,
    // null included. The array has no terminator, so the comparison below names its length;
    // text_of cannot be used, as it demands a terminator.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(kiv_strerror(KIV_EOF, untouched, 0), untouched);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
    EXPECT_EQ(kiv_strerror(KIV_EOF, nullptr, 0), nullptr);
}

}  // namespace
