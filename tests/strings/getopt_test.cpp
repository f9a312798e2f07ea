// Command-line option parsing: tables of argument vectors with the expected
// sequence of options, arguments and statuses and the exact messages, and a
// differential test against the C library's getopt and getopt_long (the
// mingw-w64 runtime's under Wine, glibc's natively) where the rules agree.
#include <getopt.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

using kiv_test::PoolTest;

// The printer the tests install: collects the messages in a string.
int capture(void *arg, const char *format, ...) {
    // Text past 511 bytes is cut off by vsnprintf, which still terminates the buffer, so the
    // append is bounded. The returned count is the length the full text would have had, as with
    // printf-style functions.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    static_cast<std::string *>(arg)->append(buf);
    return n;
}

// The separator depends on whether any text has been written yet, so empty leading elements leave
// no space: {"", "a"} gives "a". The boundaries of elements that hold spaces are lost, which is
// fine for the short tokens used here.
std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

// Writes one parser result in the notation of the expected strings: "ok b=x" for an option with an
// argument, "ok a -" for one without, "badch z" for an error. The end of the scan is a bare "eof",
// so a leftover character or argument at that point does not affect the comparison. For errors the
// argument is left out as well.
std::string show(kiv_status_t status, int ch, const char *arg) {
    std::string s;
    switch (status) {
        case KIV_SUCCESS: s = "ok"; break;
        case KIV_EOF: return "eof";
        case KIV_BADCH: s = "badch"; break;
        case KIV_BADARG: s = "badarg"; break;
        default: s = std::to_string(status); break;
    }
    // Codes outside 0x20 to 0x7e are written as numbers: the long-only code 256 becomes " #256"
    // and an unset code " #0".
    s += ch >= 0x20 && ch < 0x7f ? std::string(" ") + static_cast<char>(ch) : " #" + std::to_string(ch);
    if (status == KIV_SUCCESS) {
        s += arg != nullptr ? std::string("=") + arg : std::string(" -");
    }
    return s;
}

class GetoptTest : public PoolTest {
protected:
    // Builds a parser over args and redirects its messages to the messages member. Each call
    // replaces the strings and pointers of the one before, so a parser from an earlier call must
    // not be used after the next. Collected messages are not cleared here; a test that compares
    // them per case does that itself. If init fails, the expectation is recorded and the caller
    // gets null.
    kiv_getopt_t *make(const std::vector<std::string> &args) {
        storage_ = args;
        ptrs_.clear();
        // The pointers are taken only once storage_ is complete, because assigning to it may move
        // or free the text they point at.
        for (const std::string &s : storage_) {
            ptrs_.push_back(s.c_str());
        }
        kiv_getopt_t *os = nullptr;
        EXPECT_KIV_OK(kiv_getopt_init(&os, pool, static_cast<int>(ptrs_.size()), ptrs_.data()));
        if (os != nullptr) {
            os->err_fn = capture;
            os->err_arg = &messages;
        }
        return os;
    }

    // Runs kiv_getopt to KIV_EOF; each result as show() writes it.
    std::vector<std::string> scan_short(kiv_getopt_t *os, const char *opts) {
        std::vector<std::string> seen;
        // The limit turns a parser that never reaches the end into a failed comparison, since the
        // list then lacks "eof", instead of a hanging test. Both outputs are reset each round so
        // that a value left from the previous option cannot pass for a new one.
        for (int guard = 0; guard < 50; ++guard) {
            char ch = 0;
            const char *arg = nullptr;
            const kiv_status_t st = kiv_getopt(os, opts, &ch, &arg);
            // Going through unsigned char keeps a byte of 0x80 or above positive where char is
            // signed, so it would show as "#255" and not "#-1".
            seen.push_back(show(st, static_cast<unsigned char>(ch), arg));
            if (st == KIV_EOF) {
                break;
            }
        }
        return seen;
    }

    // The long-option counterpart of scan_short. The code is an int from end to end, so values
    // such as 256 that fit no character arrive whole.
    std::vector<std::string> scan_long(kiv_getopt_t *os, const kiv_getopt_option_t *opts) {
        std::vector<std::string> seen;
        for (int guard = 0; guard < 50; ++guard) {
            int ch = 0;
            const char *arg = nullptr;
            const kiv_status_t st = kiv_getopt_long(os, opts, &ch, &arg);
            seen.push_back(show(st, ch, arg));
            if (st == KIV_EOF) {
                break;
            }
        }
        return seen;
    }

