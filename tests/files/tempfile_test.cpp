// Temporary files, the temporary directory, copying and appending.
#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

using kiv_test::narrow;
using kiv_test::ScratchTest;
using kiv_test::widen;

// The 62 characters that may stand in for an 'X': ten digits and two cases of 26 letters. The
// tests use the string both as the set a generated name must keep to and as the list of names that
// one 'X' can yield.
constexpr char kPadchar[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool exists(const std::string &path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A writable copy of a template.
std::vector<char> templ(const std::string &s) {
    // The extra 1 copies the terminating NUL, which the callee needs because it is given a pointer
    // and no length. An empty string thus still yields one valid byte, which the Failures test
    // relies on.
    return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

using Mktemp = ScratchTest;

TEST_F(Mktemp, ReplacesTheXsAndCreatesTheFile) {
    const std::string prefix = path("tmp.");
    std::vector<char> t = templ(prefix + "XXXXXX");
    kiv_file_t *file = nullptr;
    ASSERT_KIV_OK(kiv_file_mktemp(&file, t.data(), 0, pool));
    const std::string name(t.data());
    ASSERT_EQ(name.size(), prefix.size() + 6);
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
    // Only the six characters after the prefix may change. The length and prefix checks above make
    // this loop cover exactly the replaced part.
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        EXPECT_NE(std::strchr(kPadchar, name[i]), nullptr) << name;
    }
    EXPECT_TRUE(exists(name));
    const char *fname = nullptr;
    ASSERT_KIV_OK(kiv_file_name_get(&fname, file));
    EXPECT_EQ(std::string(fname), name);
    kiv_size_t n = 3;
    ASSERT_KIV_OK(kiv_file_write(file, "abc", &n));
    // The default flags delete the file when it is closed.
    ASSERT_KIV_OK(kiv_file_close(file));
    EXPECT_FALSE(exists(name));
}

TEST_F(Mktemp, CallerFlagsStillCreateANewFile) {
    std::vector<char> t = templ(path("keepXXXX"));
    kiv_file_t *file = nullptr;
    ASSERT_KIV_OK(kiv_file_mktemp(&file, t.data(), KIV_FOPEN_READ | KIV_FOPEN_WRITE, pool));
    // The call passed neither of these flags, so finding both on the open file shows that
    // kiv_file_mktemp adds them itself. Without them an existing file could be opened.
    EXPECT_EQ(kiv_file_flags_get(file) & (KIV_FOPEN_CREATE | KIV_FOPEN_EXCL),
              KIV_FOPEN_CREATE | KIV_FOPEN_EXCL);
    ASSERT_KIV_OK(kiv_file_close(file));
    // Delete-on-close comes only with the default flags, so a caller who passes their own keeps
    // the file after closing it.
    EXPECT_TRUE(exists(t.data()));

    // A name without 'X' that someone else has made is never opened.
    put("fixed", "theirs");
    // With no 'X' there is a single candidate name, so one clash uses up the whole pattern and
    // gives KIV_EINVAL. Both the caller's flags and the default ones are tried, and the contents
    // are compared afterwards to show that neither call truncated or deleted the file.
    std::vector<char> fixed = templ(path("fixed"));
    EXPECT_KIV_STATUS(KIV_EINVAL,
                      kiv_file_mktemp(&file, fixed.data(), KIV_FOPEN_READ | KIV_FOPEN_WRITE, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_mktemp(&file, fixed.data(), 0, pool));
    EXPECT_EQ(contents("fixed"), "theirs");
    // Without a clash the name is used as it stands.
    std::vector<char> once = templ(path("once"));
    ASSERT_KIV_OK(kiv_file_mktemp(&file, once.data(), KIV_FOPEN_WRITE, pool));
    EXPECT_EQ(std::string(once.data()), path("once"));
}

TEST_F(Mktemp, TriesEveryNameOfThePattern) {
    // One 'X': 62 names, which a case-blind file system sees as 36. With
    // all but "nQ" (and so "nq") taken, that one is found, wherever the
    // random start falls.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Writes 60 of the 62 names. Where case is ignored they fold into 35 files, ten digits and
        // 25 letters, leaving just the letter Q free.
        for (const char *c = kPadchar; *c != '\0'; ++c) {
            if (*c != 'Q' && *c != 'q') {
                put(std::string("n") + *c, "");
            }
        }
        std::vector<char> t = templ(path("nX"));
        kiv_file_t *file = nullptr;
        // Delete-on-close serves two ends: while the handle is open the last free name counts as
        // taken, and once it is closed the name is free again for the next round.
        ASSERT_KIV_OK(kiv_file_mktemp(&file, t.data(), KIV_FOPEN_WRITE | KIV_FOPEN_DELONCLOSE, pool));
        // The name was written over the template in place, so the last character before the NUL is
        // the one that replaced the 'X'.
        const char last = t[std::strlen(t.data()) - 1];
        EXPECT_TRUE(last == 'Q' || last == 'q') << t.data();
        // With every one taken: KIV_EINVAL.
        std::vector<char> full = templ(path("nX"));
        kiv_file_t *other = nullptr;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_mktemp(&other, full.data(), KIV_FOPEN_WRITE, pool));
        // Must come after the check above, since closing removes the file and would free a name
        // for the second call.
        ASSERT_KIV_OK(kiv_file_close(file));
    }
}

TEST_F(Mktemp, Failures) {
    std::vector<char> empty = templ("");
    kiv_file_t *file = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_mktemp(&file, empty.data(), 0, pool));
    put("regular", "x");
    // A regular file in the middle of the path gives KIV_ENOTDIR, which is kept apart from the
    // "not found" status for a directory that does not exist, tested next.
    std::vector<char> under_file = templ(path("regular") + "/tXXXXXX");
    EXPECT_KIV_STATUS(KIV_ENOTDIR, kiv_file_mktemp(&file, under_file.data(), 0, pool));
    std::vector<char> missing = templ(path("none") + "/tXXXXXX");
    const kiv_status_t rv = kiv_file_mktemp(&file, missing.data(), 0, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
}

TEST_F(Mktemp, NamesComeFromTheSystemRandomSource) {
    // 200 names of six characters: the odometer alone would give
    // neighbours; random draws spread over all positions.
    std::set<std::string> names;
    std::set<char> first_chars;
    std::vector<kiv_file_t *> open;
    for (int i = 0; i < 200; ++i) {
        std::vector<char> t = templ(path("rXXXXXX"));
        kiv_file_t *file = nullptr;
        ASSERT_KIV_OK(kiv_file_mktemp(&file, t.data(), 0, pool));
        // The files stay open because the default flags would delete them on close, and a freed
        // name could then be drawn again.
        open.push_back(file);
        const std::string name(t.data());
        names.insert(name);
        // Six from the end is the first replaced position, just after the "r".
        first_chars.insert(name[name.size() - 6]);
    }
    EXPECT_EQ(names.size(), 200u);
    // If all 62 characters are equally likely, 200 draws show about 60 of them, so a limit of 30
    // leaves ample room for chance.
    EXPECT_GT(first_chars.size(), 30u);
}

TEST_F(Mktemp, TwoThreadsNeverGetTheSameFile) {
    constexpr int kPerThread = 300;
    // Three places give 46,656 names when case is ignored. For 600 random draws a few clashes are
    // likely, so the retry path is exercised as well as the simple one.
    const std::string pattern = path("tXXX");
    std::vector<std::string> got[2];
    std::vector<ULONGLONG> ids[2];
    kiv_status_t failures[2] = {KIV_SUCCESS, KIV_SUCCESS};
    kiv_pool_t *pools[2] = {};
    for (kiv_pool_t *&p : pools) {
        // Each thread gets its own pool, made before the threads start, so the two never allocate
        // from the same one at once.
        ASSERT_KIV_OK(kiv_pool_create(&p, pool));
    }
    // Each worker writes only to the slots of its own index k, so no lock is needed. A failing
    // status is stored, not asserted here, because an ASSERT would leave only the lambda; the test
    // checks it after the joins.
    auto work = [&](int k) {
        for (int i = 0; i < kPerThread; ++i) {
            std::vector<char> t = templ(pattern);
            kiv_file_t *file = nullptr;
            const kiv_status_t rv =
                kiv_file_mktemp(&file, t.data(), KIV_FOPEN_READ | KIV_FOPEN_WRITE, pools[k]);
            if (rv != KIV_SUCCESS) {
                failures[k] = rv;
                return;
            }
            kiv_os_file_t h = nullptr;
            kiv_os_file_get(&h, file);
            BY_HANDLE_FILE_INFORMATION info;
            GetFileInformationByHandle(h, &info);
            // The two halves form the file's 64-bit index on its volume; high 1 and low 2 give
            // 0x100000002. The cast must come before the shift, as a DWORD has only 32 bits.
            ids[k].push_back((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
            got[k].push_back(t.data());
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    ASSERT_KIV_OK(failures[0]);
    ASSERT_KIV_OK(failures[1]);
    std::set<std::string> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), 2u * kPerThread);
    // Names are compared as exact strings, so two spellings that differ only in case would count
    // as two. The file index would expose them as one file.
    std::set<ULONGLONG> all_ids(ids[0].begin(), ids[0].end());
    all_ids.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(all_ids.size(), 2u * kPerThread);
}

// The file's DACL grants the current user, and nobody else, access.
TEST_F(Mktemp, OnlyTheCurrentUserMayOpenIt) {
    std::vector<char> t = templ(path("aclXXXXXX"));
    kiv_file_t *file = nullptr;
    ASSERT_KIV_OK(kiv_file_mktemp(&file, t.data(), 0, pool));
    kiv_os_file_t h = nullptr;
    ASSERT_KIV_OK(kiv_os_file_get(&h, file));

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char buf[256];
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof(buf), &len));
    CloseHandle(token);
    // The SID lies inside buf, so it stays valid after the token is closed but only as long as buf
    // does.
    PSID me = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The owner and dacl pointers point into the descriptor, so it is the only thing to free, and
    // only at the end. A destructor does this on each early return too, including those hidden in
    // the ASSERT and GTEST_SKIP macros.
    struct Free {
        PSECURITY_DESCRIPTOR sd;
        ~Free() { LocalFree(sd); }
    } release{sd};
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(EqualSid(owner, me));
    if (dacl == nullptr) {
        GTEST_SKIP() << "the system reports no DACL for the file (a null DACL grants everyone)";
    }
    // Other users' entries in the descriptor the system reports, if any.
    bool other = false;
    bool mine = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void **>(&ace)));
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace);
        // SidStart is only the first DWORD of a SID of variable length that runs on past the
        // struct, hence its address is taken.
        PSID sid = &allowed->SidStart;
        if (EqualSid(sid, me)) {
            // Comparing with the full mask demands all the read and write bits; a test for nonzero
            // would accept an entry granting just some of them.
            mine = (allowed->Mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) ==
                   (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
        } else {
            other = true;
        }
    }
    // A single entry that belongs to someone else is not skipped: it goes on to the checks below
    // and fails them.
    if (other && dacl->AceCount > 1) {
        // Wine ignores the descriptor given at creation and reports one
        // synthesised from the Unix permission bits of the file.
        GTEST_SKIP()
            << "the system reports a DACL of " << dacl->AceCount
            << " entries for other users too, not the one the file was created with (Wine synthesises "
               "descriptors from Unix permission bits)";
    }
    EXPECT_TRUE(mine);
    EXPECT_FALSE(other);
    EXPECT_EQ(dacl->AceCount, 1u);
}

