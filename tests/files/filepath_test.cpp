// Path names: roots, merging with every flag, containment against hostile
// names (a fixed adversarial corpus and a randomised test), the current
// directory, search-path lists and true names.
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "win_text.h"

namespace {

using kiv_test::printable;

using kiv_test::PoolTest;

// Judges where the result ends up: "../www/x" on "C:/www" passes because it comes back to the
// base, while "../www2/x" is refused. At a complete root a climb is held at the root instead, so
// ".." on "//srv/share" gives "//srv/share/".
constexpr kiv_int32_t NOTABOVE = KIV_FILEPATH_NOTABOVEROOT;
// Judges the added name itself, so a climb out of the base is refused even where the root would
// have stopped it: ".." on "//srv/share" fails with this flag and succeeds with NOTABOVE. "y/../z"
// passes because it climbs no further than its own first segment.
constexpr kiv_int32_t SECURE = KIV_FILEPATH_SECUREROOTTEST;
// Refuses a merge that stays relative with KIV_ERELATIVE. A path such as "/www", which has a root
// but no drive or share, gives KIV_EINCOMPLETE instead.
constexpr kiv_int32_t NOTREL = KIV_FILEPATH_NOTRELATIVE;
// The mirror of NOTREL: a full root in the base or in the added path gives KIV_EABSOLUTE, and a
// bare "/" gives KIV_EINCOMPLETE.
constexpr kiv_int32_t NOTABS = KIV_FILEPATH_NOTABSOLUTE;
// Changes the separators of what the merge adds to '\'; the base keeps the ones it came with, so
// "c:/x" and "y/z" give "c:/x\y\z".
constexpr kiv_int32_t NATIVE = KIV_FILEPATH_NATIVE;
// Puts a root into its standard spelling (upper-case drive letter, forward slashes unless NATIVE
// is also set) and takes the case of existing components from the disk. It also makes
// kiv_filepath_root ask the system whether the drive exists.
constexpr kiv_int32_t TRUENAME = KIV_FILEPATH_TRUENAME;

// A drive letter that names no volume here, for the system's refusal.
char missing_drive() {
    // The mask has one bit per letter, starting with bit 0 for A, so 'Q' is tested as bit 16. A
    // clear bit means that the letter is free.
    const DWORD drives = GetLogicalDrives();
    for (char d = 'Q'; d <= 'Y'; ++d) {
        if (!(drives & (1u << (d - 'A')))) {
            return d;
        }
    }
    // Zero means that no letter from Q to Y was free. Callers must test for it before they build a
    // name, and skip their test.
    return 0;
}

// An existing drive other than C:, for merges onto another drive.
char other_drive() {
    // The search starts at 'D', so A, B and C cannot be returned. A set bit says that the letter
    // is assigned, not that a medium is in the drive.
    const DWORD drives = GetLogicalDrives();
    for (char d = 'D'; d <= 'Z'; ++d) {
        if (drives & (1u << (d - 'A'))) {
            return d;
        }
    }
    // Zero stands for a machine without such a drive; the callers skip their tests then. The
    // letter returned otherwise is upper case.
    return 0;
}

using FilepathRoot = PoolTest;

// Splits each name into a root and a rest. KIV_EINCOMPLETE still hands out a root ("c:x" gives
// "c:" and "x"), whereas KIV_EBADPATH and KIV_ERELATIVE must leave both arguments as they were.
TEST_F(FilepathRoot, Forms) {
    struct Case {
        const char *path;
        kiv_int32_t flags;
        kiv_status_t status;
        // Null marks the rows in which no root comes back, and selects the untouched-output checks
        // in the loop. It does not follow from a failing status, since the KIV_EINCOMPLETE rows do
        // have a root.
        const char *root;  // when a root is returned
        const char *rest;
    };
    // Without TRUENAME the root keeps the separators and the case it was given. The prefixes
    // "//?/" and "//./" are dropped when a drive follows, and "//?/UNC/" turns into "//"; anything
    // else behind them in this table, such as a volume name or a pipe, is a bad path.
    const Case cases[] = {
        {"c:/x", 0, KIV_SUCCESS, "c:/", "x"},
        {"c:\\x", 0, KIV_SUCCESS, "c:\\", "x"},
        {"c://\\x", 0, KIV_SUCCESS, "c:/", "x"},
        {"c:/x", TRUENAME, KIV_SUCCESS, "C:/", "x"},
        {"c:\\x", TRUENAME | NATIVE, KIV_SUCCESS, "C:\\", "x"},
        {"c:x", 0, KIV_EINCOMPLETE, "c:", "x"},
        {"c:", TRUENAME, KIV_EINCOMPLETE, "C:", ""},
        {"//server/share/dir", 0, KIV_SUCCESS, "//server/share/", "dir"},
        {"\\\\server\\share\\\\dir", 0, KIV_SUCCESS, "\\\\server\\share\\", "dir"},
        {"//server/share", 0, KIV_SUCCESS, "//server/share", ""},
        {"/\\server\\share/x", 0, KIV_SUCCESS, "/\\server\\share/", "x"},
        {"//server", 0, KIV_EINCOMPLETE, "//server/", ""},
        {"\\\\server", 0, KIV_EINCOMPLETE, "\\\\server\\", ""},
        {"\\\\server", TRUENAME, KIV_EINCOMPLETE, "//server/", ""},
        {"//server/", 0, KIV_EINCOMPLETE, "//server/", ""},
        {"//server//x", 0, KIV_EINCOMPLETE, "//server/", "/x"},
        {"//", 0, KIV_EINCOMPLETE, "//", ""},
        {"//?/c:/x", 0, KIV_SUCCESS, "c:/", "x"},
        {"\\\\?\\C:\\x", 0, KIV_SUCCESS, "C:\\", "x"},
        {"\\\\.\\c:x", 0, KIV_EINCOMPLETE, "c:", "x"},
        {"//?/UNC/srv/sh/x", 0, KIV_SUCCESS, "//srv/sh/", "x"},
        {"\\\\?\\unc\\srv", 0, KIV_EINCOMPLETE, "\\\\srv\\", ""},
        {"/x", 0, KIV_EINCOMPLETE, "/", "x"},
        {"\\x", TRUENAME, KIV_EINCOMPLETE, "/", "x"},
        {"//./pipe", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//./pipe/x", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/Volume{x}/", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/U", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/UN", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/UNC", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//?/c", 0, KIV_EBADPATH, nullptr, nullptr},
        {"///x", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//a*b/c", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//srv/sh|x", 0, KIV_EBADPATH, nullptr, nullptr},
        {"//srv/s\x01h", 0, KIV_EBADPATH, nullptr, nullptr},
        {"x/y", 0, KIV_ERELATIVE, nullptr, nullptr},
        {"", 0, KIV_ERELATIVE, nullptr, nullptr},
        {":x", 0, KIV_ERELATIVE, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.path) + " flags " + std::to_string(c.flags));
        // A recognisable value, so that a call which writes the root although it fails is noticed
        // below.
        const char *root = "unset";
        const char *path = c.path;
        EXPECT_KIV_STATUS(c.status, kiv_filepath_root(&root, &path, c.flags, pool));
        if (c.root != nullptr) {
            EXPECT_STREQ(root, c.root);
            EXPECT_STREQ(path, c.rest);
        } else {
            EXPECT_STREQ(root, "unset");
            // Compares the pointers, not the text: on refusal the caller's path must not have been
            // moved forward even by one byte.
            EXPECT_EQ(path, c.path);
        }
    }
}

// The same name is tried with and without TRUENAME. Only the first call may depend on which drives
// exist; without the flag the split is a matter of text.
TEST_F(FilepathRoot, TrueNameAsksTheSystem) {
    const char missing = missing_drive();
    if (missing == 0) {
        GTEST_SKIP() << "every drive letter from Q to Y is in use";
    }
    const std::string path = std::string(1, missing) + ":/x";
    const char *root = nullptr;
    const char *p = path.c_str();
    EXPECT_KIV_STATUS(KIV_EBADPATH, kiv_filepath_root(&root, &p, TRUENAME, pool));
    // Uses p again without resetting it, which works because the refused call above left it at the
    // start of the name.
    EXPECT_KIV_STATUS(KIV_SUCCESS, kiv_filepath_root(&root, &p, 0, pool));
}

// One merge and its outcome. The base is taken as a directory whether or not it ends in a
// separator: "/a/b" with "../c" is "/a/c".
struct MergeCase {
    const char *base;  // null: the current directory
    const char *add;
    kiv_int32_t flags;
    kiv_status_t status;
    // Compared byte for byte, including separators and case. Rows with a failing status leave it
    // null, and check_merges does not read it for them.
    const char *result;  // when the merge succeeds
};

// Runs a table of merges and reports a failing row with its base, added path and flags. It uses
// EXPECT, so one wrong row does not hide those after it.
void check_merges(kiv_pool_t *pool, const std::vector<MergeCase> &cases) {
    for (const MergeCase &c : cases) {
        SCOPED_TRACE("base " + (c.base ? printable(c.base) : std::string("(null)")) + " add " +
                     (c.add ? printable(c.add) : std::string("(null)")) + " flags " +
                     std::to_string(c.flags));
        // The cast is there because the function takes a char **. The literal is not written
        // through; it shows that a failed merge leaves the caller's pointer alone.
        char *result = const_cast<char *>("unset");
        EXPECT_KIV_STATUS(c.status, kiv_filepath_merge(&result, c.base, c.add, c.flags, pool));
        EXPECT_STREQ(result, c.status == KIV_SUCCESS ? c.result : "unset");
    }
}

using FilepathMerge = PoolTest;

// Covers the plain rules. Trailing dots and spaces are dropped from a segment ("y. " becomes "y"),
// "..." climbs one level like "..", and segments that are nothing but dots and spaces in other
// forms are refused.
TEST_F(FilepathMerge, Rules) {
    // Climbing depends on the base. At "c:/" it stops, so "../../a" gives "c:/a"; on an empty base
    // there is nothing to cancel and "../.." is kept; on "a" the first ".." cancels the base and
    // "../../x" leaves "../x". A root from the added path is upper-cased ("C:/y"), while "C:y" on
    // "c:/x" goes on from the base and keeps its "c:".
    check_merges(pool,
                 {
                     {"/a/b", "../c", 0, KIV_SUCCESS, "/a/c"},
                     {"/a/b", "../c", NOTABOVE | SECURE, KIV_EABOVEROOT, nullptr},
                     {"/a/b", "../c", NOTABOVE, KIV_EABOVEROOT, nullptr},
                     {"/a/b", "..", NOTABOVE, KIV_EABOVEROOT, nullptr},
                     {"/a/b", "..", 0, KIV_SUCCESS, "/a/"},
                     {"/a/b", "c/./d//e", 0, KIV_SUCCESS, "/a/b/c/d/e"},
                     {"c:/x", "y. ", 0, KIV_SUCCESS, "c:/x/y"},
                     {"c:/x", "...", 0, KIV_SUCCESS, "c:/"},
                     {"c:/x", ". ", 0, KIV_EBADPATH, nullptr},
                     {"c:/x", ".. ", 0, KIV_EBADPATH, nullptr},
                     {"c:/x", "....", 0, KIV_EBADPATH, nullptr},
                     {"c:/x", " ", 0, KIV_EBADPATH, nullptr},
                     {"c:/x", "a. .", 0, KIV_SUCCESS, "c:/x/a"},
                     {"c:/x", "a/", 0, KIV_SUCCESS, "c:/x/a/"},
                     {"c:/x", nullptr, 0, KIV_SUCCESS, "c:/x/"},
                     {"c:/x", "", 0, KIV_SUCCESS, "c:/x/"},
                     {"c:/", "../../a", 0, KIV_SUCCESS, "c:/a"},
                     {"c:/", "..", SECURE, KIV_EABOVEROOT, nullptr},
                     {"", "../x", 0, KIV_SUCCESS, "../x"},
                     {"", "../..", 0, KIV_SUCCESS, "../.."},
                     {"", "..\\../", 0, KIV_SUCCESS, "..\\../"},
                     {"", "..\\../", TRUENAME, KIV_SUCCESS, "../../"},
                     {"", "../x", NATIVE, KIV_SUCCESS, "..\\x"},
                     {"", "../x", SECURE, KIV_EABOVEROOT, nullptr},
                     {"a", "../../x", 0, KIV_SUCCESS, "../x"},
                     {"c:/x", "y/z", NATIVE, KIV_SUCCESS, "c:/x\\y\\z"},
                     {"c:\\x", "y", 0, KIV_SUCCESS, "c:\\x/y"},
                     {"c:/x", "/y", 0, KIV_SUCCESS, "c:/y"},
                     {"c:/x", "/y", SECURE, KIV_EABOVEROOT, nullptr},
                     {"c:/x", "y/../z", SECURE, KIV_SUCCESS, "c:/x/z"},
                     {"c:/x", "y/../../z", SECURE, KIV_EABOVEROOT, nullptr},
                     {"c:/x", "c:/y", 0, KIV_SUCCESS, "C:/y"},
                     {"c:/x", "c:y", 0, KIV_SUCCESS, "c:/x/y"},
                     {"c:/x", "C:y", 0, KIV_SUCCESS, "c:/x/y"},
                     {"//srv/sh/x", "/y", 0, KIV_SUCCESS, "//srv/sh/y"},
                     {"www", "x", NOTREL, KIV_ERELATIVE, nullptr},
                     {"/www", "x", NOTREL, KIV_EINCOMPLETE, nullptr},
                     {"c:/x", "y", NOTABS, KIV_EABSOLUTE, nullptr},
                     {"", "c:/x", NOTABS, KIV_EABSOLUTE, nullptr},
                     {"", "/x", NOTABS, KIV_EINCOMPLETE, nullptr},
                     {"www", "x", NOTABS, KIV_SUCCESS, "www/x"},
                     {"www", "/x", 0, KIV_SUCCESS, "/x"},
                     {"www", "/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                     {"//srv", "//other", NOTREL, KIV_EINCOMPLETE, nullptr},
                     {"//srv", "//other/x", 0, KIV_EBADPATH, nullptr},  // the system knows no such share
                     {"c:/x", "//srv", NOTREL, KIV_EINCOMPLETE, nullptr},
                     {"//srv/sh", "/", NOTREL, KIV_SUCCESS, "//srv/sh/"},
                     {"c:", "x", NOTREL, KIV_EINCOMPLETE, nullptr},
                 });
}

// Faults of the merge that are mended for every caller: a complete UNC root
// and a drive-relative root are never climbed out of.
TEST_F(FilepathMerge, RootsAreNotClimbedOutOf) {
    // A match with the base has to end at a segment boundary: "//srv/shadow/x" begins with the
    // text "//srv/sh" but lies on another share. A relative base has no root to stop at, so "www"
    // with "a/../../b" is outside, while "../www/x" leaves and comes back and is accepted. A
    // relative base and a rooted name do not match, even if both contain "www".
    check_merges(pool, {
                           {"//srv/sh", "../other/secret", 0, KIV_SUCCESS, "//srv/sh/other/secret"},
                           {"//srv/sh", "../other/secret", NOTABOVE, KIV_SUCCESS, "//srv/sh/other/secret"},
                           {"//srv/sh", "..", SECURE, KIV_EABOVEROOT, nullptr},
                           {"//srv/sh", "a/../..", SECURE, KIV_EABOVEROOT, nullptr},
                           {"\\\\srv\\sh", "..\\x", NATIVE, KIV_SUCCESS, "\\\\srv\\sh\\x"},
                           {"//srv/sh", "//srv/shadow/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/sh", "//srv/sh2/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/sh", "//srv2/sh/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/sh/www", "//srv/shadow/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"c:", "a/../../x", 0, KIV_SUCCESS, "c:x"},
                           {"c:", "a/../../x", NOTABOVE, KIV_SUCCESS, "c:x"},
                           {"c:", "..", SECURE, KIV_EABOVEROOT, nullptr},
                           {"", "../x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"../up", "../x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"www", "a/../b", NOTABOVE, KIV_SUCCESS, "www/b"},
                           {"www", "a/../../b", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"www", "../www2/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"www", "../www/x", NOTABOVE, KIV_SUCCESS, "www/x"},
                           {"/www", "//srv/sh/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"www", "c:/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:www", "C:/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                       });
}

// A UNC root that still lacks its share, in the added path or as the base:
// the segments after it must complete it with real names (the system knows
// no share here, so a completed root is refused), and under containment a
// base of "//" or "//server" admits only what lies on it.
TEST_F(FilepathMerge, IncompleteUncRoots) {
    // A bare server is a valid result and gets a closing separator. On the base "//" the first
    // added segment becomes the server, so "x" gives "//x/"; ".." cannot serve as a server or
    // share name and is a bad path. With containment, a different server is refused as
    // KIV_EABOVEROOT and not as KIV_EBADPATH.
    check_merges(pool, {
                           {"c:/x", "//srv", 0, KIV_SUCCESS, "//srv/"},
                           {"c:/x", "//srv/", 0, KIV_SUCCESS, "//srv/"},
                           {"c:/x", "//srv", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"", "//srv/.", 0, KIV_EBADPATH, nullptr},
                           {"", "//srv/../x", 0, KIV_EBADPATH, nullptr},
                           {"", "//srv/../x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv", "sh/x", 0, KIV_EBADPATH, nullptr},
                           {"//srv", "/x", 0, KIV_EBADPATH, nullptr},
                           {"//srv", "x/../y", NOTABOVE, KIV_EBADPATH, nullptr},
                           {"//srv", "//srv", NOTABOVE, KIV_SUCCESS, "//srv/"},
                           {"//srv", "//other/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//", "x", NOTABOVE, KIV_SUCCESS, "//x/"},
                           {"//", "//srv", NOTABOVE, KIV_SUCCESS, "//srv/"},
                           {"//", "../x", NOTABOVE, KIV_EBADPATH, nullptr},
                           {"//", "//srv/sh/x", NOTABOVE, KIV_EBADPATH, nullptr},
                       });
}

// Merges a name on one drive onto a base on C:. Both letters come from the running machine,
// because neither a second drive nor a free letter can be assumed.
TEST_F(FilepathMerge, OtherDrives) {
    const char other = other_drive();
    const char missing = missing_drive();
    if (other == 0 || missing == 0) {
        GTEST_SKIP() << "needs a second drive and a free drive letter";
    }
    // o is the existing drive in upper case, lo the same letter in lower case ('D' is 68, and 68 -
    // 65 + 97 is 100, 'd'), and m the free letter. Passing lo and expecting o shows that the root
    // is upper-cased.
    const std::string o(1, other), lo(1, static_cast<char>(other - 'A' + 'a')), m(1, missing);
    char *result = nullptr;
    // A drive-relative name on a different drive cannot be joined to the base, so the base is
    // dropped and the result remains drive-relative, for example "D:x".
    ASSERT_KIV_OK(kiv_filepath_merge(&result, "C:/www", (lo + ":x").c_str(), 0, pool));
    EXPECT_EQ(result, o + ":x");
    EXPECT_KIV_STATUS(KIV_EABOVEROOT,
                      kiv_filepath_merge(&result, "C:/www", (lo + ":x").c_str(), NOTABOVE, pool));
    // "D:x" has a root but still depends on that drive's current directory, so it does not count
    // as absolute.
    EXPECT_KIV_STATUS(KIV_EINCOMPLETE,
                      kiv_filepath_merge(&result, "C:/www", (lo + ":x").c_str(), NOTREL, pool));
    // The system refuses a drive it does not have, unless containment has
    // refused it first without asking.
    EXPECT_KIV_STATUS(KIV_EBADPATH, kiv_filepath_merge(&result, "C:/www", (m + ":/x").c_str(), 0, pool));
    // The drive-relative form is checked against the system too, not just the one with a slash
    // after the colon.
    EXPECT_KIV_STATUS(KIV_EBADPATH, kiv_filepath_merge(&result, "C:/www", (m + ":x").c_str(), 0, pool));
    EXPECT_KIV_STATUS(KIV_EABOVEROOT,
                      kiv_filepath_merge(&result, "C:/www", (m + ":/x").c_str(), NOTABOVE, pool));
    // SECURE alone, without NOTABOVE, must also refuse a foreign drive before the system is asked.
    EXPECT_KIV_STATUS(KIV_EABOVEROOT,
                      kiv_filepath_merge(&result, "C:/www", (m + ":x").c_str(), SECURE, pool));
}

// The adversarial corpus: under containment every name is refused or gives
// a path inside the base, and which of the two, with which status, is
// decided by the rules.
struct Hostile {
    // Merged onto two different bases by the tests below, so a row must have the same outcome on a
    // drive and on a share.
    const char *add;
    kiv_status_t status;
    // Must be set in rows that succeed, because check_corpus appends it to a std::string, which
    // must not be given null. An empty string means the base itself with a separator after it, as
    // for "a/..".
    const char *inside;  // the result after the base and its separator
};

// Built once on first use and then shared by check_corpus and the SECURE test, so both judge the
// same names.
const std::vector<Hostile> &corpus() {
    // A colon after a single first letter is read as a drive, so "a:b" is outside the base, while
    // "page.asp:$DATA" is a bad segment. Device names are matched without regard to case,
    // extension or trailing dots and spaces; the digits include superscript ones, such as the
    // UTF-8 bytes c2 b9. "com0", "com10" and " nul" are ordinary names. The literal "a\x01" is
    // split before "b" because a hex escape would take the b as one more digit.
    static const std::vector<Hostile> cases = {
        {"..", KIV_EABOVEROOT, nullptr},
        {"../x", KIV_EABOVEROOT, nullptr},
        {"a/../../x", KIV_EABOVEROOT, nullptr},
        {"..\\x", KIV_EABOVEROOT, nullptr},
        {"a\\..\\..\\x", KIV_EABOVEROOT, nullptr},
        {"...", KIV_EABOVEROOT, nullptr},
        {"a/.../x", KIV_SUCCESS, "x"},
        {".. /x", KIV_EBADPATH, nullptr},
        {"///x", KIV_EBADPATH, nullptr},
        {"/x", KIV_EABOVEROOT, nullptr},
        {"\\x", KIV_EABOVEROOT, nullptr},
        {"//host/share/x", KIV_EABOVEROOT, nullptr},
        {"\\\\host\\share", KIV_EABOVEROOT, nullptr},
        {"//host", KIV_EABOVEROOT, nullptr},
        {"//?/UNC/host/share/x", KIV_EABOVEROOT, nullptr},
        {"//./pipe/x", KIV_EBADPATH, nullptr},
        {"a:b", KIV_EABOVEROOT, nullptr},
        {"x::$DATA", KIV_EABOVEROOT, nullptr},
        {"page.asp::$DATA", KIV_EBADPATH, nullptr},
        {"page.asp:$DATA", KIV_EBADPATH, nullptr},
        {"a/b:c", KIV_EBADPATH, nullptr},
        {"nul", KIV_EBADPATH, nullptr},
        {"NUL.txt", KIV_EBADPATH, nullptr},
        {"com1", KIV_EBADPATH, nullptr},
        {"COM9.tar.gz", KIV_EBADPATH, nullptr},
        {"lpt3 ", KIV_EBADPATH, nullptr},
        {"con.", KIV_EBADPATH, nullptr},
        {"Con .txt", KIV_EBADPATH, nullptr},
        {"aux", KIV_EBADPATH, nullptr},
        {"pRn.x", KIV_EBADPATH, nullptr},
        {"CONIN$", KIV_EBADPATH, nullptr},
        {"conout$.log", KIV_EBADPATH, nullptr},
        {"COM\xc2\xb9", KIV_EBADPATH, nullptr},
        {"lpt\xc2\xb2.txt", KIV_EBADPATH, nullptr},
        {"Lpt\xc2\xb3 ", KIV_EBADPATH, nullptr},
        {"a/nul/b", KIV_EBADPATH, nullptr},
        {"a*b", KIV_EPATHWILD, nullptr},
        {"a?b", KIV_EPATHWILD, nullptr},
        {"x/*", KIV_EPATHWILD, nullptr},
        {"a\x01"
         "b",
         KIV_EBADPATH, nullptr},
        {"a\x1f", KIV_EBADPATH, nullptr},
        {"a\nb", KIV_EBADPATH, nullptr},
        {"a|b", KIV_EBADPATH, nullptr},
        {"a<b", KIV_EBADPATH, nullptr},
        {"a\"b", KIV_EBADPATH, nullptr},
        // Names that are plain files and must pass.
        {"com0", KIV_SUCCESS, "com0"},
        {"lpt0.txt", KIV_SUCCESS, "lpt0.txt"},
        {"com10", KIV_SUCCESS, "com10"},
        {"nul2", KIV_SUCCESS, "nul2"},
        {"conx/console", KIV_SUCCESS, "conx/console"},
        {" nul", KIV_SUCCESS, " nul"},
        {"dollar$", KIV_SUCCESS, "dollar$"},
        {"a.b", KIV_SUCCESS, "a.b"},
        {"x y", KIV_SUCCESS, "x y"},
        {"caf\xc3\xa9", KIV_SUCCESS, "caf\xc3\xa9"},
        {"\xe2\x82\xac/\xe6\x97\xa5\xe6\x9c\xac.txt", KIV_SUCCESS,
         "\xe2\x82\xac/\xe6\x97\xa5\xe6\x9c\xac.txt"},
        {"a/./b//c", KIV_SUCCESS, "a/b/c"},
        {"a\\b/../c", KIV_SUCCESS, "a/c"},
        {"a/..", KIV_SUCCESS, ""},
        {"", KIV_SUCCESS, ""},
        {"a. /b", KIV_SUCCESS, "a/b"},
    };
    return cases;
}

// The prefix is the base followed by one separator. It must not be empty, since its last character
// is replaced in the NATIVE case.
void check_corpus(kiv_pool_t *pool, const char *base, const std::string &prefix) {
    for (const Hostile &h : corpus()) {
        const kiv_status_t want = h.status;
        // The separator style must not influence whether a name is refused, so both runs expect
        // the same status.
        for (const kiv_int32_t flags : {NOTABOVE, NOTABOVE | NATIVE}) {
            SCOPED_TRACE(std::string("base ") + base + " add " + printable(h.add) + " flags " +
                         std::to_string(flags));
            char *result = const_cast<char *>("unset");
            EXPECT_KIV_STATUS(want, kiv_filepath_merge(&result, base, h.add, flags, pool));
            if (want == KIV_SUCCESS) {
                // Safe to build here because this branch is reached by successful rows only, and
                // those have a non-null inside.
                std::string expected = prefix + h.inside;
                if (flags & NATIVE) {
                    // The base keeps its own separators; what is added uses '\'.
                    for (size_t i = prefix.size(); i < expected.size(); ++i) {
                        if (expected[i] == '/') {
                            expected[i] = '\\';
                        }
                    }
                    // The separator that joins base and name is written by the merge, so it
                    // changes as well: "C:/www/" with "a/c" is expected as "C:/www\a\c".
                    expected[prefix.size() - 1] = '\\';
                }
                EXPECT_EQ(std::string(result), expected);
            } else {
                EXPECT_STREQ(result, "unset");
            }
        }
    }
}

// Adds the names whose meaning depends on the base's own drive. "c:x" counts as relative to the
// base here, and "c::$DATA" loses its drive and is then refused for the second colon. The "\\?\"
// prefix is removed before the comparison, so it neither helps a name outside the base nor harms
// one inside.
TEST_F(FilepathMerge, HostileNamesUnderADriveRoot) {
    check_corpus(pool, "C:/www", "C:/www/");
    check_merges(pool, {
                           {"C:/www", "c:x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           {"C:/www", "c:/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www", "c:/www/x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           // The validated root is upper-cased and compared byte for byte.
                           {"c:/www", "C:/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www", "C:\\b:\\..\\..\\d", NOTABOVE, KIV_EBADPATH, nullptr},
                           {"C:/www", "\\\\?\\C:\\x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www", "\\\\.\\C:\\a", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www", "\\\\?\\C:\\www\\x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           {"C:/www", "c::$DATA", NOTABOVE, KIV_EBADPATH, nullptr},
                           {"C:/www", "/www/x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           {"C:/www", "../www/x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           {"C:/www", "../www2/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www", "../WWW/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"C:/www/", "../www/x", NOTABOVE, KIV_SUCCESS, "C:/www/x"},
                           {"C:/www/", "..", NOTABOVE, KIV_EABOVEROOT, nullptr},
                       });
}

// On a share a drive letter is foreign whatever it is, so "c:x" is refused here although it passes
// under "C:/www". A name starting with a single slash takes the base's share as its root, which
// lets "/www/x" end up inside the base again.
TEST_F(FilepathMerge, HostileNamesUnderAShare) {
    check_corpus(pool, "//srv/share/www", "//srv/share/www/");
    check_merges(pool, {
                           {"//srv/share/www", "c:x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "c:/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "C:\\b:\\..\\..\\d", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "\\\\?\\C:\\x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "\\\\.\\C:\\a", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "//srv/sharex/www/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "//srv/share/www/../x", SECURE, KIV_EABOVEROOT, nullptr},
                           {"//srv/share/www", "/www/x", NOTABOVE, KIV_SUCCESS, "//srv/share/www/x"},
                           {"//srv/share/www", "../www/x", NOTABOVE, KIV_SUCCESS, "//srv/share/www/x"},
                           {"//srv/share", "..", NOTABOVE, KIV_SUCCESS, "//srv/share/"},
                           {"//srv/share", "../../x", NOTABOVE, KIV_SUCCESS, "//srv/share/x"},
                           {"//srv/share", "..", SECURE, KIV_EABOVEROOT, nullptr},
                       });
    // The base's own share named in the added path is shown to the system;
    // either it has no such share or the rest of the name is outside the
    // base. Refused both ways.
    char *result = nullptr;
    const kiv_status_t rv = kiv_filepath_merge(&result, "//srv/share/www", "//srv/share/x", NOTABOVE, pool);
    EXPECT_TRUE(rv == KIV_EBADPATH || rv == KIV_EABOVEROOT) << kiv_test::describe(rv);
}

// Runs the corpus with SECURE and without NOTABOVE. The two flags may give different statuses for
// the same name, so what is compared is mainly whether the name is refused.
TEST_F(FilepathMerge, SecureRootTestRefusesTheSameNames) {
    for (const Hostile &h : corpus()) {
        SCOPED_TRACE(printable(h.add));
        char *result = nullptr;
        const kiv_status_t rv = kiv_filepath_merge(&result, "C:/www", h.add, SECURE, pool);
        if (h.status == KIV_EBADPATH || h.status == KIV_EPATHWILD) {
            // Rooted names are refused as such before their segments are read.
            EXPECT_TRUE(rv == h.status || rv == KIV_EABOVEROOT) << kiv_test::describe(rv);
        } else if (h.status == KIV_SUCCESS) {
            // Names that stay inside must pass here too, or a check that refuses everything would
            // satisfy this test.
            EXPECT_KIV_OK(rv);
        } else {
            // For names that leave the base any failing status will do.
            EXPECT_NE(rv, KIV_SUCCESS);
        }
    }
}

// Results are at most 258 bytes; copies of roots are bounded as well.
TEST_F(FilepathMerge, Lengths) {
    char *result = nullptr;
    // The sizes lie on both sides of the limit for the file name alone and for the whole path.
    for (const size_t n : {251u, 252u, 253u, 258u, 259u, 260u}) {
        SCOPED_TRACE(n);
        const std::string name(n, 'n');
        // "C:/www" is 6 bytes and the separator makes 7. A name of 251 bytes gives exactly 258 and
        // fits; 252 gives 259 and is refused.
        const kiv_status_t want = 7 + n <= 258 ? KIV_SUCCESS : KIV_ENAMETOOLONG;
        // Runs with and without containment, because the limit must be the same in both.
        for (const kiv_int32_t flags : {0, NOTABOVE}) {
            ASSERT_KIV_STATUS(want, kiv_filepath_merge(&result, "C:/www", name.c_str(), flags, pool));
            if (want == KIV_SUCCESS) {
                EXPECT_EQ(std::string(result), "C:/www/" + name);
            }
        }
        // With a separator after the name the result needs one byte more.
        const kiv_status_t want_dir = 8 + n <= 258 ? KIV_SUCCESS : KIV_ENAMETOOLONG;
        EXPECT_KIV_STATUS(want_dir, kiv_filepath_merge(&result, "C:/www", (name + "/").c_str(), 0, pool));
        const std::string base = "C:/" + name;
        EXPECT_KIV_STATUS(3 + n + 1 <= 258 ? KIV_SUCCESS : KIV_ENAMETOOLONG,
                          kiv_filepath_merge(&result, base.c_str(), "x", 0, pool));
    }
    std::string climbing;
    // 90 times three bytes is 270, over the limit. The empty base leaves nothing for the climbs to
    // cancel, so they all have to be kept in the result.
    for (int i = 0; i < 90; ++i) {
        climbing += "../";
    }
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_merge(&result, "", climbing.c_str(), 0, pool));

    // Long non-ASCII server names: the roots live in the pool, the result
    // is refused, nothing overflows.
    std::string server;
    // Each "\xc3\xa9" is one character of two bytes, so the server name has 200 characters but 400
    // bytes. A limit counted in characters would let it through.
    for (int i = 0; i < 200; ++i) {
        server += "\xc3\xa9";
    }
    const std::string unc_base = "//" + server + "/share/www";
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_merge(&result, unc_base.c_str(), "x", 0, pool));
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_merge(&result, unc_base.c_str(), "x", NOTABOVE, pool));
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_merge(&result, unc_base.c_str(), "/x", NOTABOVE, pool));
    // The base lacks its share, so the long text is taken as the share name. It must be refused
    // for its length, not as a share unknown to the system.
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG,
                      kiv_filepath_merge(&result, "//srv", (server + "/x").c_str(), 0, pool));
    const char *root = nullptr;
    const char *p = unc_base.c_str();
    // Splitting off the root has no such limit: the whole root of 2 + 400 + 7 = 409 bytes has to
    // come back uncut.
    EXPECT_KIV_OK(kiv_filepath_root(&root, &p, 0, pool));
    EXPECT_EQ(std::string(root), "//" + server + "/share/");
}

// For random sequences of segments, any result under containment starts
// with the base followed by a separator or the end, and holds no segment
// that climbs or names a device.
TEST_F(FilepathMerge, RandomisedContainment) {
    // Whole segments, fragments and complete roots are mixed, so that random joins produce names
    // that a hand-written list would miss, such as a drive directly followed by a device name.
    static const char *const pieces[] = {
        "..",
        ".",
        "...",
        ".. ",
        ". ",
        "a",
        "b",
        "www",
        "www2",
        "WWW",
        "share",
        "srv",
        "nul",
        "Con.txt",
        "com1",
        "x:y",
        ":",
        "c:",
        "C:",
        "d:",
        "*",
        "?",
        "",
        " ",
        "a.",
        "a ",
        "\x01",
        "\xc3\xa9",
        "//",
        "\\\\",
        "?",
        "UNC",
        "//srv",
        "//srv/share",
        "//srv/share/www",
        "//srv/shared",
        "/",
        "\\",
        "c:/",
        "C:/www",
        "//?/",
        "//./",
    };
    // Kept apart from the check itself so that a base and the text it must leave at the start of a
    // result can be stated separately.
    struct Base {
        const char *base;
        const char *prefix;  // how the base starts every result
    };
    const Base bases[] = {
        {"C:/www", "C:/www"},
        {"C:/www/", "C:/www/"},
        {"C:/", "C:/"},
        {"//srv/share/www", "//srv/share/www"},
        {"//srv/share", "//srv/share"},
        {"www", "www"},
    };
    // The fixed seed makes a failure repeatable: std::mt19937 gives the same numbers everywhere,
    // and they are used through plain remainders instead of a library distribution.
    std::mt19937 rng(20240611);
    int successes = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string add;
        // Between one and six pieces, so the added path has at least one, though that piece may be
        // the empty one.
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            add += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
            // Three times out of four a separator follows. Otherwise the next piece is glued on,
            // so "c:" and "www" can form "c:www".
            if (rng() % 4 != 0) {
                add += (rng() & 1) ? '/' : '\\';
            }
        }
        const Base &b = bases[rng() % (sizeof(bases) / sizeof(bases[0]))];
        // NOTABOVE is set in each round because the checks below hold only under containment.
        // SECURE and NATIVE are switched on at random and must not weaken it.
        const kiv_int32_t flags = NOTABOVE | ((rng() & 1) ? SECURE : 0) | ((rng() & 1) ? NATIVE : 0);
        // Rooted names on the base's own share are shown to the system,
        // which has no such share here; they add nothing but time.
        if (add.rfind("//srv/share", 0) == 0) {
            // The random numbers of this round are already drawn, so skipping it does not shift
            // the names of later rounds.
            continue;
        }
        char *result = nullptr;
        const kiv_status_t rv = kiv_filepath_merge(&result, b.base, add.c_str(), flags, pool);
        if (rv != KIV_SUCCESS) {
            // A refusal is acceptable whatever its status; this test is about what gets through.
            continue;
        }
        ++successes;
        const std::string r(result);
        const std::string prefix(b.prefix);
        SCOPED_TRACE("base " + prefix + " add " + printable(add) + " result " + printable(r));
        ASSERT_LE(r.size(), 258u);
        ASSERT_EQ(r.compare(0, prefix.size(), prefix), 0);
        // Guards against a neighbour that shares the text: "C:/www2/x" starts with "C:/www", but
        // its next character is '2'. A prefix that already ends in '/' needs no further boundary.
        ASSERT_TRUE(r.size() == prefix.size() || prefix.back() == '/' || r[prefix.size()] == '/' ||
                    r[prefix.size()] == '\\');
        // Starting behind the prefix leaves the colon of the drive out of the checks. For
        // "C:/www/a" the first segment is empty (pos 6, end 6), the second is "a" (pos 7, end 8),
        // and pos 9 ends the loop.
        for (size_t pos = prefix.size(); pos < r.size();) {
            size_t end = r.find_first_of("/\\", pos);
            if (end == std::string::npos) {
                end = r.size();
            }
            const std::string segment = r.substr(pos, end - pos);
            ASSERT_NE(segment, "..");
            ASSERT_EQ(segment.find_first_of(":*?\x01"), std::string::npos);
            ASSERT_NE(segment, "nul");
            pos = end + 1;
        }
    }
    // Without a lower bound the test would pass if nearly all names were refused and the checks
    // above hardly ran.
    EXPECT_GT(successes, 2000);
}

// kiv_filepath_get and kiv_filepath_set against the system's own current
// directory, in a scratch directory.
class FilepathCwd : public PoolTest {
protected:
    // Remembers the process's current directory before a test changes it, and makes a scratch
    // directory named after the process id, so that test processes running side by side do not
    // meet.
    void SetUp() override {
        PoolTest::SetUp();
        saved_.resize(32768);
        // The call returns the length without the terminating null, so the second resize cuts the
        // buffer to the text itself.
        saved_.resize(GetCurrentDirectoryW(static_cast<DWORD>(saved_.size()), saved_.data()));
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir_ = std::wstring(tmp) + L"kiv-filepath-" + std::to_wstring(GetCurrentProcessId());
        // The result is not checked, so a directory left by an earlier process with the same id is
        // simply used again.
        CreateDirectoryW(dir_.c_str(), nullptr);
    }
    void TearDown() override {
        // Has to come first: Windows does not remove a directory that is the current directory of
        // a process, and the tests may have stopped inside one of these.
        SetCurrentDirectoryW(saved_.c_str());
        // RemoveDirectoryW removes empty directories only. A test that creates files must
        // therefore delete them itself, and dir_ can go only after the directories in it.
        for (const std::wstring &d : made_) {
            RemoveDirectoryW(d.c_str());
        }
        RemoveDirectoryW(dir_.c_str());
        PoolTest::TearDown();
    }
    std::wstring make(const std::wstring &name) {
        const std::wstring d = dir_ + L"\\" + name;
        CreateDirectoryW(d.c_str(), nullptr);
        // Inserting at the front puts the newest first, so that a directory made inside an earlier
        // one is removed before its parent.
        made_.insert(made_.begin(), d);
        return d;
    }
    std::wstring saved_, dir_;
    // Full paths, newest first, in the order in which TearDown removes them.
    std::vector<std::wstring> made_;
};

TEST_F(FilepathCwd, GetAndSet) {
    // The accented letter takes one UTF-16 unit but two UTF-8 bytes, so a missing conversion in
    // either direction shows up.
    const std::wstring sub = make(L"sub\u00e9");
    const std::string native = kiv_test::narrow(sub);
    std::string forward = native;
    for (char &c : forward) {
        if (c == '\\') {
            c = '/';
        }
    }
    ASSERT_KIV_OK(kiv_filepath_set(forward.c_str(), pool));
    wchar_t now[MAX_PATH];
    // Asks the system directly, so that a fault shared by kiv_filepath_set and kiv_filepath_get
    // cannot cancel itself out.
    GetCurrentDirectoryW(MAX_PATH, now);
    EXPECT_EQ(kiv_test::narrow(now), native);
    char *path = nullptr;
    ASSERT_KIV_OK(kiv_filepath_get(&path, 0, pool));
    EXPECT_EQ(std::string(path), forward);
    ASSERT_KIV_OK(kiv_filepath_get(&path, NATIVE, pool));
    EXPECT_EQ(std::string(path), native);
}

TEST_F(FilepathCwd, MergeOntoCurrentDirectory) {
    const std::wstring sub = make(L"m");
    // Set with the system call, so that the merges are tested without relying on kiv_filepath_set.
    ASSERT_TRUE(SetCurrentDirectoryW(sub.c_str()));
    std::string forward = kiv_test::narrow(sub);
    for (char &c : forward) {
        if (c == '\\') {
            c = '/';
        }
    }
    char *path = nullptr;
    ASSERT_KIV_OK(kiv_filepath_merge(&path, nullptr, "x/y", 0, pool));
    EXPECT_EQ(std::string(path), forward + "/x/y");
    // The current directory is a containment base like one that is passed in.
    EXPECT_KIV_STATUS(KIV_EABOVEROOT, kiv_filepath_merge(&path, nullptr, "../x", NOTABOVE, pool));
    ASSERT_KIV_OK(kiv_filepath_merge(&path, nullptr, "/x", 0, pool));
    // A leading slash keeps just the root of the current directory: the first three characters,
    // such as "C:/", followed by "x".
    EXPECT_EQ(std::string(path), forward.substr(0, 3) + "x");
    ASSERT_KIV_OK(kiv_filepath_merge(&path, nullptr, "c:/x", 0, pool));
    EXPECT_STREQ(path, "C:/x");
    ASSERT_KIV_OK(kiv_filepath_merge(&path, nullptr, "c:x", 0, pool));
    EXPECT_EQ(std::string(path), forward + "/x") << "the current directory is on C:";
}

// Under containment a null base is the process's current directory, for
// every added path: a drive-relative root of another drive must not pick
// that drive's own current directory as the base (which the added path
// would then trivially lie under).
TEST_F(FilepathCwd, ContainmentOnTheCurrentDirectoryRefusesOtherDrives) {
    const char other = other_drive();
    if (other == 0) {
        GTEST_SKIP() << "needs a drive other than C:";
    }
    const std::string o(1, other);
    // Makes the root of the other drive the current directory, so the base is for example "D:/"
    // and everything on C: lies outside it.
    ASSERT_TRUE(SetCurrentDirectoryW(kiv_test::widen(o + ":\\").c_str()));
    // The rows differ in spelling, but all name something on C:. With NOTREL the incomplete root
    // is reported before containment is considered, hence KIV_EINCOMPLETE in that row.
    check_merges(pool, {
                           {nullptr, "C:x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {nullptr, "c:../x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {nullptr, "C:...//Share", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {nullptr, "C:", NOTABOVE | TRUENAME, KIV_EABOVEROOT, nullptr},
                           {nullptr, "C:x", NOTABOVE | NOTREL, KIV_EINCOMPLETE, nullptr},
                           {nullptr, "C:/x", NOTABOVE, KIV_EABOVEROOT, nullptr},
                           {nullptr, "C:x", SECURE, KIV_EABOVEROOT, nullptr},
                       });
    // The current directory's own drive is still inside it.
    const std::string same = o + ":x";
    char *result = nullptr;
    ASSERT_KIV_OK(kiv_filepath_merge(&result, nullptr, same.c_str(), NOTABOVE, pool));
    EXPECT_EQ(std::string(result), o + ":/x");
    // Without containment the drive's own current directory is the base.
    ASSERT_KIV_OK(kiv_filepath_merge(&result, nullptr, "C:x", 0, pool));
    // Just the root is compared, because the directory that the process has on C: depends on how
    // the test was started.
    EXPECT_EQ(std::string(result).substr(0, 3), "C:/");
}

TEST_F(FilepathCwd, LongDirectoryIsRefusedNotCut) {
    // 90 euro signs: 90 wide units, 270 UTF-8 bytes, over the 259-byte limit.
    std::wstring name;
    for (int i = 0; i < 90; ++i) {
        name += L'\u20ac';
    }
    const std::wstring sub = make(name);
    // The system may refuse to enter a directory this long, and then there is nothing to measure,
    // so the test is skipped and not failed.
    if (!SetCurrentDirectoryW(sub.c_str())) {
        GTEST_SKIP() << "the system cannot enter " << sub.size() << "-unit directory names";
    }
    char *path = const_cast<char *>("unset");
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_get(&path, 0, pool));
    EXPECT_STREQ(path, "unset");
    // The null base makes the merge fetch the current directory, and the failure to do so must
    // reach the caller.
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_filepath_merge(&path, nullptr, "x", 0, pool));
}

TEST_F(FilepathCwd, SetFailures) {
    const kiv_status_t rv = kiv_filepath_set("c:/no/such/dir", pool);
    // Tests for the class of "not found" errors and not for one value, since Windows reports a
    // missing file and a missing path with different codes.
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
    // The byte 0xff does not occur in UTF-8, so the name cannot be converted to the wide form that
    // the system call needs.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_filepath_set("c:/\xff", pool));
}

TEST_F(FilepathCwd, TrueNames) {
    const std::wstring sub = make(L"MixedCase");
    const std::wstring file = sub + L"\\File.TXT";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file was opened with share mode 0, so it could not be deleted at the end while this
    // handle was open.
    CloseHandle(h);
    // The base is spelled as the system gave it; only the added components are passed in a
    // different case and have to be corrected.
    std::string base = kiv_test::narrow(dir_);
    for (char &c : base) {
        if (c == '\\') {
            c = '/';
        }
    }
    char *path = nullptr;
    ASSERT_KIV_OK(kiv_filepath_merge(&path, base.c_str(), "mixedcase/file.txt", TRUENAME, pool));
    EXPECT_EQ(std::string(path), base + "/MixedCase/File.TXT");
    // Components that do not exist stay as given.
    ASSERT_KIV_OK(kiv_filepath_merge(&path, base.c_str(), "mixedcase/none/x", TRUENAME, pool));
    EXPECT_EQ(std::string(path), base + "/MixedCase/none/x");
    // A file in the middle ends the pass: nothing under it can exist.
    ASSERT_KIV_OK(kiv_filepath_merge(&path, base.c_str(), "MIXEDCASE/FILE.TXT/x", TRUENAME, pool));
    EXPECT_EQ(std::string(path), base + "/MixedCase/File.TXT/x");
    ASSERT_KIV_OK(kiv_filepath_merge(&path, base.c_str(), "mixedcase\\file.txt", TRUENAME | NATIVE, pool));
    EXPECT_EQ(std::string(path), base + "\\MixedCase\\File.TXT");
    // Must happen before TearDown, which cannot remove a directory that still contains a file.
    DeleteFileW(file.c_str());
}

using FilepathList = PoolTest;

// Splitting and merging are not exact inverses: the split drops all empty entries, while the merge
// can still write a leading separator.
TEST_F(FilepathList, SplitAndMerge) {
    kiv_array_header_t *elts = nullptr;
    ASSERT_KIV_OK(kiv_filepath_list_split(&elts, ";a;;b;", pool));
    ASSERT_EQ(elts->nelts, 2);
    EXPECT_STREQ(reinterpret_cast<char **>(elts->elts)[0], "a");
    EXPECT_STREQ(reinterpret_cast<char **>(elts->elts)[1], "b");
    ASSERT_KIV_OK(kiv_filepath_list_split(&elts, "", pool));
    EXPECT_EQ(elts->nelts, 0);
    ASSERT_KIV_OK(kiv_filepath_list_split_impl(&elts, "c:/x:d:/y", ':', pool));
    // With ':' as the separator the drive colons split too, giving "c", "/x", "d" and "/y".
    EXPECT_EQ(elts->nelts, 4);

    struct Case {
        std::vector<const char *> elts;
        const char *list;  // null: no list
    };
    // An empty element after the first adds neither text nor separator, so "a", "" and "b" give
    // "a;b". An empty first element followed by a name does leave its separator, giving ";a". If
    // there is no text at all, the call succeeds and the list is null.
    const Case cases[] = {
        {{"a", "b"}, "a;b"},
        {{"", "a"}, ";a"},
        {{"a", "", "b"}, "a;b"},
        {{"a", ""}, "a"},
        {{"", ""}, nullptr},
        {{}, nullptr},
        {{"c:/x y", "\xc3\xa9"}, "c:/x y;\xc3\xa9"},
    };
    for (const Case &c : cases) {
        // Made with room for 0 elements, so the pushes also rely on the array growing.
        kiv_array_header_t *arr = kiv_array_make(pool, 0, sizeof(char *));
        for (const char *e : c.elts) {
            *static_cast<const char **>(kiv_array_push(arr)) = e;
        }
        // Not null to begin with, so that a null result proves that the function wrote it.
        char *list = const_cast<char *>("unset");
        ASSERT_KIV_OK(kiv_filepath_list_merge(&list, arr, pool));
        if (c.list == nullptr) {
            EXPECT_EQ(list, nullptr);
        } else {
            EXPECT_STREQ(list, c.list);
        }
    }
    // The elements are 2 bytes wide and cannot be string pointers. The array is empty, and an
    // empty array of pointers succeeds above, so it is the element size that must be refused.
    kiv_array_header_t *ints = kiv_array_make(pool, 1, 2);
    char *list = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_filepath_list_merge(&list, ints, pool));
}

TEST_F(FilepathList, Encoding) {
    int style = -1;
    ASSERT_KIV_OK(kiv_filepath_encoding(&style, pool));
    // The answer fits the other tests, which pass names as UTF-8 and expect them back as UTF-8.
    EXPECT_EQ(style, KIV_FILEPATH_ENCODING_UTF8);
}

}  // namespace
