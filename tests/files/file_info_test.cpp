// File information for paths and open files, names as the file system
// stores them, permission bits, storage sizes, and the attribute and time
// setters.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "files/file_internal.h"
#include "scratch.h"

namespace {

using kiv_test::narrow;
using kiv_test::ScratchTest;
using kiv_test::widen;

// An oracle of our own for the FILETIME form: 100 ns units since 1601.
kiv_time_t to_time(const FILETIME &ft) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const long long units =
        static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // Ten units make a microsecond, and 11644473600 seconds lie between 1601 and 1970. So
    // 116444736000000000 units, the start of 1970, give 0. What is left below a microsecond is
    // dropped.
    return units / 10 - 11644473600000000LL;
}

// Adds readings taken straight from the system to the scratch directory, so that the library's
// answers are compared with values it did not produce.
class FileInfoTest : public ScratchTest {
protected:
    WIN32_FILE_ATTRIBUTE_DATA attributes(const std::string &name) {
        // Zeroed first, because a failed EXPECT does not end the helper: the caller then compares
        // with zeros, not with stray memory.
        WIN32_FILE_ATTRIBUTE_DATA data{};
        EXPECT_TRUE(GetFileAttributesExW(wpath(name).c_str(), GetFileExInfoStandard, &data))
            << GetLastError();
        return data;
    }
    BY_HANDLE_FILE_INFORMATION by_handle(const std::string &name) {
        BY_HANDLE_FILE_INFORMATION info{};
        // An access of 0 is enough to query a file's information, and sharing everything keeps
        // this open from clashing with others. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW
        // open a directory as well.
        HANDLE h = CreateFileW(wpath(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
        return info;
    }
    // Restores the detected Windows level after a test that pretends to be
    // an older system.
    struct OsLevel {
        // Changes a variable of the library itself, so the pretended level holds for every caller
        // until the destructor runs. The destructor also runs when a failed ASSERT leaves the test
        // early.
        explicit OsLevel(kiv_uint32_t level) : saved(kiv_os_level) { kiv_os_level = level; }
        ~OsLevel() { kiv_os_level = saved; }
        kiv_uint32_t saved;
    };
};

TEST_F(FileInfoTest, StatByNameWithLinkWanted) {
    put("plain", "0123456789");
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(kiv_stat(&finfo, path("plain").c_str(), KIV_FINFO_MIN | KIV_FINFO_LINK, pool));
    // Compared with a plain number, so a change in the value of a flag constant shows here, where
    // a comparison by name would still pass.
    EXPECT_EQ(finfo.valid, 0x8171);
    EXPECT_EQ(finfo.filetype, KIV_REG);
    EXPECT_EQ(finfo.size, 10);
    EXPECT_EQ(finfo.pool, pool);
    const WIN32_FILE_ATTRIBUTE_DATA data = attributes("plain");
    EXPECT_EQ(finfo.mtime, to_time(data.ftLastWriteTime));
    EXPECT_EQ(finfo.atime, to_time(data.ftLastAccessTime));
    EXPECT_EQ(finfo.ctime, to_time(data.ftCreationTime));
    // finfo was not initialised above, so the facts that were not asked for must have been set to
    // zero and null by kiv_stat.
    EXPECT_EQ(finfo.protection, 0);
    EXPECT_EQ(finfo.name, nullptr);
}

// Asked for the link itself and for its identity, kiv_stat opens the name
// without following it; for a plain file that is the file.
TEST_F(FileInfoTest, StatOfTheLinkItselfWithItsIdentity) {
    put("plain", "abcd");
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(
        kiv_stat(&finfo, path("plain").c_str(), KIV_FINFO_LINK | KIV_FINFO_IDENT | KIV_FINFO_TYPE, pool));
    EXPECT_TRUE(finfo.valid & KIV_FINFO_LINK);
    EXPECT_TRUE(finfo.valid & KIV_FINFO_IDENT);
    EXPECT_EQ(finfo.filetype, KIV_REG);
    const BY_HANDLE_FILE_INFORMATION info = by_handle("plain");
    // The system gives the 64-bit file index in two halves. The high one is widened before the
    // shift so that its bits are kept.
    EXPECT_EQ(finfo.inode, (static_cast<kiv_ino_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// A device name looks like an empty file that was never written; the full
// path ("\\.\NUL") shows it is a device.
TEST_F(FileInfoTest, StatOfADeviceName) {
    kiv_finfo_t finfo;
    const kiv_status_t rv = kiv_stat(&finfo, "NUL", KIV_FINFO_TYPE | KIV_FINFO_LINK, pool);
    // Whether a bare device name has attributes depends on the system, so a failure here skips the
    // test instead of failing it.
    if (rv != KIV_SUCCESS) {
        GTEST_SKIP() << "the system gives no attributes for NUL: " << kiv_test::describe(rv);
    }
    EXPECT_EQ(finfo.filetype, KIV_CHR);
    // The counterpart to the device: a real file of size 0 must still be a regular file, so the
    // size alone cannot decide the type.
    put("empty", "");
    ASSERT_KIV_OK(kiv_stat(&finfo, path("empty").c_str(), KIV_FINFO_TYPE | KIV_FINFO_LINK, pool));
    EXPECT_EQ(finfo.filetype, KIV_REG) << "an empty file is no device";
}

TEST_F(FileInfoTest, StatFollowingLinksOpensTheFile) {
    put("plain", "abc");
    kiv_finfo_t finfo;
    // Without KIV_FINFO_LINK the name is followed to its target, and the facts come from the
    // opened file.
    ASSERT_KIV_OK(kiv_stat(&finfo, path("plain").c_str(), KIV_FINFO_MIN, pool));
    // The link count comes with the size; the identity only when wanted.
    EXPECT_EQ(finfo.valid, KIV_FINFO_MIN | KIV_FINFO_NLINK);
    EXPECT_EQ(finfo.size, 3);
    ASSERT_KIV_OK(kiv_stat(&finfo, path("plain").c_str(), KIV_FINFO_MIN | KIV_FINFO_IDENT, pool));
    EXPECT_EQ(finfo.valid, KIV_FINFO_MIN | KIV_FINFO_IDENT | KIV_FINFO_NLINK);
    const BY_HANDLE_FILE_INFORMATION info = by_handle("plain");
    EXPECT_EQ(finfo.inode, (static_cast<kiv_ino_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    EXPECT_EQ(finfo.device, info.dwVolumeSerialNumber);
    EXPECT_EQ(finfo.nlink, 1);
    EXPECT_EQ(finfo.size, 3);
    // The caller is left with no open file after a stat by name.
    EXPECT_EQ(finfo.filehand, nullptr);
}

TEST_F(FileInfoTest, StatOfADirectoryAndOfNothing) {
    kiv_finfo_t finfo;
    // Asked once with links followed and once for the name itself, since both ways must recognise
    // a directory.
    ASSERT_KIV_OK(kiv_stat(&finfo, dir_.c_str(), KIV_FINFO_TYPE, pool));
    EXPECT_EQ(finfo.filetype, KIV_DIR);
    ASSERT_KIV_OK(kiv_stat(&finfo, dir_.c_str(), KIV_FINFO_TYPE | KIV_FINFO_LINK, pool));
    EXPECT_EQ(finfo.filetype, KIV_DIR);
    const kiv_status_t rv = kiv_stat(&finfo, path("missing").c_str(), KIV_FINFO_MIN, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
}

TEST_F(FileInfoTest, NameComesBackAsStored) {
    put("MixedCase.TXT", "x");
    kiv_finfo_t finfo;
    // Windows finds the file whatever the case of the name asked for. The answer must be the
    // spelling on disk and not an echo of the argument, both here and with KIV_FINFO_LINK below.
    ASSERT_KIV_OK(kiv_stat(&finfo, path("mixedcase.txt").c_str(), KIV_FINFO_NAME | KIV_FINFO_TYPE, pool));
    EXPECT_TRUE(finfo.valid & KIV_FINFO_NAME);
    ASSERT_NE(finfo.name, nullptr);
    EXPECT_STREQ(finfo.name, "MixedCase.TXT");
    ASSERT_KIV_OK(kiv_stat(&finfo, path("mixedcase.txt").c_str(), KIV_FINFO_NAME | KIV_FINFO_LINK, pool));
    EXPECT_STREQ(finfo.name, "MixedCase.TXT");
}

TEST_F(FileInfoTest, BadNames) {
    kiv_finfo_t finfo;
    // An asterisk is a pattern to the system's directory search, so a lookup of the stored name
    // could otherwise answer for some other file that matches.
    EXPECT_KIV_STATUS(KIV_EPATHWILD,
                      kiv_stat(&finfo, path("a*b").c_str(), KIV_FINFO_NAME | KIV_FINFO_LINK, pool));
    EXPECT_KIV_STATUS(KIV_EBADPATH,
                      kiv_stat(&finfo, path("a|b").c_str(), KIV_FINFO_NAME | KIV_FINFO_LINK, pool));
    // A relative name: it is too long by itself, with no directory in front of it.
    const std::string long_name(259, 'n');
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_stat(&finfo, long_name.c_str(), KIV_FINFO_MIN, pool));
    // The byte C3 begins a two-byte UTF-8 sequence, and the string ends right after it, so the
    // name has no UTF-16 form.
    EXPECT_KIV_STATUS(KIV_EINVAL,
                      kiv_stat(&finfo, path("bad\xC3").c_str(), KIV_FINFO_MIN | KIV_FINFO_LINK, pool));
}

// Non-ASCII and long names through open, stat, and the system's own
// directory listing.
TEST_F(FileInfoTest, NamesRoundTrip) {
    // A drive path of more than 247 bytes takes the four-unit long-name
    // prefix, so 254 bytes is the longest that fits the 259-unit buffer.
    const size_t room = 254 - path("").size();
    // room is what the scratch directory leaves for a name: a prefix of 60 bytes leaves 194, which
    // makes a full path of 254. The check makes sure that the long names below really are long.
    ASSERT_GT(room, 100u);
    std::vector<std::string> names = {
        "\xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F.txt",                             // Latin with a space
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x95\xE3\x82\xA1.dat",  // CJK
        "\xF0\x9F\x98\x80 smile",                                            // outside the BMP
        std::string(room, 'L'),                                              // the longest full path
        std::string(room / 3, 'x') + "\xD0\x96\xD0\x96",                     // Cyrillic tail
    };
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        const std::string full = path(name);
        kiv_file_t *f = nullptr;
        // KIV_FOPEN_EXCL makes the open fail if the file exists, so two names that were converted
        // to the same one would be noticed here.
        ASSERT_KIV_OK(
            kiv_file_open(&f, full.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_EXCL, 0, pool));
        // Each file holds its own name, so a file reached under the wrong name shows up when the
        // contents are read back.
        ASSERT_KIV_OK(kiv_file_puts(name.c_str(), f));
        ASSERT_KIV_OK(kiv_file_close(f));

        kiv_finfo_t finfo;
        ASSERT_KIV_OK(kiv_stat(&finfo, full.c_str(), KIV_FINFO_NAME | KIV_FINFO_MIN, pool));
        // The size counts the UTF-8 bytes that were written, not characters: the emoji name is 4
        // bytes and \" smile\" 6, so 10.
        EXPECT_EQ(finfo.size, static_cast<kiv_off_t>(name.size()));
        ASSERT_NE(finfo.name, nullptr);
        EXPECT_EQ(std::string(finfo.name), name);

        // The stored name is also compared as UTF-16 through the system. A conversion that is
        // wrong in the same way in both directions would cancel out in the check of finfo.name.
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(widen(full).c_str(), &found);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        FindClose(find);
        EXPECT_EQ(std::wstring(found.cFileName), widen(name));
        EXPECT_EQ(contents(name), name);
    }
    // The system's listing of the directory has exactly these names.
    std::vector<std::string> listed;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(widen(path("*")).c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        const std::wstring n = found.cFileName;
        // The system lists the directory itself and its parent too, and no file was created for
        // those.
        if (n != L"." && n != L"..") {
            listed.push_back(narrow(n));
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    // The order of a listing is up to the file system, so both sides are sorted. The comparison
    // then fails on a missing name as well as on an extra one.
    std::sort(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listed, names);
}

TEST_F(FileInfoTest, LongerNamesAreRefusedNotCut) {
    // The same limit as in the test above: room + 1 makes a path of 255 bytes, one more than fits.
    const size_t room = 254 - path("").size();
    kiv_finfo_t finfo;
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG,
                      kiv_stat(&finfo, path(std::string(room + 1, 'L')).c_str(), KIV_FINFO_MIN, pool));
    kiv_file_t *f = nullptr;
    const std::string too_long = path(std::string(300, 'L'));
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG,
                      kiv_file_open(&f, too_long.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, 0, pool));
    // Nothing with a shortened name was created.
    WIN32_FIND_DATAW found;
    // A name cut to fit would still begin with L, so the pattern finds it whatever its length. An
    // invalid handle means that nothing matched.
    HANDLE find = FindFirstFileW(widen(path("L*")).c_str(), &found);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
    }
}

TEST_F(FileInfoTest, InfoOfAnOpenFile) {
    kiv_file_t *f = open("open", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    ASSERT_KIV_OK(kiv_file_puts("ten bytes!", f));
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(
        kiv_file_info_get(&finfo, KIV_FINFO_SIZE | KIV_FINFO_NAME, f));  // a name alone is not missing
    EXPECT_EQ(finfo.size, 10);                                           // the buffer went out first
    EXPECT_EQ(finfo.pool, pool);
    EXPECT_EQ(std::string(finfo.fname), path("open"));
    // An answer may hold more than was asked for: only the size and the name were wanted, yet all
    // the facts of KIV_FINFO_MIN come, and the link count with them.
    EXPECT_EQ(finfo.valid, KIV_FINFO_MIN | KIV_FINFO_NLINK);
    ASSERT_KIV_OK(kiv_file_info_get(&finfo, KIV_FINFO_SIZE | KIV_FINFO_IDENT, f));
    EXPECT_EQ(finfo.valid, KIV_FINFO_MIN | KIV_FINFO_IDENT | KIV_FINFO_NLINK);
    ASSERT_KIV_OK(kiv_file_info_get(&finfo, KIV_FINFO_LINK, f));
    EXPECT_TRUE(finfo.valid & KIV_FINFO_LINK);
}

// The identity (device and file index) costs a query of the volume, which
// is made only when the identity is wanted; every other fact comes from a
// cheaper query and must be the same as the full query gives. For every
// combination of the facts a handle tells, on every kind of object, the
// answer is checked against the same call with the identity wanted (the
// full query) and that against GetFileInformationByHandle itself.
TEST_F(FileInfoTest, EveryWantedSetGivesTheFullQuerysFacts) {
    put("regular", "0123456789");
    put("readonly", "r");
    ASSERT_TRUE(SetFileAttributesW(wpath("readonly").c_str(), FILE_ATTRIBUTE_READONLY));
    CreateDirectoryW(wpath("sub").c_str(), nullptr);
    HANDLE pipe_r = nullptr;
    HANDLE pipe_w = nullptr;
    ASSERT_TRUE(CreatePipe(&pipe_r, &pipe_w, nullptr, 0));
    kiv_file_t *pipe = nullptr;
    ASSERT_KIV_OK(kiv_os_file_put(&pipe, &pipe_r, KIV_FOPEN_READ, pool));
    kiv_file_t *buffered = open("buffered", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(buffered, nullptr);
    ASSERT_KIV_OK(kiv_file_puts("still in the buffer", buffered));
    // The cheaper query also goes out after the buffer.
    kiv_finfo_t flushed;
    // This puts the 19 bytes into the file before the access times are set and the answers
    // compared. A write in the middle of the comparisons would change the size and the times
    // between two queries.
    ASSERT_KIV_OK(kiv_file_info_get(&flushed, KIV_FINFO_SIZE, buffered));
    EXPECT_EQ(flushed.size, 19);
    // A file just written gets a new access time on its first use (the host
    // updates access times older than the last write): an access time ahead
    // of the clock stays put while the queries run.
    for (const char *name : {"regular", "readonly", "buffered"}) {
        // FILE_WRITE_ATTRIBUTES is all that SetFileTime needs, and unlike GENERIC_WRITE it is
        // granted on a read-only file. Write sharing is needed because \"buffered\" is still open
        // for writing.
        HANDLE h = CreateFileW(wpath(name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // The sum is made in 64 bits so that a carry out of the low half reaches the high one.
        ULARGE_INTEGER later{{now.dwLowDateTime, now.dwHighDateTime}};
        // 3600 seconds of 10,000,000 units each.
        later.QuadPart += 36000000000ULL;  // an hour
        const FILETIME access{later.LowPart, later.HighPart};
        // The null pointers leave the creation and last-write times as they are.
        EXPECT_TRUE(SetFileTime(h, nullptr, &access, nullptr));
        CloseHandle(h);
    }
    struct Kind {
        const char *name;
        kiv_file_t *file;
    };
    // The files are opened only now, after the read-only attribute and the access times have been
    // set.
    const std::vector<Kind> kinds = {
        {"regular", open("regular", KIV_FOPEN_READ)},
        {"read-only", open("readonly", KIV_FOPEN_READ)},
        {"overlapped", open("regular", KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED)},
        {"buffered with data waiting", buffered},
        {"directory", open("sub", KIV_OPENINFO)},
        {"pipe", pipe},
    };
    // Every combination of these; the security and storage facts in a few
    // combinations below (they take the same extra queries either way).
    const kiv_int32_t handle_bits[] = {KIV_FINFO_LINK, KIV_FINFO_MTIME, KIV_FINFO_CTIME, KIV_FINFO_ATIME,
                                       KIV_FINFO_SIZE, KIV_FINFO_DEV,   KIV_FINFO_INODE, KIV_FINFO_NLINK,
                                       KIV_FINFO_TYPE, KIV_FINFO_NAME};
    std::vector<kiv_int32_t> wanted_sets;
    // Each number below 1024 stands for one combination, with bit b choosing handle_bits[b]: 5 has
    // bits 0 and 2 set and gives KIV_FINFO_LINK | KIV_FINFO_CTIME. The number 0 asks for nothing
    // at all.
    for (unsigned m = 0; m < (1u << 10); ++m) {
        kiv_int32_t w = 0;
        for (unsigned b = 0; b < 10; ++b) {
            if (m & (1u << b)) {
                w |= handle_bits[b];
            }
        }
        wanted_sets.push_back(w);
    }
    // Each of these is tried alone, with the usual facts, and with the identity, which adds 12
    // sets to the 1024.
    for (const kiv_int32_t extra : {KIV_FINFO_CSIZE, KIV_FINFO_OWNER, KIV_FINFO_PROT, KIV_FINFO_WPROT}) {
        wanted_sets.push_back(extra);
        wanted_sets.push_back(extra | KIV_FINFO_MIN);
        wanted_sets.push_back(extra | KIV_FINFO_IDENT | KIV_FINFO_LINK);
    }
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(k.file, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        // The full query, once with links described and once without (the
        // only wanted bit that changes the handle facts), against the system.
        kiv_finfo_t full[2];
        // Asking for the identity forces the full query. Its answer is the reference for the sets
        // below, so it is first checked against the system.
        if (const kiv_status_t rv = kiv_file_info_get(&full[0], KIV_FINFO_IDENT, k.file); rv != KIV_SUCCESS) {
            // Where the system answers no query for the object, the cheaper
            // one fails the same way.
            EXPECT_FALSE(GetFileInformationByHandle(k.file->handle, &info));
            kiv_finfo_t got;
            EXPECT_KIV_STATUS(rv, kiv_file_info_get(&got, KIV_FINFO_TYPE, k.file));
            // With no reference to compare against, the rest of the loop has nothing to check for
            // this object.
            continue;
        }
        ASSERT_KIV_OK(kiv_file_info_get(&full[1], KIV_FINFO_IDENT | KIV_FINFO_LINK, k.file));
        ASSERT_TRUE(GetFileInformationByHandle(k.file->handle, &info)) << GetLastError();
        EXPECT_EQ(full[0].size, static_cast<kiv_off_t>((static_cast<kiv_uint64_t>(info.nFileSizeHigh) << 32) |
                                                       info.nFileSizeLow));
        EXPECT_EQ(full[0].mtime, to_time(info.ftLastWriteTime));
        EXPECT_EQ(full[0].atime, to_time(info.ftLastAccessTime));
        EXPECT_EQ(full[0].ctime, to_time(info.ftCreationTime));
        EXPECT_EQ(full[0].nlink, static_cast<kiv_int32_t>(info.nNumberOfLinks));
        EXPECT_EQ(full[0].device, info.dwVolumeSerialNumber);
        EXPECT_EQ(full[0].inode, (static_cast<kiv_ino_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
        // Only the identity was asked for, but the same query fills in the other facts as well.
        EXPECT_EQ(full[0].valid, KIV_FINFO_MIN | KIV_FINFO_IDENT | KIV_FINFO_NLINK);

        for (const kiv_int32_t wanted : wanted_sets) {
            SCOPED_TRACE("wanted " + std::to_string(wanted));
            // True when the set asks for nothing beyond what the two answers above already hold.
            // The reference is then one of those, chosen by the link bit. Any other set is asked a
            // second time with the identity added, so that its extra facts are in the reference
            // too.
            const bool plain = (wanted & ~(KIV_FINFO_MIN | KIV_FINFO_IDENT | KIV_FINFO_NLINK |
                                           KIV_FINFO_LINK | KIV_FINFO_NAME)) == 0;
            kiv_finfo_t want_full;
            kiv_status_t full_rv = KIV_SUCCESS;
            if (plain) {
                want_full = full[(wanted & KIV_FINFO_LINK) ? 1 : 0];
            } else {
                full_rv = kiv_file_info_get(&want_full, wanted | KIV_FINFO_IDENT, k.file);
            }
            kiv_finfo_t got;
            const kiv_status_t rv = kiv_file_info_get(&got, wanted, k.file);
            // The two calls must agree on the status, so KIV_INCOMPLETE passes only if the full
            // query was incomplete as well.
            ASSERT_EQ(rv, full_rv) << kiv_test::describe(rv);
            if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) {
                continue;
            }
            // The same facts, less the identity where it was not wanted.
            const kiv_int32_t identity = (wanted & KIV_FINFO_IDENT) ? KIV_FINFO_IDENT : 0;
            // Takes out of the reference just the identity bits that were not wanted. With only
            // KIV_FINFO_DEV wanted, the inode bit is dropped from the expected mask and the device
            // bit stays. With both wanted, nothing is dropped.
            ASSERT_EQ(got.valid, want_full.valid & ~(KIV_FINFO_IDENT & ~identity));
            // Every wanted fact that the reference has must be marked valid here too. The name is
            // left out, since a query by handle succeeds without it.
            EXPECT_EQ(got.valid & wanted & ~KIV_FINFO_NAME, wanted & ~KIV_FINFO_NAME & want_full.valid);
            EXPECT_EQ(got.filetype, want_full.filetype);
            EXPECT_EQ(got.size, want_full.size);
            EXPECT_EQ(got.mtime, want_full.mtime);
            EXPECT_EQ(got.atime, want_full.atime);
            EXPECT_EQ(got.ctime, want_full.ctime);
            EXPECT_EQ(got.nlink, want_full.nlink);
            EXPECT_EQ(got.protection, want_full.protection);
            EXPECT_EQ(got.pool, want_full.pool);
            // This compares the pointers, not the text: both answers must refer to the same
            // string.
            EXPECT_EQ(got.fname, want_full.fname);
            EXPECT_EQ(got.filehand, nullptr);
            // The storage size, the owner and the group are compared only when marked valid, since
            // otherwise the fields hold no answer.
            if (got.valid & KIV_FINFO_CSIZE) {
                EXPECT_EQ(got.csize, want_full.csize);
            }
            if (got.valid & KIV_FINFO_USER) {
                // Compares what the SIDs contain, as the two answers need not point to the same
                // copy.
                EXPECT_TRUE(EqualSid(got.user, want_full.user));
            }
            if (got.valid & KIV_FINFO_GROUP) {
                EXPECT_TRUE(EqualSid(got.group, want_full.group));
            }
            // Wanting either half of the identity takes the full query, so both fields must be
            // right even where valid names only one of them.
            if (identity) {
                EXPECT_EQ(got.device, want_full.device);
                EXPECT_EQ(got.inode, want_full.inode);
            }
        }
    }
    CloseHandle(pipe_r);
    CloseHandle(pipe_w);
    // Windows does not delete a read-only file, so the attribute comes off before the test ends.
    SetFileAttributesW(wpath("readonly").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileInfoTest, PipesAndDevices) {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    kiv_file_t *pipe = nullptr;
    ASSERT_KIV_OK(kiv_os_file_put(&pipe, &r, KIV_FOPEN_READ, pool));
    kiv_finfo_t finfo;
    // The status is only kept here and is judged after the handles are closed, so that skipping
    // the test leaves neither end of the pipe open.
    const kiv_status_t rv = kiv_file_info_get(&finfo, KIV_FINFO_TYPE, pipe);
    CloseHandle(r);
    CloseHandle(w);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    kiv_file_t *device = nullptr;
    ASSERT_KIV_OK(kiv_os_file_put(&device, &nul, KIV_FOPEN_WRITE, pool));
    kiv_finfo_t dinfo;
    const kiv_status_t drv = kiv_file_info_get(&dinfo, KIV_FINFO_TYPE, device);
    CloseHandle(nul);
    if (rv != KIV_SUCCESS || drv != KIV_SUCCESS) {
        GTEST_SKIP() << "GetFileInformationByHandle refuses pipes or devices here: " << kiv_test::describe(rv)
                     << ", " << kiv_test::describe(drv);
    }
    EXPECT_EQ(finfo.filetype, KIV_PIPE);
    EXPECT_EQ(dinfo.filetype, KIV_CHR);
}

TEST_F(FileInfoTest, OwnerAndPermissions) {
    put("perms", "p");
    kiv_finfo_t finfo;
    const kiv_status_t rv =
        kiv_stat(&finfo, path("perms").c_str(), KIV_FINFO_MIN | KIV_FINFO_OWNER | KIV_FINFO_PROT, pool);
    // KIV_INCOMPLETE means that some wanted facts are missing. The valid bits tell which, so each
    // is looked at before its field is used.
    ASSERT_TRUE(rv == KIV_SUCCESS || rv == KIV_INCOMPLETE) << kiv_test::describe(rv);
    ASSERT_TRUE(finfo.valid & KIV_FINFO_USER);
    EXPECT_TRUE(IsValidSid(finfo.user));
    if (finfo.valid & KIV_FINFO_GROUP) {
        EXPECT_TRUE(IsValidSid(finfo.group));
    }
    if (!(finfo.valid & KIV_FINFO_UPROT)) {
        // Missing permission bits must not pass as a full success.
        EXPECT_KIV_STATUS(KIV_INCOMPLETE, rv);
        GTEST_SKIP() << "GetEffectiveRightsFromAclW is a stub under Wine: no permission bits";
    }
    EXPECT_EQ(finfo.protection & (KIV_FPROT_UREAD | KIV_FPROT_UWRITE), KIV_FPROT_UREAD | KIV_FPROT_UWRITE);
}

TEST_F(FileInfoTest, WorldRightsFromManyThreadsAtOnce) {
    put("world", "w");
    const std::string name = path("world");
    std::vector<std::thread> threads;
    // Sized before the threads start, so that each one writes to its own element and nothing
    // moves. The starting value is a failure, which makes a thread that got no pool fail the check
    // below.
    std::vector<kiv_status_t> results(8, KIV_EGENERAL);
    for (size_t t = 0; t < results.size(); ++t) {
        // t is copied because the loop goes on changing it, while name and results outlive the
        // threads and are used by reference.
        threads.emplace_back([&, t] {
            kiv_pool_t *p = nullptr;
            // Each thread has a pool of its own, so that the threads share the library's state but
            // not the fixture's pool.
            if (kiv_pool_create_unmanaged_ex(&p, nullptr, nullptr) != KIV_SUCCESS) {
                return;
            }
            kiv_finfo_t finfo;
            // Only the status is kept, because what finfo refers to may go with the pool on the
            // next line.
            results[t] = kiv_stat(&finfo, name.c_str(), KIV_FINFO_WPROT | KIV_FINFO_LINK, p);
            kiv_pool_destroy(p);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (const kiv_status_t rv : results) {
        EXPECT_TRUE(rv == KIV_SUCCESS || rv == KIV_INCOMPLETE) << kiv_test::describe(rv);
        // Eight equal questions must have equal answers, whichever thread asked first.
        EXPECT_EQ(rv, results[0]);
    }
}

TEST_F(FileInfoTest, GuessedBitsWithoutAccessLists) {
    // The object needs a name: an unnamed temporary would restore the level at the end of this
    // statement.
    OsLevel pre_nt(KIV_WIN_UNSUP);
    put("rw", "x");
    put("ro", "x");
    ASSERT_TRUE(SetFileAttributesW(wpath("ro").c_str(), FILE_ATTRIBUTE_READONLY));
    struct Case {
        const char *name;
        kiv_fileperms_t protection;
    };
    // The two values differ by 0x222, one bit in each hex digit, and by KIV_FREADONLY. Nothing but
    // the read-only attribute sets the two files apart.
    for (const Case c : {Case{"rw", 0x777}, Case{"ro", 0x555 | KIV_FREADONLY}}) {
        SCOPED_TRACE(c.name);
        kiv_finfo_t finfo;
        ASSERT_KIV_OK(kiv_stat(&finfo, path(c.name).c_str(), KIV_FINFO_PROT | KIV_FINFO_LINK, pool));
        EXPECT_EQ(finfo.protection, c.protection);
        // The bits are a guess from the attribute, but they are still reported as valid.
        EXPECT_EQ(finfo.valid & KIV_FINFO_PROT, KIV_FINFO_PROT);
        // Owner bits cannot be had at all there.
        EXPECT_KIV_STATUS(KIV_INCOMPLETE,
                          kiv_stat(&finfo, path(c.name).c_str(), KIV_FINFO_USER | KIV_FINFO_LINK, pool));
    }
}

TEST_F(FileInfoTest, StorageSize) {
    put("sized", std::string(10000, 's'));
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(kiv_stat(&finfo, path("sized").c_str(), KIV_FINFO_CSIZE | KIV_FINFO_LINK, pool));
    DWORD high = 0;
    // The low half is returned and the high half comes through the pointer.
    const DWORD low = GetCompressedFileSizeW(wpath("sized").c_str(), &high);
    EXPECT_EQ(finfo.csize, static_cast<kiv_off_t>((static_cast<unsigned long long>(high) << 32) | low));

    kiv_file_t *f = open("sized", KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    ASSERT_KIV_OK(kiv_file_info_get(&finfo, KIV_FINFO_CSIZE, f));
    // By handle the answer is the allocated size, where by name it was the compressed size, and
    // the two can differ. An ordinary file of 10000 bytes has 10000 as the one and, with clusters
    // of 4096 bytes, 12288 as the other.
    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(GetFileInformationByHandleEx(f->handle, FileStandardInfo, &standard, sizeof(standard)));
    EXPECT_EQ(finfo.csize, standard.AllocationSize.QuadPart);
    // Directories have no storage size of their own.
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv_stat(&finfo, dir_.c_str(), KIV_FINFO_CSIZE | KIV_FINFO_LINK, pool));
}

TEST_F(FileInfoTest, AttributesSetAndCleared) {
    put("attrs", "a");
    const std::string name = path("attrs");
    // Asks the system again on each call, so every check sees the effect of the call just before
    // it.
    auto attrs = [&] { return GetFileAttributesW(wpath("attrs").c_str()); };
    ASSERT_KIV_OK(
        kiv_file_attrs_set(name.c_str(), KIV_FILE_ATTR_READONLY, 0x02, pool));  // no known bit: nothing
    EXPECT_FALSE(attrs() & FILE_ATTRIBUTE_READONLY);
    // The third argument chooses the bits to change and the second gives their new values. That is
    // why the read-only value in the call above had no effect: its bit was not in the mask.
    ASSERT_KIV_OK(kiv_file_attrs_set(name.c_str(), KIV_FILE_ATTR_READONLY | KIV_FILE_ATTR_HIDDEN,
                                     KIV_FILE_ATTR_READONLY | KIV_FILE_ATTR_HIDDEN, pool));
    EXPECT_TRUE(attrs() & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(attrs() & FILE_ATTRIBUTE_HIDDEN);
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(kiv_stat(&finfo, name.c_str(), KIV_FINFO_MIN | KIV_FINFO_LINK, pool));
    EXPECT_EQ(finfo.protection & KIV_FREADONLY, KIV_FREADONLY);
    // A value of 0 clears the bits in the mask, here the hidden one. The read-only bit is outside
    // the mask and has to survive.
    ASSERT_KIV_OK(kiv_file_attrs_set(name.c_str(), 0, KIV_FILE_ATTR_HIDDEN, pool));  // hidden only
    EXPECT_TRUE(attrs() & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(attrs() & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_NE(kiv_file_remove(name.c_str(), pool), KIV_SUCCESS);  // read-only files are not deleted
    ASSERT_KIV_OK(kiv_file_attrs_set(name.c_str(), 0, KIV_FILE_ATTR_READONLY, pool));
    EXPECT_FALSE(attrs() & FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(kiv_file_attrs_set(path("missing").c_str(), 0, KIV_FILE_ATTR_READONLY, pool), KIV_SUCCESS);
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_file_perms_set(name.c_str(), 0x600));
}

TEST_F(FileInfoTest, ReadOnlyFilesRefuseWriters) {
    put("locked", "a");
    ASSERT_KIV_OK(
        kiv_file_attrs_set(path("locked").c_str(), KIV_FILE_ATTR_READONLY, KIV_FILE_ATTR_READONLY, pool));
    kiv_file_t *f = nullptr;
    const kiv_status_t rv = kiv_file_open(&f, path("locked").c_str(), KIV_FOPEN_WRITE, 0, pool);
    // Where the system lets the writer in, there is no refusal to examine.
    if (rv == KIV_SUCCESS) {
        GTEST_SKIP() << "running as root under Wine, the read-only attribute does not stop writers";
    }
    EXPECT_TRUE(KIV_STATUS_IS_EACCES(rv)) << kiv_test::describe(rv);
}

TEST_F(FileInfoTest, ModificationTimeSet) {
    put("mtime", "m");
    // A whole number of microseconds, so nothing is lost on the way to 100 ns units and back: it
    // is stored as 126444736001234560, and to_time returns exactly this value.
    const kiv_time_t when = 1000000000LL * 1000000 + 123456;  // 2001-09-09 01:46:40.123456 UTC
    ASSERT_KIV_OK(kiv_file_mtime_set(path("mtime").c_str(), when, pool));
    const WIN32_FILE_ATTRIBUTE_DATA data = attributes("mtime");
    EXPECT_EQ(to_time(data.ftLastWriteTime), when);
    kiv_finfo_t finfo;
    ASSERT_KIV_OK(kiv_stat(&finfo, path("mtime").c_str(), KIV_FINFO_MTIME | KIV_FINFO_LINK, pool));
    EXPECT_EQ(finfo.mtime, when);
    // The year 1601 begins at -11644473600000000, so this is one microsecond too early and would
    // need a negative count of units. It has to be refused rather than wrapped to a far later
    // date.
    const kiv_time_t before_1601 = -11644473600000001LL;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_mtime_set(path("mtime").c_str(), before_1601, pool));
    const kiv_status_t rv = kiv_file_mtime_set(path("missing").c_str(), when, pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
}

}  // namespace