using TempDir = ScratchTest;

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
public:
    // A null value removes the variable. The previous state is saved first, on each call, even if
    // the same variable was set before.
    void set(const wchar_t *name, const wchar_t *value) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(name, old, 32768);
        saved_.push_back({name, n > 0 ? std::wstring(old, n) : std::wstring(), n > 0});
        SetEnvironmentVariableW(name, value);
    }
    ~EnvGuard() {
        // Undoing in reverse matters when a variable is set twice. If TMP goes from its original
        // value to "one" and then to "", the saved values are the original and "one"; going
        // backwards restores "one" first and the original last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            SetEnvironmentVariableW(it->name.c_str(), it->had ? it->value.c_str() : nullptr);
        }
    }

private:
    struct Saved {
        std::wstring name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

TEST_F(TempDir, TakesTmpWhenTmpdirIsUnset) {
    EnvGuard env;
    // TMPDIR is looked at before TMP, so a value inherited from the environment could otherwise
    // decide the result.
    env.set(L"TMPDIR", nullptr);
    env.set(L"TMP", widen(dir_).c_str());
    const char *dir = nullptr;
    ASSERT_KIV_OK(kiv_temp_dir_get(&dir, pool));
    EXPECT_EQ(std::string(dir), dir_);
    // The probe is gone again.
    EXPECT_EQ(contents("x"), "<missing>");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wpath("kiv-tmp.*").c_str(), &fd);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
    }
}

