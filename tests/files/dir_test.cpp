// Directory listings, making and removing directories, and directory
// globbing, against the system's own listing.
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

using kiv_test::narrow;
using kiv_test::ScratchTest;
using kiv_test::widen;

// Every name of a listing, read to its end.
std::vector<std::string> list(kiv_dir_t *dir, kiv_status_t *end = nullptr) {
    // Names are copied into strings as they are read, so the result does not depend on what later
    // reads do with finfo.
    std::vector<std::string> names;
    kiv_finfo_t finfo;
    kiv_status_t rv;
    // Whatever status stops the loop is handed out through end, which lets a caller tell the
    // normal end of a listing from a failure.
    while ((rv = kiv_dir_read(&finfo, KIV_FINFO_NAME, dir)) == KIV_SUCCESS) {
        names.push_back(finfo.name);
    }
    if (end != nullptr) {
        *end = rv;
    }
    return names;
}

// The system's own listing of a wide pattern.
std::set<std::string> system_list(const std::wstring &pattern) {
    // A set, because the comparisons made with it are about which names exist and not about their
    // order.
    std::set<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    // A pattern that matches nothing also ends here, so the caller sees an empty set and not an
    // error.
    if (h == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileW has already filled fd with the first entry, so the body runs before
    // FindNextFileW is asked for another.
    do {
        names.insert(narrow(fd.cFileName));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

// Views the array's raw storage as char pointers and copies the strings. Order and duplicates are
// lost, so equality with an expected set says nothing about either.
std::set<std::string> as_set(const kiv_array_header_t *arr) {
    std::set<std::string> names;
    for (int i = 0; i < arr->nelts; ++i) {
        names.insert(reinterpret_cast<char **>(arr->elts)[i]);
    }
    return names;
}

using Dir = ScratchTest;

// A new directory still has its two dot entries, both reported as directories, and the end of the
// listing is the system's own ERROR_NO_MORE_FILES folded into a status.
TEST_F(Dir, EmptyDirectoryListsDotAndDotDot) {
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, dir_.c_str(), pool));
    kiv_finfo_t finfo;
    std::vector<std::string> names;
    kiv_status_t rv;
    while ((rv = kiv_dir_read(&finfo, KIV_FINFO_NAME | KIV_FINFO_TYPE, dir)) == KIV_SUCCESS) {
        names.push_back(finfo.name);
        EXPECT_EQ(finfo.filetype, KIV_DIR);
        // More is valid than was asked for: the request names only the name and the type, yet all
        // of KIV_FINFO_MIN must be marked.
        EXPECT_EQ(finfo.valid & (KIV_FINFO_NAME | KIV_FINFO_MIN), KIV_FINFO_NAME | KIV_FINFO_MIN);
        EXPECT_EQ(finfo.pool, pool);
    }
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NO_MORE_FILES), rv);
    // The order in which the system lists entries is not part of the contract, so the names are
    // sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
    // Reading on at the end stays at the end.
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NO_MORE_FILES), kiv_dir_read(&finfo, KIV_FINFO_NAME, dir));
    EXPECT_KIV_OK(kiv_dir_close(dir));
}

// Checks type and size as read from the listing, and that a trailing separator of either kind on
// the directory's name changes nothing.
TEST_F(Dir, EntriesAndTheirFacts) {
    put("a.txt", "hello");
    put("b", "");
    // The name is UTF-8 with two accented letters, so it must survive the conversion to wide
    // characters and back to match below.
    put("\xc3\xa9t\xc3\xa9.txt", "12345678");
    ASSERT_TRUE(CreateDirectoryW(wpath("sub").c_str(), nullptr));
    // With a directory named t this opens "t", "t\" and "t/", and each spelling must give the same
    // six entries.
    for (const std::string &name : {dir_, dir_ + "\\", dir_ + "/"}) {
        SCOPED_TRACE(name);
        kiv_dir_t *dir = nullptr;
        ASSERT_KIV_OK(kiv_dir_open(&dir, name.c_str(), pool));
        kiv_finfo_t finfo;
        std::set<std::string> seen;
        while (kiv_dir_read(&finfo, KIV_FINFO_NAME | KIV_FINFO_SIZE | KIV_FINFO_TYPE, dir) == KIV_SUCCESS) {
            const std::string n = finfo.name;
            seen.insert(n);
            if (n == "a.txt") {
                EXPECT_EQ(finfo.filetype, KIV_REG);
                EXPECT_EQ(finfo.size, 5);
            } else if (n == "sub") {
                EXPECT_EQ(finfo.filetype, KIV_DIR);
            } else if (n == "\xc3\xa9t\xc3\xa9.txt") {
                EXPECT_EQ(finfo.size, 8);
            }
        }
        EXPECT_EQ(seen, system_list(wpath("*")));
        // Three files, "sub", "." and "..". The fixed count keeps the comparison above from
        // passing on two equally short listings.
        EXPECT_EQ(seen.size(), 6u);
        kiv_dir_close(dir);
    }
}