    std::string messages;

private:
    // Owns the text that ptrs_ points into; the two are only ever refilled together, by make().
    std::vector<std::string> storage_;
    std::vector<const char *> ptrs_;
};

TEST_F(GetoptTest, Init) {
    const char *argv[] = {"prog", "-a", "x"};
    kiv_getopt_t *os = nullptr;
    ASSERT_KIV_OK(kiv_getopt_init(&os, pool, 3, argv));
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->pool, pool);
    EXPECT_NE(os->err_fn, nullptr);
    EXPECT_EQ(os->err_arg, static_cast<void *>(stderr));
    EXPECT_EQ(os->next_index, 1);
    EXPECT_EQ(os->reset, 0);
    EXPECT_EQ(os->argc, 3);
    // The record holds its own pointer vector, which lets interleaved mode reorder it without
    // touching the caller's. It also has a null entry after the last argument, checked at argv[3],
    // although the array passed in has just three elements.
    EXPECT_NE(os->argv, argv);
    EXPECT_STREQ(os->argv[2], "x");
    EXPECT_EQ(os->argv[3], nullptr);
    EXPECT_STREQ(os->place, "");
    EXPECT_EQ(os->interleave, 0);
    EXPECT_EQ(os->skip_start, 1);
    EXPECT_EQ(os->skip_end, 1);

    // An empty vector is valid even with a null pointer and ends the scan on the first call. A
    // negative count, or a positive count with a null vector, is refused.
    ASSERT_KIV_OK(kiv_getopt_init(&os, pool, 0, nullptr));
    char ch = 0;
    const char *arg = nullptr;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_getopt(os, "a", &ch, &arg));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_getopt_init(&os, pool, -1, argv));
    // os still held the record from the successful call above, so this shows that a failed init
    // overwrites the caller's pointer with null.
    EXPECT_EQ(os, nullptr);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_getopt_init(&os, pool, 2, nullptr));
}

// Callers read and set the fields directly: the order is the interface.
TEST_F(GetoptTest, RecordLayout) {
    // The offsets are written in pointer and int sizes so that one set of checks serves 32-bit and
    // 64-bit builds. With p = 4 and i = 4, argv is at 28, place at 32 and skip_end at 44. With p =
    // 8, argv is at 40 and place at 48: the four ints before argv fill 16 bytes, so no padding
    // comes in between.
    const std::size_t p = sizeof(void *);
    const std::size_t i = sizeof(int);
    EXPECT_EQ(offsetof(kiv_getopt_t, pool), 0u);
    EXPECT_EQ(offsetof(kiv_getopt_t, err_fn), p);
    EXPECT_EQ(offsetof(kiv_getopt_t, err_arg), 2 * p);
    EXPECT_EQ(offsetof(kiv_getopt_t, next_index), 3 * p);
    EXPECT_EQ(offsetof(kiv_getopt_t, opt), 3 * p + i);
    EXPECT_EQ(offsetof(kiv_getopt_t, reset), 3 * p + 2 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, argc), 3 * p + 3 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, argv), 3 * p + 4 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, place), 4 * p + 4 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, interleave), 5 * p + 4 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, skip_start), 5 * p + 5 * i);
    EXPECT_EQ(offsetof(kiv_getopt_t, skip_end), 5 * p + 6 * i);
    EXPECT_EQ(offsetof(kiv_getopt_option_t, name), 0u);
    EXPECT_EQ(offsetof(kiv_getopt_option_t, optch), p);
    EXPECT_EQ(offsetof(kiv_getopt_option_t, has_arg), p + i);
    EXPECT_EQ(offsetof(kiv_getopt_option_t, description), p + 2 * i);
    // Total sizes are fixed only for 4-byte pointers, where 44 + 4 gives 48. With 8-byte pointers
    // the odd number of trailing ints brings tail padding into the size.
    if (p == 4) {
        EXPECT_EQ(sizeof(kiv_getopt_t), 48u);
        EXPECT_EQ(sizeof(kiv_getopt_option_t), 16u);
    }
}