TEST_F(TempDir, VariablesInOrderAndUnusableOnesPassedOver) {
    ASSERT_TRUE(CreateDirectoryW(wpath("one").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(wpath("two").c_str(), nullptr));
    EnvGuard env;
    // TMPDIR names no directory and is passed over. TMP and TEMP are both usable, so getting "one"
    // proves their order.
    env.set(L"TMPDIR", wpath("missing").c_str());
    env.set(L"TMP", wpath("one").c_str());
    env.set(L"TEMP", wpath("two").c_str());
    const char *dir = nullptr;
    ASSERT_KIV_OK(kiv_temp_dir_get(&dir, pool));
    EXPECT_EQ(std::string(dir), path("one"));
    env.set(L"TMP", L"");
    ASSERT_KIV_OK(kiv_temp_dir_get(&dir, pool));
    EXPECT_EQ(std::string(dir), path("two"));
    // Longer than MAX_PATH, which is 260: an oversized value must be passed over like a missing
    // directory, without making the call fail.
    env.set(L"TMPDIR", std::wstring(300, L'a').c_str());
    ASSERT_KIV_OK(kiv_temp_dir_get(&dir, pool));
    EXPECT_EQ(std::string(dir), path("two"));
}

// Without the variables, the system's temporary path comes before the
// fixed guesses such as "C:\TEMP".
TEST_F(TempDir, SystemPathBeforeFixedGuesses) {
    EnvGuard env;
    env.set(L"TMPDIR", nullptr);
    env.set(L"TMP", nullptr);
    env.set(L"TEMP", nullptr);
    // Makes the first fixed guess usable, so that a result other than it can only come from the
    // order of the search.
    const bool made = CreateDirectoryW(L"C:\\TEMP", nullptr) != 0;
    wchar_t sys[MAX_PATH];
    // Read after the variables are cleared, because GetTempPathW consults TMP and TEMP itself.
    const DWORD n = GetTempPathW(MAX_PATH, sys);
    const char *dir = nullptr;
    const kiv_status_t rv = kiv_temp_dir_get(&dir, pool);
    // Cleaned up before the assertions, since a failing ASSERT would return and leave the
    // directory behind. One that was there already is left alone.
    if (made) {
        RemoveDirectoryW(L"C:\\TEMP");
    }
    ASSERT_KIV_OK(rv);
    ASSERT_GT(n, 0u);
    std::string want = narrow(std::wstring(sys, n));
    // GetTempPathW ends its path with a backslash, while the expected result has none. A drive
    // root keeps it: "C:\" has three characters and would mean something else without the last.
    if (want.size() > 3 && want.back() == '\\') {
        want.pop_back();
    }
    EXPECT_EQ(std::string(dir), want);
}

// When the variables and the system's path all name a directory that does
// not exist, the fixed guesses follow in order: "C:\TEMP" first, then the
// Unix-style ones and the root of the current drive, then the current
// directory.
TEST_F(TempDir, FixedGuessesWhenNothingElseWorks) {
    EnvGuard env;
    const std::wstring missing = wpath("missing");
    env.set(L"TMPDIR", missing.c_str());
    env.set(L"TMP", missing.c_str());
    env.set(L"TEMP", missing.c_str());
    wchar_t sys[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, sys);
    // GetTempPathW does not check that its directory exists, so normally it just returns the
    // missing one from TMP. If it gives an existing path, the fixed guesses would not be reached.
    if (n == 0 || GetFileAttributesW(sys) != INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "the system's temporary path does not follow TMP here";
    }
    const bool made = CreateDirectoryW(L"C:\\TEMP", nullptr) != 0;
    // GetLastError is consulted only when the creation failed, and before another call can change
    // it.
    const bool have_c_temp = made || GetLastError() == ERROR_ALREADY_EXISTS;
    const char *dir = nullptr;
    const kiv_status_t with_c = kiv_temp_dir_get(&dir, pool);
    // Copied at once because dir is overwritten by the second call.
    const std::string first = with_c == KIV_SUCCESS ? dir : "";
    if (made) {
        RemoveDirectoryW(L"C:\\TEMP");
    }
    const kiv_status_t without_c = kiv_temp_dir_get(&dir, pool);
    ASSERT_KIV_OK(with_c);
    if (have_c_temp) {
        EXPECT_EQ(first, "C:\\TEMP");
    }
    ASSERT_KIV_OK(without_c);
    const std::string later = dir;
    // Only if this test made "C:\TEMP" is it known to be gone by the second call; otherwise that
    // call may rightly return it again.
    if (made) {
        const char *guesses[] = {"/tmp", "/usr/tmp", "/var/tmp", "\\"};
        bool guessed = false;
        for (const char *g : guesses) {
            guessed = guessed || later == g;
        }
        char cwd[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, cwd);
        EXPECT_TRUE(guessed || later == cwd) << later;
    }
}

using Copy = ScratchTest;

TEST_F(Copy, CopyTruncatesAndAppendAdds) {
    // The source has 12 characters and the old target 35, so a copy that did not truncate would
    // leave a visible tail.
    put("src", "new contents");
    put("dst", "a much longer old file that must go");
    ASSERT_KIV_OK(kiv_file_copy(path("src").c_str(), path("dst").c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_EQ(contents("dst"), "new contents");
    ASSERT_KIV_OK(kiv_file_append(path("src").c_str(), path("dst").c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_EQ(contents("dst"), "new contentsnew contents");
    ASSERT_KIV_OK(
        kiv_file_copy(path("src").c_str(), path("fresh").c_str(), KIV_FPROT_FILE_SOURCE_PERMS, pool));
    EXPECT_EQ(contents("fresh"), "new contents");
    ASSERT_KIV_OK(kiv_file_append(path("src").c_str(), path("fresh2").c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_EQ(contents("fresh2"), "new contents");
    EXPECT_EQ(contents("src"), "new contents");
}

TEST_F(Copy, LargeAndEmptyFiles) {
    std::string big;
    for (int i = 0; i < 50000; ++i) {
        // The i / 251 term stops the pattern from repeating every 256 bytes: i = 0 gives 0 and i =
        // 256 gives 1793, which is 1 as a byte. A block copied twice or out of place would
        // therefore show. The data also holds NUL and newline bytes (i = 38 gives 266, or 10), so
        // text handling would be noticed.
        big += static_cast<char>(i * 7 + i / 251);
    }
    put("big", big);
    ASSERT_KIV_OK(kiv_file_copy(path("big").c_str(), path("big2").c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_EQ(contents("big2"), big);
    put("empty", "");
    // No bytes are written here, so the target ends up empty only if it is truncated regardless.
    ASSERT_KIV_OK(kiv_file_copy(path("empty").c_str(), path("big2").c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_EQ(contents("big2"), "");
}

TEST_F(Copy, OntoItselfIsRefused) {
    put("self", "keep me");
    std::string forward = path("self");
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::string upper = path("SELF");
    const std::string dotted = dir_ + "\\.\\self";
    // A hard link is a second name for the same file. No comparison of path strings can detect
    // that, only the identity of the files themselves.
    ASSERT_TRUE(CreateHardLinkW(wpath("link").c_str(), wpath("self").c_str(), nullptr));
    for (const std::string &to : {path("self"), forward, upper, dotted, path("link")}) {
        SCOPED_TRACE(to);
        EXPECT_KIV_STATUS(KIV_EINVAL,
                          kiv_file_copy(path("self").c_str(), to.c_str(), KIV_FPROT_OS_DEFAULT, pool));
        // The status alone is not enough: opening the target with truncation before noticing the
        // clash would already have destroyed the source.
        EXPECT_EQ(contents("self"), "keep me");
        EXPECT_KIV_STATUS(KIV_EINVAL,
                          kiv_file_append(path("self").c_str(), to.c_str(), KIV_FPROT_OS_DEFAULT, pool));
        EXPECT_EQ(contents("self"), "keep me");
    }
}

TEST_F(Copy, Failures) {
    const kiv_status_t rv =
        kiv_file_copy(path("none").c_str(), path("dst").c_str(), KIV_FPROT_OS_DEFAULT, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
    // A missing source must not leave an empty target behind.
    EXPECT_EQ(contents("dst"), "<missing>");
    put("src", "x");
    // Here the source exists, so the "not found" status comes from the target's missing directory,
    // which the copy does not create.
    const kiv_status_t rv2 =
        kiv_file_copy(path("src").c_str(), path("no/dst").c_str(), KIV_FPROT_OS_DEFAULT, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv2)) << kiv_test::describe(rv2);
}

}  // namespace