// Owner and protection are not in a directory entry, so reading them needs a further lookup for
// each name.
TEST_F(Dir, FactsBeyondTheEntryAreLookedUp) {
    put("f", "x");
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, dir_.c_str(), pool));
    kiv_finfo_t finfo;
    bool found = false;
    kiv_status_t rv;
    // KIV_INCOMPLETE means that the entry was read but some requested fact could not be had. The
    // loop goes on in that case, since stopping could end it before "f" is reached.
    while ((rv = kiv_dir_read(&finfo, KIV_FINFO_NAME | KIV_FINFO_PROT | KIV_FINFO_OWNER, dir)) ==
               KIV_SUCCESS ||
           rv == KIV_INCOMPLETE) {
        if (std::string(finfo.name) == "f") {
            found = true;
            EXPECT_TRUE(finfo.valid & KIV_FINFO_NAME);
            EXPECT_TRUE(finfo.valid & KIV_FINFO_USER) << "the owner comes from the file's descriptor";
        }
    }
    // Without this the test would pass if the loop ended early and the checks inside it never ran.
    EXPECT_TRUE(found);
}

TEST_F(Dir, MissingDirectory) {
    // The pointer starts as a non-null dummy, so finding it null afterwards proves that the failed
    // open cleared it.
    kiv_dir_t *dir = reinterpret_cast<kiv_dir_t *>(1);
    const kiv_status_t rv = kiv_dir_open(&dir, path("none").c_str(), pool);
    // Which of the two codes comes back is left to the system, so both are accepted.
    EXPECT_TRUE(rv == KIV_FROM_OS_ERROR(ERROR_PATH_NOT_FOUND) ||
                rv == KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND))
        << kiv_test::describe(rv);
    EXPECT_EQ(dir, nullptr);
    // The byte 0xff cannot occur in UTF-8, so the name fails in conversion, with KIV_EINVAL and
    // not a system error.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_dir_open(&dir, "c:/\xff", pool));
    EXPECT_EQ(dir, nullptr);
}

// Rewinds once from the end and once from the middle. The listings are compared as vectors, so the
// order has to repeat as well as the names.
TEST_F(Dir, RewindStartsAgain) {
    put("one", "1");
    put("two", "2");
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, dir_.c_str(), pool));
    kiv_status_t end = KIV_SUCCESS;
    const std::vector<std::string> first = list(dir, &end);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NO_MORE_FILES), end);
    ASSERT_KIV_OK(kiv_dir_rewind(dir));
    EXPECT_EQ(list(dir), first);
    // A rewind in the middle, too.
    ASSERT_KIV_OK(kiv_dir_rewind(dir));
    kiv_finfo_t finfo;
    // One entry is consumed to put the position inside the listing; the next list must still
    // include that entry.
    ASSERT_KIV_OK(kiv_dir_read(&finfo, KIV_FINFO_NAME, dir));
    ASSERT_KIV_OK(kiv_dir_rewind(dir));
    EXPECT_EQ(list(dir), first);
}

// After a rewind that could not open the search again, a read opens it
// itself and reports its first entry, or the failure: never success with
// nothing filled in.
TEST_F(Dir, ReadAfterFailedRewind) {
    ASSERT_TRUE(CreateDirectoryW(wpath("d").c_str(), nullptr));
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, path("d").c_str(), pool));
    // Moving the directory away while its search is open makes the path it was opened by stale,
    // which is what lets the rewind fail.
    if (!MoveFileW(wpath("d").c_str(), wpath("e").c_str())) {
        GTEST_SKIP() << "the system does not rename a directory that is being listed";
    }
    EXPECT_NE(kiv_dir_rewind(dir), KIV_SUCCESS);
    kiv_finfo_t finfo;
    // The directory is still missing here, so the read's own attempt to open the search has to
    // fail too.
    EXPECT_NE(kiv_dir_read(&finfo, KIV_FINFO_NAME, dir), KIV_SUCCESS);
    // With the directory back under its old name, the same dir object must recover without being
    // opened again.
    ASSERT_TRUE(MoveFileW(wpath("e").c_str(), wpath("d").c_str()));
    ASSERT_KIV_OK(kiv_dir_read(&finfo, KIV_FINFO_NAME, dir));
    EXPECT_TRUE(std::string(finfo.name) == "." || std::string(finfo.name) == "..") << finfo.name;
}