TEST_F(GetoptTest, ShortOptions) {
    struct Case {
        const char *opts;
        std::vector<std::string> args;
        std::string results;
        int next_index;  // after KIV_EOF
        std::string messages;
    };
    // In the first row "a" takes no argument and "b" ends its run, so it takes the next element,
    // "x"; the index stops at 3, on "file". An argument is taken even if it looks like an option,
    // as in "-b -a". A leading colon in opts changes a missing argument from badch to badarg and
    // silences the messages. "--" is consumed and leaves the index after it, while a lone "-" or
    // an operand ends the scan with the index still on it.
    const Case cases[] = {
        {"ab:", {"prog", "-ab", "x", "file"}, "ok a - ok b=x eof", 3, ""},
        {"ab:", {"prog", "-bx"}, "ok b=x eof", 2, ""},
        {"ab:", {"prog", "-b", "-a"}, "ok b=-a eof", 3, ""},
        {"ab:", {"prog", "-a", "-b"}, "ok a - badch b eof", 3, "prog: option requires an argument -- b\n"},
        {":ab:", {"prog", "-b"}, "badarg b eof", 2, ""},
        {"ab:", {"prog", "-z"}, "badch z eof", 2, "prog: illegal option -- z\n"},
        {":ab:", {"prog", "-z", "-a"}, "badch z ok a - eof", 3, ""},
        {"ab:", {"prog", "-zab", "v"}, "badch z ok a - ok b=v eof", 3, "prog: illegal option -- z\n"},
        {"ab:", {"prog", "-az", "-a"}, "ok a - badch z ok a - eof", 3, "prog: illegal option -- z\n"},
        {"ab:", {"prog", "-:"}, "badch : eof", 2, "prog: illegal option -- :\n"},
        {"ab:", {"prog", "--", "-a"}, "eof", 2, ""},
        {"ab:", {"prog", "-", "-a"}, "eof", 1, ""},
        {"ab:", {"prog", "file", "-a"}, "eof", 1, ""},
        {"ab:", {"prog"}, "eof", 1, ""},
        // A "-" inside a run ends the scan and leaves the argument to the
        // caller (the C libraries report it as an illegal option instead).
        {"ab:", {"prog", "--ab", "x"}, "eof", 1, ""},
        {"a-", {"prog", "-", "x"}, "ok - - eof", 2, ""},
        // The program name is the last component of argv[0].
        {"a", {"C:\\tools\\prog.exe", "-q"}, "badch q eof", 2, "prog.exe: illegal option -- q\n"},
        {"a", {"/usr/bin/tool", "-q"}, "badch q eof", 2, "tool: illegal option -- q\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " | " + join(c.args));
        // The member lives for the whole test, so text from the previous row would otherwise be
        // compared with this one.
        messages.clear();
        kiv_getopt_t *os = make(c.args);
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(join(scan_short(os, c.opts)), c.results);
        EXPECT_EQ(os->next_index, c.next_index);
        EXPECT_EQ(messages, c.messages);
    }
}

TEST_F(GetoptTest, ShortOptionsDetails) {
    // Two elements, one of them a run of two options, let the test place a restart in the middle
    // of a run.
    kiv_getopt_t *os = make({"prog", "-ab", "-a"});
    char ch = 0;
    const char *arg = "untouched";
    // On KIV_EOF the character is the last option found; before any it is 0.
    os->next_index = 3;
    os->reset = 1;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_EQ(ch, 0);
    // No reset is needed this time: the scan had ended and was not inside a run, so the next call
    // takes up the element at the new index.
    os->next_index = 1;
    EXPECT_KIV_OK(kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_EQ(ch, 'a');
    // arg started as "untouched", so an option without an argument has to store null and not
    // merely leave the variable alone.
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(os->opt, 'a');
    // reset restarts at the current next_index, here the start of "-ab".
    os->reset = 1;
    // Without the reset this call would have gone on to "b". next_index still named "-ab" because
    // it moves on only when a run is used up.
    EXPECT_KIV_OK(kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_EQ(ch, 'a');
    EXPECT_KIV_OK(kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_EQ(ch, 'b');
    EXPECT_KIV_OK(kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_KIV_STATUS(KIV_EOF, kiv_getopt(os, "ab", &ch, &arg));
    EXPECT_EQ(ch, 'a');
    EXPECT_EQ(os->next_index, 3);

    // A null printer silences the messages; the statuses stay.
    os = make({"prog", "-z", "-b"});
    os->err_fn = nullptr;
    // The first call meets an unknown option and the second a missing argument. Both give
    // KIV_BADCH because the option string has no leading colon.
    EXPECT_KIV_STATUS(KIV_BADCH, kiv_getopt(os, "b:", &ch, &arg));
    EXPECT_KIV_STATUS(KIV_BADCH, kiv_getopt(os, "b:", &ch, &arg));
    EXPECT_EQ(ch, 'b');
    EXPECT_EQ(messages, "");
}

// Only err_arg is replaced and err_fn stays as init set it, so the test covers the default printer
// and its use of err_arg as the stream to write to.
TEST_F(GetoptTest, DefaultPrinterWritesToTheStream) {
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const char *argv[] = {"prog", "-z", "--bad"};
    kiv_getopt_t *os = nullptr;
    ASSERT_KIV_OK(kiv_getopt_init(&os, pool, 3, argv));
    os->err_arg = out;
    char ch = 0;
    const char *arg = nullptr;
    EXPECT_KIV_STATUS(KIV_BADCH, kiv_getopt(os, "a", &ch, &arg));
    const kiv_getopt_option_t opts[] = {{"good", 'g', 0, nullptr}, {nullptr, 0, 0, nullptr}};
    int code = 0;
    // The long parser continues on the record the short one has just used: "-z" is finished, so it
    // starts at "--bad". The two entry points share the position kept in the record.
    EXPECT_KIV_STATUS(KIV_BADCH, kiv_getopt_long(os, opts, &code, &arg));
    // C requires a flush or a reposition between writing and reading the same stream. tmpfile
    // opens it in binary mode, so the newlines come back as plain "\n".
    std::fflush(out);
    std::rewind(out);
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "prog: illegal option -- z\nprog: invalid option: --bad\n");
}

// The table opens with an entry that has no name, so a null name alone cannot mark its end; the
// last entry has a zero code too. LongOptionsAgreeWithTheCLibrary repeats these options as a
// struct option table and as short-option strings, so a change here has to be made there as well.
const kiv_getopt_option_t kTable[] = {
    {nullptr, 'x', 0, "a short-only option before the long ones"},
    {"verbose", 'v', 0, "no argument"},
    {"out", 'o', 1, "with an argument"},
    {"level", 'l', 1, "with an argument"},
    {"color", 256, 0, "long only, a code that is no character"},
    {nullptr, 'y', 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TEST_F(GetoptTest, LongOptions) {
    struct Case {
        std::vector<std::string> args;
        int interleave;
        std::string results;
        int next_index;
        std::string messages;
        // The element order expected after the scan. Empty means that the order is not checked for
        // this row.
        std::string argv_after;
    };
    // In interleaved mode the options move to the front together with their separate arguments. "a
    // -o f b --level=3 c" becomes "-o f --level=3 a b c", and the index 4 is that of "a", the
    // first operand. "--" moves forward with the options, yet what follows it stays an operand, so
    // "-y" after it is not parsed. A lone "-" is an error here, whereas the short scan ends on it.
    const Case cases[] = {
        {{"prog", "--verbose"}, 0, "ok v - eof", 2, "", ""},
        {{"prog", "--verbose=1"}, 0, "badarg v eof", 2, "prog: erroneous argument: --verbose=1\n", ""},
        {{"prog", "--verb"}, 0, "badch #0 eof", 2, "prog: invalid option: --verb\n", ""},
        {{"prog", "--verbosely"}, 0, "badch #0 eof", 2, "prog: invalid option: --verbosely\n", ""},
        {{"prog", "--out=f", "--out", "f"}, 0, "ok o=f ok o=f eof", 4, "", ""},
        {{"prog", "--out="}, 0, "ok o= eof", 2, "", ""},
        {{"prog", "--out"}, 0, "badarg o eof", 2, "prog: missing argument: --out\n", ""},
        {{"prog", "--color", "-xyv"}, 0, "ok #256 - ok x - ok y - ok v - eof", 3, "", ""},
        {{"prog", "-ofile", "-o", "g", "-xlh"}, 0, "ok o=file ok o=g ok x - ok l=h eof", 5, "", ""},
        {{"prog", "-xo"}, 0, "ok x - badarg o eof", 2, "prog: missing argument: o\n", ""},
        {{"prog", "-qx", "-x"},
         0,
         "badch #0 ok x - ok x - eof",
         3,
         "prog: invalid option character: q\n",
         ""},
        {{"prog", "-", "-x"}, 0, "badch #0 ok x - eof", 3, "prog: invalid option: \n", ""},
        {{"prog", "-x", "--", "-y"}, 0, "ok x - eof", 3, "", ""},
        {{"prog", "-x", "file", "-y"}, 0, "ok x - eof", 2, "", ""},
        // After an error the scan goes on, and the erroneous option counts
        // as an option, not as the first operand.
        {{"prog", "--nope", "file"}, 0, "badch #0 eof", 2, "prog: invalid option: --nope\n", ""},
        {{"prog", "a", "-x", "b", "-y"}, 1, "ok x - ok y - eof", 3, "", "prog -x -y a b"},
        {{"prog", "a", "-o", "f", "b", "--level=3", "c"},
         1,
         "ok o=f ok l=3 eof",
         4,
         "",
         "prog -o f --level=3 a b c"},
        {{"prog", "a", "-x", "--", "b", "-y"}, 1, "ok x - eof", 3, "", "prog -x -- a b -y"},
        {{"prog", "a", "-q", "b", "-x"},
         1,
         "badch #0 ok x - eof",
         3,
         "prog: invalid option character: q\n",
         "prog -q -x a b"},
        {{"prog", "a", "b"}, 1, "eof", 1, "", "prog a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args) + (c.interleave ? " (interleaved)" : ""));
        messages.clear();
        kiv_getopt_t *os = make(c.args);
        ASSERT_NE(os, nullptr);
        // Init leaves the mode at 0, so it has to be set before the first call.
        os->interleave = c.interleave;
        const std::string results = join(scan_long(os, kTable));
        // The code reported with an error is not part of the interface;
        // only successful results carry it.
        std::string expected = c.results;
        std::string got = results;
        for (std::string *s : {&expected, &got}) {
            // Each pass drops the code after the status: "badch #0 eof" becomes "BADCH eof". The 6
            // is the length of "badch ", so the second search finds the space behind the code. The
            // replacement is in capitals so that it no longer matches; otherwise the loop would
            // find the same place for ever. The next loop does the same for "badarg ", which is 7
            // long.
            for (std::size_t at; (at = s->find("badch ")) != std::string::npos;) {
                s->replace(at, s->find(' ', at + 6) - at, "BADCH");
            }
            for (std::size_t at; (at = s->find("badarg ")) != std::string::npos;) {
                s->replace(at, s->find(' ', at + 7) - at, "BADARG");
            }
        }
        EXPECT_EQ(got, expected) << results;
        EXPECT_EQ(os->next_index, c.next_index);
        EXPECT_EQ(messages, c.messages);
        if (!c.argv_after.empty()) {
            std::vector<std::string> now(os->argv, os->argv + os->argc);
            EXPECT_EQ(join(now), c.argv_after);
            // Reordering must leave the closing null in place, as callers may walk the vector up
            // to it.
            EXPECT_EQ(os->argv[os->argc], nullptr);
        }
    }
}

TEST_F(GetoptTest, LongOptionsDetails) {
    // The caller's vector is never changed, even in interleaved mode.
    const char *argv[] = {"prog", "a", "-x"};
    kiv_getopt_t *os = nullptr;
    ASSERT_KIV_OK(kiv_getopt_init(&os, pool, 3, argv));
    os->err_fn = nullptr;
    os->interleave = 1;
    int ch = 0;
    const char *arg = nullptr;
    EXPECT_KIV_OK(kiv_getopt_long(os, kTable, &ch, &arg));
    EXPECT_EQ(ch, 'x');
    EXPECT_KIV_STATUS(KIV_EOF, kiv_getopt_long(os, kTable, &ch, &arg));
    EXPECT_STREQ(argv[1], "a");
    EXPECT_STREQ(os->argv[1], "-x");

    // reset starts again at index 1 with the operands forgotten.
    os = make({"prog", "a", "-x", "-y", "b"});
    os->interleave = 1;
    // This scan leaves the vector as "prog -x -y a b". The one after the reset therefore runs over
    // the reordered elements and must give the same results and the same index.
    EXPECT_EQ(join(scan_long(os, kTable)), "ok x - ok y - eof");
    EXPECT_EQ(os->next_index, 3);
    os->reset = 1;
    EXPECT_EQ(join(scan_long(os, kTable)), "ok x - ok y - eof");
    EXPECT_EQ(os->next_index, 3);
    std::vector<std::string> now(os->argv, os->argv + os->argc);
    EXPECT_EQ(join(now), "prog -x -y a b");

    // Entries without a name are found by their character only, and do
    // not stop the search for a long name behind them.
    const kiv_getopt_option_t nameless[] = {
        {nullptr, 'n', 1, nullptr}, {"name", 'N', 0, nullptr}, {nullptr, 0, 0, nullptr}};
    // "-nv" matches the nameless entry by its character and takes "v", the rest of the run, as the
    // argument. "--n" fails because a long name matches neither an entry's character nor the
    // beginning of "name".
    os = make({"prog", "-nv", "--name", "--n"});
    EXPECT_EQ(join(scan_long(os, nameless)), "ok n=v ok N - badch #0 eof");
    EXPECT_EQ(messages, "prog: invalid option: --n\n");
}

// ---------------------------------------------------------------------------
// The C library as a reference. Where the rules differ the inputs avoid the
// difference: the C libraries accept abbreviated long names ("--verb"),
// treat a lone "-" as an operand, report a "-" inside a run of short options
// as an illegal option, and word their messages differently ("unknown
// option" or "invalid option -- 'z'"), so messages are not compared.

struct LibResult {
    std::vector<std::string> results;
    // The library's optind after the last call, compared with next_index: the first element not
    // consumed.
    int optind_after;
    std::vector<std::string> argv_after;
};

// The results in show() form, with both kinds of error as "?".
std::string normalise(const std::string &r) {
    // rfind with position 0 tests for a prefix. The character goes together with the kind of
    // error, because the library's return value is just '?' or ':' and does not name the option.
    if (r.rfind("badch", 0) == 0 || r.rfind("badarg", 0) == 0) {
        return "?";
    }
    return r;
}

// Runs the C library over a private copy of args and records the results as scan_short and
// scan_long do. With longs null it calls getopt, otherwise getopt_long. optind, opterr and optarg
// are globals of the library, so runs must not overlap.
LibResult run_library(const std::vector<std::string> &args, const char *shorts, const struct option *longs) {
    // The library takes pointers to non-const char, hence writable, NUL-terminated copies. The
    // vector also gets a closing null pointer, which is not part of the count passed in.
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &s : args) {
        storage.emplace_back(s.begin(), s.end());
        storage.back().push_back('\0');
    }
    for (auto &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    LibResult r;
    optind = 0;  // a full restart in both C libraries
    // Stops the library from printing its own messages to standard error.
    opterr = 0;
    for (int guard = 0; guard < 50; ++guard) {
        const int c = longs != nullptr
                          ? getopt_long(static_cast<int>(args.size()), argv.data(), shorts, longs, nullptr)
                          : getopt(static_cast<int>(args.size()), argv.data(), shorts);
        if (c == -1) {
            r.results.push_back("eof");
            break;
        }
        if (c == '?' || c == ':') {
            r.results.push_back("?");
        } else {
            // show() writes " -" only for a null optarg, so the comparison also covers that an
            // option without an argument reports none.
            r.results.push_back(show(KIV_SUCCESS, c, optarg));
        }
    }
    r.optind_after = optind;
    // Read after the scan because the library may have permuted the pointers. The closing null is
    // left out, since a string cannot be built from it.
    for (std::size_t i = 0; i < args.size(); ++i) {
        r.argv_after.push_back(argv[i]);
    }
    return r;
}

TEST_F(GetoptTest, AgreesWithTheCLibrary) {
    // Few tokens and short vectors make the interesting neighbours frequent, such as "-c" last, or
    // "-c" directly before "--". The characters x and z are in neither option string, so the runs
    // holding them produce errors in mid-run.
    const std::vector<std::string> tokens = {"-a", "-b",    "-ab", "-ba", "-bx", "-z",  "-az",
                                             "-c", "-cval", "x",   "y",   "--",  "-a:b"};
    // The fixed seed repeats the same vectors on each run with one standard library. Another
    // library may draw different ones, because the standard does not fix the algorithm of
    // uniform_int_distribution.
    std::mt19937 rng(4601);
    // A length of 0 is included and leaves "prog" alone, the case without any arguments.
    std::uniform_int_distribution<std::size_t> len(0, 6);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> args = {"prog"};
        for (std::size_t n = len(rng); n > 0; --n) {
            args.push_back(tokens[pick(rng)]);
        }
        // The leading colon changes the status of a missing argument on both sides, but
        // normalise() maps either kind to "?". The results therefore have to agree for both
        // strings, and so does the final index.
        for (const char *opts : {"abc:", ":abc:"}) {
            SCOPED_TRACE(std::string(opts) + " | " + join(args));
            kiv_getopt_t *os = make(args);
            os->err_fn = nullptr;
            std::vector<std::string> ours;
            for (const std::string &r : scan_short(os, opts)) {
                ours.push_back(normalise(r));
            }
            // "+" keeps glibc from permuting; the mingw-w64 getopt never does.
            const LibResult lib = run_library(args, (std::string("+") + opts).c_str(), nullptr);
            EXPECT_EQ(join(ours), join(lib.results));
            EXPECT_EQ(os->next_index, lib.optind_after);
        }
    }
}

TEST_F(GetoptTest, LongOptionsAgreeWithTheCLibrary) {
    // The same options as kTable in the library's form. x and y have no long name and so appear
    // only in the short-option strings below.
    const struct option longs[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"out", required_argument, nullptr, 'o'},
        {"level", required_argument, nullptr, 'l'},
        {"color", no_argument, nullptr, 256},
        {nullptr, 0, nullptr, 0},
    };
    // The unknown name "--zz" is no prefix of a known one, so abbreviation matching cannot accept
    // it. op1 and op2 differ so that a wrong order of operands shows after permuting.
    const std::vector<std::string> tokens = {
        "-v",      "-x",      "-y",      "-xy",  "-vx", "-o",        "-ofile",      "-xo",
        "-xofile", "-q",      "-xq",     "-l",   "-lz", "--verbose", "--verbose=1", "--out",
        "--out=f", "--level", "--color", "--zz", "--",  "op1",       "op2",         "f"};
    std::mt19937 rng(4602);
    std::uniform_int_distribution<std::size_t> len(0, 7);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    for (int i = 0; i < 600; ++i) {
        std::vector<std::string> args = {"prog"};
        for (std::size_t n = len(rng); n > 0; --n) {
            args.push_back(tokens[pick(rng)]);
        }
        // The same vector is scanned in both modes. make() builds a new record each time, so the
        // reordering of one pass does not carry over to the other.
        for (int interleave = 0; interleave < 2; ++interleave) {
            SCOPED_TRACE(join(args) + (interleave ? " (interleaved)" : ""));
            kiv_getopt_t *os = make(args);
            os->err_fn = nullptr;
            os->interleave = interleave;
            std::vector<std::string> ours;
            for (const std::string &r : scan_long(os, kTable)) {
                ours.push_back(normalise(r));
            }
            // Without "+" both C libraries permute the way interleaved mode
            // does: options first, then the operands in their order.
            const LibResult lib = run_library(args, interleave ? "vxyo:l:" : "+vxyo:l:", longs);
            EXPECT_EQ(join(ours), join(lib.results));
            EXPECT_EQ(os->next_index, lib.optind_after);
            // In the plain mode this checks that neither side has moved anything, in the
            // interleaved mode that both arrive at the same order.
            std::vector<std::string> now(os->argv, os->argv + os->argc);
            EXPECT_EQ(join(now), join(lib.argv_after));
        }
    }
}

}  // namespace