TEST_F(Dir, OverlongEntriesAreSkipped) {
    // The listing names entries by dir_path (the path and '/') plus the
    // name; those whose full name would reach 259 units are not reported.
    const size_t dir_len = dir_.size() + 1;
    ASSERT_LT(dir_len, 200u);
    // With a dir_len of 40 the names get 218 and 219 characters, for full names of 258 and 259:
    // one on each side of the limit.
    const std::string fits(258 - dir_len, 'f');
    const std::string too_long(259 - dir_len, 'g');
    for (const std::string &name : {fits, too_long}) {
        // The "\\?\" prefix lifts the system's MAX_PATH limit, so creating the files does not
        // depend on the length being tested.
        const std::wstring full = L"\\\\?\\" + wpath(name);
        HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(h);
    }
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, dir_.c_str(), pool));
    const std::vector<std::string> names = list(dir);
    EXPECT_NE(std::find(names.begin(), names.end(), fits), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), too_long), names.end());
    // The fitting name, "." and "..": the overlong entry is passed over and does not end the
    // listing.
    EXPECT_EQ(names.size(), 3u);
    kiv_dir_close(dir);
    for (const std::string &name : {fits, too_long}) {
        DeleteFileW((L"\\\\?\\" + wpath(name)).c_str());
    }
}

TEST_F(Dir, NativeHandle) {
    kiv_os_dir_t handle = nullptr;
    // A null directory is reported as KIV_ENODIR and is not dereferenced.
    EXPECT_KIV_STATUS(KIV_ENODIR, kiv_os_dir_get(&handle, nullptr));
    kiv_dir_t *dir = nullptr;
    ASSERT_KIV_OK(kiv_dir_open(&dir, dir_.c_str(), pool));
    ASSERT_KIV_OK(kiv_os_dir_get(&handle, dir));
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_KIV_OK(kiv_dir_close(dir));
    // Asking after the close still succeeds and gives INVALID_HANDLE_VALUE, so the dir object has
    // to remain readable once its search handle is gone.
    ASSERT_KIV_OK(kiv_os_dir_get(&handle, dir));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_os_dir_put(&dir, &handle, pool));
}

// Follows one directory from creation to removal, with the refusals on the way: it exists already,
// it is not empty, and its parent is missing.
TEST_F(Dir, MakeAndRemove) {
    const std::string d = path("new");
    ASSERT_KIV_OK(kiv_dir_make(d.c_str(), KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_TRUE(GetFileAttributesW(widen(d).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_ALREADY_EXISTS), kiv_dir_make(d.c_str(), 0, pool));
    put("new\\f", "x");
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_DIR_NOT_EMPTY), kiv_dir_remove(d.c_str(), pool));
    // The file has to go first, because kiv_dir_remove does not delete contents.
    DeleteFileW(wpath("new\\f").c_str());
    ASSERT_KIV_OK(kiv_dir_remove(d.c_str(), pool));
    EXPECT_EQ(GetFileAttributesW(widen(d).c_str()), INVALID_FILE_ATTRIBUTES);
    // Neither "a" nor "a/b" exists, and the plain form does not create the missing parent.
    const kiv_status_t rv = kiv_dir_make(path("a/b").c_str(), 0, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
}

TEST_F(Dir, MakeRecursive) {
    // Parents that exist: like kiv_dir_make; an existing directory: success.
    ASSERT_KIV_OK(kiv_dir_make_recursive(path("one").c_str(), 0, pool));
    ASSERT_KIV_OK(kiv_dir_make_recursive(path("one").c_str(), 0, pool));
    // Three missing levels, with either separator.
    std::string deep = dir_ + "/x/y\\z";
    ASSERT_KIV_OK(kiv_dir_make_recursive(deep.c_str(), 0, pool));
    EXPECT_TRUE(GetFileAttributesW(wpath("x\\y\\z").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    // The trailing separator must not count as a further, empty level.
    ASSERT_KIV_OK(kiv_dir_make_recursive((dir_ + "/p/q/r/").c_str(), 0, pool));
    EXPECT_TRUE(GetFileAttributesW(wpath("p\\q\\r").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    // A regular file in the way.
    put("file", "x");
    // "file" cannot have children, so the call must fail; the exact code is left open.
    EXPECT_NE(kiv_dir_make_recursive(path("file/sub/dir").c_str(), 0, pool), KIV_SUCCESS);
}

using Glob = ScratchTest;

// A glob gives bare names without the directory part. A leading dot gets no special treatment, and
// directories match as files do.
TEST_F(Glob, MatchesNamesOfOneDirectory) {
    for (const char *name : {"a.txt", "b.txt", "c.log", ".hidden.txt", "\xc3\xa9.txt"}) {
        put(name, "");
    }
    ASSERT_TRUE(CreateDirectoryW(wpath("d.txt").c_str(), nullptr));
    kiv_array_header_t *names = nullptr;
    ASSERT_KIV_OK(kiv_match_glob(path("*.txt").c_str(), &names, pool));
    EXPECT_EQ(as_set(names),
              (std::set<std::string>{"a.txt", "b.txt", ".hidden.txt", "\xc3\xa9.txt", "d.txt"}));
    std::string forward = dir_;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    ASSERT_KIV_OK(kiv_match_glob((forward + "/?.log").c_str(), &names, pool));
    EXPECT_EQ(as_set(names), (std::set<std::string>{"c.log"}));
    // "*" also matches the two dot entries, just as the system's own listing does.
    ASSERT_KIV_OK(kiv_match_glob((forward + "/*").c_str(), &names, pool));
    EXPECT_EQ(as_set(names), system_list(wpath("*")));
    EXPECT_TRUE(as_set(names).count(".") && as_set(names).count(".."));
    // as_set reads the elements as char pointers, so their size has to agree with that.
    ASSERT_EQ(names->elt_size, static_cast<int>(sizeof(char *)));
}

TEST_F(Glob, CurrentDirectory) {
    put("x1", "");
    put("x2", "");
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(dir_).c_str()));
    kiv_array_header_t *names = nullptr;
    const kiv_status_t rv = kiv_match_glob("x*", &names, pool);
    // The current directory belongs to the whole process, so it is put back before the assertion
    // on rv, which could leave the test.
    SetCurrentDirectoryW(saved);
    ASSERT_KIV_OK(rv);
    EXPECT_EQ(as_set(names), (std::set<std::string>{"x1", "x2"}));
}

// A pattern in the root lists the root, not the current directory.
TEST_F(Glob, RootPatterns) {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(dir_).c_str()));
    // This file is a decoy: it matches "w*" in the current directory and would turn up if a root
    // pattern were resolved there.
    put("windows-not", "");
    std::set<std::string> want;
    for (const std::string &n : system_list(L"\\w*")) {
        want.insert(n);
    }
    // An empty expectation would let a glob that finds nothing pass.
    ASSERT_FALSE(want.empty());
    for (const char *pattern : {"/w*", "\\w*", "c:/w*", "C:\\w*"}) {
        SCOPED_TRACE(pattern);
        kiv_array_header_t *names = nullptr;
        ASSERT_KIV_OK(kiv_match_glob(pattern, &names, pool));
        std::set<std::string> got = as_set(names);
        // A pattern without a drive letter means the root of the current drive, which need not be
        // C:, so the two kinds have separate expectations.
        if (pattern[0] == 'c' || pattern[0] == 'C') {
            EXPECT_EQ(got, system_list(L"C:\\w*"));
        } else {
            EXPECT_EQ(got, want);
        }
        EXPECT_FALSE(got.count("windows-not"));
    }
    SetCurrentDirectoryW(saved);
}

TEST_F(Glob, MissingDirectory) {
    kiv_array_header_t *names = nullptr;
    const kiv_status_t rv = kiv_match_glob(path("none\\*").c_str(), &names, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
    // The array is created even when the lookup fails, so a caller may read nelts without first
    // looking at the status.
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->nelts, 0);
}

}  // namespace
