// File objects: opening with each flag, closing, the operations on names,
// the standard streams, wrapped handles, duplicates, moving to another pool,
// accessors and user data.
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "files/file_internal.h"
#include "processes/proc_internal.h"
#include "scratch.h"

namespace {

using kiv_test::ScratchTest;

// Adds nothing to ScratchTest, whose helpers the tests share: `pool`, `put` and `contents` for
// whole files, `path` and `wpath` for names, and `open` for an object made in `pool`. `contents`
// gives "<missing>" for a file that is not there, which is how the tests tell an absent file from
// an empty one.
class FileOpenTest : public ScratchTest {};

TEST_F(FileOpenTest, FlagCombinations) {
    put("existing", "old contents");
    struct Case {
        const char *name;
        const char *file;
        kiv_int32_t flags;
        kiv_status_t status;
        const char *after;  // the file's contents afterwards
    };
    // The rows run in order against one scratch directory, and most of them use the same
    // "existing" file. The truncating row has to stay last, because every earlier row on that file
    // expects to find "old contents". The two creating rows need names of their own: an exclusive
    // create on "new" would fail once the row before it had made that file.
    const Case cases[] = {
        {"create exclusive on an existing file", "existing",
         KIV_FOPEN_CREATE | KIV_FOPEN_EXCL | KIV_FOPEN_WRITE, KIV_FROM_OS_ERROR(ERROR_FILE_EXISTS),
         "old contents"},
        {"exclusive without create", "existing", KIV_FOPEN_EXCL | KIV_FOPEN_WRITE, KIV_EACCES,
         "old contents"},
        {"no access at all", "existing", 0, KIV_EACCES, "old contents"},
        {"non-blocking", "existing", KIV_FOPEN_READ | KIV_FOPEN_NONBLOCK, KIV_ENOTIMPL, "old contents"},
        {"plain read", "existing", KIV_FOPEN_READ, KIV_SUCCESS, "old contents"},
        {"create keeps contents", "existing", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, KIV_SUCCESS,
         "old contents"},
        {"missing file", "missing", KIV_FOPEN_READ, KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND), "<missing>"},
        {"create a new file", "new", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, KIV_SUCCESS, ""},
        {"create exclusive a new file", "new2", KIV_FOPEN_CREATE | KIV_FOPEN_EXCL | KIV_FOPEN_WRITE,
         KIV_SUCCESS, ""},
        {"truncate", "existing", KIV_FOPEN_WRITE | KIV_FOPEN_TRUNCATE, KIV_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_file_t *f = nullptr;
        EXPECT_KIV_STATUS(c.status,
                          kiv_file_open(&f, path(c.file).c_str(), c.flags, KIV_FPROT_OS_DEFAULT, pool));
        // A refused open leaves nothing to close. A successful one is closed before the contents
        // are compared, so no handle of this row is open when the file is read or when the next
        // row opens it.
        if (c.status == KIV_SUCCESS) {
            ASSERT_NE(f, nullptr);
            EXPECT_KIV_OK(kiv_file_close(f));
        }
        // Checked for the refused rows as well: a failed open must not have truncated "existing"
        // or created "missing" on its way to the error.
        EXPECT_EQ(contents(c.file), c.after);
    }
}

TEST_F(FileOpenTest, BadNamesOpenNothing) {
    kiv_file_t *f = nullptr;
    // One path component of 300 characters, above the 255 that Windows file systems allow.
    const std::string too_long = path(std::string(300, 'n'));
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG,
                      kiv_file_open(&f, too_long.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, 0, pool));
    // The name ends in 0xC3, the first byte of a two-byte UTF-8 sequence whose second byte is
    // absent, so it cannot be converted to UTF-16.
    const std::string malformed = path("bad\xC3");
    EXPECT_KIV_STATUS(KIV_EINVAL,
                      kiv_file_open(&f, malformed.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, 0, pool));
    // One check covers both calls, since `f` starts out null and neither may store an object in
    // it.
    EXPECT_EQ(f, nullptr);
}

TEST_F(FileOpenTest, AppendPositionsAtTheEndAndKeepsTheName) {
    put("log", "0123456789");
    std::string name = path("log");
    // With forward slashes the name differs from any backslash form used for the system call. The
    // comparison below therefore shows that the object keeps the caller's own spelling.
    for (auto &c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, name.c_str(), KIV_FOPEN_WRITE | KIV_FOPEN_APPEND, 0, pool));
    // A seek by 0 from the current position moves nothing and reports where the object stands. The
    // file holds ten bytes, so an append open has to report 10 before anything is written.
    kiv_off_t pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_CUR, &pos));
    EXPECT_EQ(pos, 10);
    const char *got = nullptr;
    ASSERT_KIV_OK(kiv_file_name_get(&got, f));
    EXPECT_STREQ(got, name.c_str());
    EXPECT_EQ(kiv_file_pool_get(f), pool);
    EXPECT_EQ(kiv_file_flags_get(f), KIV_FOPEN_WRITE | KIV_FOPEN_APPEND);
}

TEST_F(FileOpenTest, StrayStandardStreamBitsAreIgnored) {
    // Taken before either object exists and compared after both are closed. Closing is the step
    // that matters, because closing a real standard stream object clears the process's handle and
    // descriptor, as ClosingStandardOutputAndInput shows.
    const HANDLE in_before = GetStdHandle(STD_INPUT_HANDLE);
    const intptr_t fd_before = _get_osfhandle(0);
    kiv_file_t *f = open("stray", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_STDIN_FLAG);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kiv_file_flags_get(f) & KIV_STD_FLAGS, 0);
    EXPECT_KIV_OK(kiv_file_close(f));

    HANDLE h = CreateFileW(wpath("stray").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kiv_file_t *wrapped = nullptr;
    // The same rule on the second way in: wrapping a handle must drop the stream bits just as
    // opening by name does.
    ASSERT_KIV_OK(kiv_os_file_put(&wrapped, &h, KIV_FOPEN_READ | KIV_STDERR_FLAG, pool));
    EXPECT_EQ(kiv_file_flags_get(wrapped) & KIV_STD_FLAGS, 0);
    EXPECT_KIV_OK(kiv_file_close(wrapped));

    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), in_before);
    EXPECT_EQ(_get_osfhandle(0), fd_before);
}

TEST_F(FileOpenTest, PoolCleanupWritesAndClosesOnce) {
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, path("pending").c_str(),
                                KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED, 0, sub));
    ASSERT_KIV_OK(kiv_file_puts("buffered text", f));
    // The text is much shorter than the buffer, so it is still in the object's memory and the file
    // is empty. This makes the later check meaningful: the bytes can only have arrived through the
    // destruction of `sub`.
    EXPECT_EQ(contents("pending"), "");
    kiv_pool_destroy(sub);
    EXPECT_EQ(contents("pending"), "buffered text");

    // A closed object's cleanup is gone from its pool; closing again only
    // finds nothing left to release.
    kiv_file_t *g = open("pending", KIV_FOPEN_READ);
    ASSERT_NE(g, nullptr);
    ASSERT_KIV_OK(kiv_file_close(g));
    // The object's memory belongs to `pool`, so its fields can still be read after the close.
    // INVALID_HANDLE_VALUE marks it as closed, and the second close relies on that to succeed
    // without touching a handle.
    EXPECT_EQ(g->handle, INVALID_HANDLE_VALUE);
    EXPECT_KIV_OK(kiv_file_close(g));
}

TEST_F(FileOpenTest, DeleteOnClose) {
    kiv_file_t *f = open("temp", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_DELONCLOSE);
    ASSERT_NE(f, nullptr);
    // Shows that the file exists while the object is open, so that its absence afterwards is the
    // work of the close and not of an open that made nothing.
    EXPECT_NE(contents("temp"), "<missing>");
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_EQ(contents("temp"), "<missing>");
}

TEST_F(FileOpenTest, SparseFlagStaysOnlyWhenTheFileIsSparse) {
    kiv_file_t *f = open("sparse", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_SPARSE);
    ASSERT_NE(f, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(f->handle, &info));
    // The attribute read from the handle is the reference. Not every file system supports sparse
    // files, so the test compares the flag with the attribute and does not demand that the request
    // succeeds.
    const bool sparse = (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    kiv_file_t *g = open("plain", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(kiv_file_flags_get(g) & KIV_FOPEN_SPARSE, 0);
    // Skips in one direction only, flag set and attribute clear. A sparse file whose flag was
    // dropped still reaches the comparison and fails it.
    if ((kiv_file_flags_get(f) & KIV_FOPEN_SPARSE) && !sparse) {
        GTEST_SKIP() << "Wine accepts FSCTL_SET_SPARSE without marking the file sparse";
    }
    EXPECT_EQ((kiv_file_flags_get(f) & KIV_FOPEN_SPARSE) != 0, sparse);
}

TEST_F(FileOpenTest, RemoveRenameLink) {
    const std::string a = "\xC3\xA4pfel.txt";  // a non-ASCII name
    const std::string b = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
    put(a, "apple");
    put(b, "old target");
    // The target already exists with other contents, so success here also means that a rename
    // replaces its target. A hard link does not, as RenameAndLinkFailures shows.
    ASSERT_KIV_OK(kiv_file_rename(path(a).c_str(), path(b).c_str(), pool));
    EXPECT_EQ(contents(a), "<missing>");
    EXPECT_EQ(contents(b), "apple");

    ASSERT_KIV_OK(kiv_file_link(path(b).c_str(), path("second").c_str()));
    EXPECT_EQ(contents("second"), "apple");
    HANDLE h =
        CreateFileW(wpath(b).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    // The handle was opened without FILE_SHARE_DELETE. Left open, it would make the removal of
    // this file below fail with a sharing violation.
    CloseHandle(h);
    // Two directory entries, `b` and "second", now name the same file. Removing `b` takes away one
    // of them, and the data stays reachable through the other.
    EXPECT_EQ(info.nNumberOfLinks, 2u);

    ASSERT_KIV_OK(kiv_file_remove(path(b).c_str(), pool));
    EXPECT_EQ(contents(b), "<missing>");
    EXPECT_EQ(contents("second"), "apple");
    // The second removal finds no such name. The status is tested with the macro, not against one
    // value, because more than one system error can stand for a missing file.
    const kiv_status_t rv = kiv_file_remove(path(b).c_str(), pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_rename(path("x\xC3").c_str(), path("y").c_str(), pool));
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG,
                      kiv_file_link(path("second").c_str(), path(std::string(300, 'l')).c_str()));
}

TEST_F(FileOpenTest, StandardStreamObjects) {
    kiv_file_t *out = nullptr;
    // None of the three objects in this test is closed: an explicit close would take the stream
    // away from the whole test process. Letting the pool go leaves the stream open.
    ASSERT_KIV_OK(kiv_file_open_stdout(&out, pool));
    EXPECT_EQ(kiv_file_flags_get(out), KIV_STDOUT_FLAG | KIV_FOPEN_WRITE);
    HANDLE h = nullptr;
    ASSERT_KIV_OK(kiv_os_file_get(&h, out));
    const HANDLE expected = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_EQ(h, expected != nullptr ? expected : INVALID_HANDLE_VALUE);

    kiv_file_t *in = nullptr;
    // The KIV_STDERR_FLAG passed in is dropped. The call sets its own stream flag and read access,
    // and takes over KIV_FOPEN_BUFFERED from the caller.
    ASSERT_KIV_OK(kiv_file_open_flags_stdin(&in, KIV_FOPEN_BUFFERED | KIV_STDERR_FLAG, pool));
    EXPECT_EQ(kiv_file_flags_get(in), KIV_STDIN_FLAG | KIV_FOPEN_READ | KIV_FOPEN_BUFFERED);
    kiv_file_t *err = nullptr;
    ASSERT_KIV_OK(kiv_file_open_stderr(&err, pool));
    EXPECT_EQ(kiv_file_flags_get(err), KIV_STDERR_FLAG | KIV_FOPEN_WRITE);
}

TEST_F(FileOpenTest, MissingStandardStreamStillGivesAnObject) {
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    kiv_file_t *out = nullptr;
    const kiv_status_t rv = kiv_file_open_stdout(&out, pool);
    // Put back before the first assertion. A failing ASSERT returns from the test at once and
    // would leave the process without a standard output.
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    ASSERT_KIV_OK(rv);
    // A null standard handle becomes INVALID_HANDLE_VALUE in the object, so one value stands both
    // for a closed object and for a stream that is not there.
    EXPECT_EQ(out->handle, INVALID_HANDLE_VALUE);
    kiv_size_t n = 2;
    EXPECT_NE(kiv_file_write(out, "hi", &n), KIV_SUCCESS);
}

// Redirects the process's standard error into a scratch file through the
// object, writes through it, closes it, and puts the real stream back.
TEST_F(FileOpenTest, Dup2OntoStandardErrorAndClose) {
    // A second descriptor for the real standard error. The close further down ends descriptor 2
    // itself, so without this copy there would be nothing to restore it from.
    const int saved_fd = _dup(2);
    ASSERT_NE(saved_fd, -1);
    kiv_file_t *err = nullptr;
    ASSERT_KIV_OK(kiv_file_open_stderr(&err, pool));
    kiv_file_t *target = open("stderr.txt", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE);
    ASSERT_NE(target, nullptr);

    // The first argument is the object that changes: `err` now refers to the file of `target`,
    // which itself stays as it was.
    ASSERT_KIV_OK(kiv_file_dup2(err, target, pool));
    // The stream flag of `err` survives, the access flags come from `target`, and KIV_INHERIT is
    // added. Losing the stream flag would make the close below treat `err` as an ordinary file and
    // leave the process's stream in place.
    EXPECT_EQ(kiv_file_flags_get(err), KIV_STDERR_FLAG | KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_INHERIT);
    // Three views of standard error have to agree: the object's handle, the run time's descriptor
    // 2 and the process's standard handle. A mismatch would send output to different places
    // depending on which interface wrote it.
    EXPECT_EQ(err->handle, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), err->handle);
    ASSERT_KIV_OK(kiv_file_puts("through the object;", err));
    // Descriptor 2 stands on the same handle as the object and so shares its file position. These
    // 12 bytes follow the object's text instead of overwriting it.
    EXPECT_EQ(_write(2, "through fd 2", 12), 12);
    ASSERT_KIV_OK(kiv_file_close(err));
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(_get_osfhandle(2), -1);

    // The descriptor has to be restored first, because the standard handle is then read back from
    // it. Note that `_dup2` of the Microsoft run time returns 0 on success, not the new
    // descriptor.
    ASSERT_EQ(_dup2(saved_fd, 2), 0);
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    _close(saved_fd);
    EXPECT_EQ(contents("stderr.txt"), "through the object;through fd 2");
}

// Closing the standard output and input objects closes the run time's
// descriptor and clears the process's standard handle, as for standard
// error; the flag forms mark the stream and add the access they need.
TEST_F(FileOpenTest, ClosingStandardOutputAndInput) {
    struct Case {
        int fd;
        DWORD which;
        kiv_int32_t stream_flag;
    };
    for (const Case &c :
         {Case{1, STD_OUTPUT_HANDLE, KIV_STDOUT_FLAG}, Case{0, STD_INPUT_HANDLE, KIV_STDIN_FLAG}}) {
        SCOPED_TRACE(c.fd);
        // The stream is replaced by a scratch file for the test, so that
        // closing it loses nothing of the real one.
        const int saved_fd = _dup(c.fd);
        const HANDLE saved = GetStdHandle(c.which);
        const std::string name = "std" + std::to_string(c.fd) + ".txt";
        // For the output case these three bytes matter too. The file is opened without truncation,
        // so "out", also three bytes, overwrites "in\n" exactly and the final contents are "out".
        // A shorter text would leave a tail of the old contents.
        put(name, "in\n");
        const int file_fd = _open(path(name).c_str(), (c.fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        ASSERT_NE(file_fd, -1);
        // After this the stream's descriptor has a duplicate of its own, so closing `file_fd` does
        // not end it.
        ASSERT_EQ(_dup2(file_fd, c.fd), 0);
        _close(file_fd);
        // The standard stream objects take their handle from GetStdHandle, so it has to name the
        // scratch file as the descriptor does.
        SetStdHandle(c.which, reinterpret_cast<HANDLE>(_get_osfhandle(c.fd)));

        kiv_file_t *f = nullptr;
        kiv_status_t opened;
        if (c.fd == 0) {
            opened = kiv_file_open_stdin(&f, pool);
        } else {
            opened = kiv_file_open_flags_stdout(&f, KIV_FOPEN_BUFFERED, pool);
        }
        // Results are collected here and asserted after the stream is back, because an ASSERT that
        // fails in between would return with the stream still redirected. The KIV_EGENERAL start
        // value keeps a skipped transfer from looking like a success.
        kiv_status_t io = KIV_EGENERAL;
        kiv_int32_t flags = 0;
        char got[8] = {};
        if (opened == KIV_SUCCESS) {
            flags = kiv_file_flags_get(f);
            io = c.fd == 0 ? kiv_file_gets(got, sizeof(got), f) : kiv_file_puts("out", f);
        }
        const kiv_status_t closed = opened == KIV_SUCCESS ? kiv_file_close(f) : KIV_EGENERAL;
        // Both have to be read before the restoration below, which overwrites what the close left
        // behind.
        const HANDLE after = GetStdHandle(c.which);
        const intptr_t fd_after = _get_osfhandle(c.fd);

        // `saved_fd` is -1 when the process had no such descriptor to begin with. The descriptor
        // then stays closed, which is the state the test found.
        if (saved_fd != -1) {
            _dup2(saved_fd, c.fd);
            _close(saved_fd);
        }
        SetStdHandle(c.which, saved);
        ASSERT_KIV_OK(opened);
        EXPECT_KIV_OK(io);
        EXPECT_KIV_OK(closed);
        EXPECT_EQ(flags, c.fd == 0 ? (KIV_STDIN_FLAG | KIV_FOPEN_READ)
                                   : (KIV_STDOUT_FLAG | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED));
        EXPECT_EQ(after, INVALID_HANDLE_VALUE);
        EXPECT_EQ(fd_after, -1);
        EXPECT_EQ(c.fd == 0 ? std::string(got) : contents(name), c.fd == 0 ? "in\n" : "out");
    }
    kiv_file_t *err = nullptr;
    // Checks the flags of standard error only. Its close is covered by
    // Dup2OntoStandardErrorAndClose, and doing it here would take the real stream away.
    ASSERT_KIV_OK(kiv_file_open_flags_stderr(&err, KIV_FOPEN_BUFFERED, pool));
    EXPECT_EQ(kiv_file_flags_get(err), KIV_STDERR_FLAG | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
}

// A send-file open is an overlapped one: the stored flags say so and the
// transfers go through the tracked offset.
TEST_F(FileOpenTest, SendfileOpenIsOverlapped) {
    put("sendfile", "0123456789");
    kiv_file_t *f = open("sendfile", KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED);
    ASSERT_NE(f, nullptr);
    // KIV_FOPEN_XTHREAD was not asked for. The open adds it, so a caller who reads the flags back
    // gets more than was passed in.
    EXPECT_EQ(kiv_file_flags_get(f), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED | KIV_FOPEN_XTHREAD);
    EXPECT_NE(f->mutex, nullptr);
    char buf[4];
    kiv_size_t n = 0;
    // Windows keeps no file position for an overlapped handle, so the object has to advance the
    // offset itself. The first read takes "0123" and the second "4567"; without the tracking, both
    // would return "0123".
    ASSERT_KIV_OK(kiv_file_read_full(f, buf, 4, &n));
    ASSERT_KIV_OK(kiv_file_read_full(f, buf, 4, &n));
    EXPECT_EQ(std::string(buf, n), "4567");
    EXPECT_NE(f->overlapped, nullptr);
    ASSERT_KIV_OK(kiv_file_close(f));
}

// A sparse request on an overlapped handle makes the control call through
// an OVERLAPPED record of its own; the open succeeds either way.
TEST_F(FileOpenTest, SparseRequestOnAnOverlappedHandle) {
    kiv_file_t *f =
        open("sparse-x", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_SPARSE | KIV_FOPEN_XTHREAD);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->overlapped, nullptr);
    // Read while the object is open, for comparison with the file's attribute once it is closed.
    const bool sparse = (kiv_file_flags_get(f) & KIV_FOPEN_SPARSE) != 0;
    // An ordinary write after the control call. The file must hold exactly "after", so the call
    // cannot have disturbed the offset at which the object starts writing.
    kiv_size_t n = 5;
    ASSERT_KIV_OK(kiv_file_write(f, "after", &n));
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_EQ(contents("sparse-x"), "after");
    const DWORD attrs = GetFileAttributesW(wpath("sparse-x").c_str());
    if (sparse && !(attrs & FILE_ATTRIBUTE_SPARSE_FILE)) {
        GTEST_SKIP() << "Wine accepts FSCTL_SET_SPARSE without marking the file sparse";
    }
    EXPECT_EQ(sparse, (attrs & FILE_ATTRIBUTE_SPARSE_FILE) != 0)
        << "the flag stays exactly when the file is sparse";
}

// Renames and links that the system refuses report its error and change
// nothing.
TEST_F(FileOpenTest, RenameAndLinkFailures) {
    put("here", "data");
    const kiv_status_t missing = kiv_file_rename(path("absent").c_str(), path("there").c_str(), pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(missing)) << kiv_test::describe(missing);
    // The target's directory does not exist. Any error is accepted here; what counts is that
    // "here" keeps its name and its data.
    const kiv_status_t into_nowhere =
        kiv_file_rename(path("here").c_str(), path("no-dir\\there").c_str(), pool);
    EXPECT_NE(into_nowhere, KIV_SUCCESS);
    EXPECT_EQ(contents("here"), "data");
    const kiv_status_t link_missing = kiv_file_link(path("absent").c_str(), path("link").c_str());
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(link_missing)) << kiv_test::describe(link_missing);
    put("taken", "old");
    const kiv_status_t link_taken = kiv_file_link(path("here").c_str(), path("taken").c_str());
    EXPECT_TRUE(KIV_STATUS_IS_EEXIST(link_taken)) << kiv_test::describe(link_taken);
    EXPECT_EQ(contents("taken"), "old");
    // The byte 0xFF occurs nowhere in valid UTF-8, so the new name fails to convert. In
    // RemoveRenameLink it is the old name that is malformed.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_rename(path("here").c_str(), "\xff", pool));
}

TEST_F(FileOpenTest, WrappedHandleStaysWithTheCaller) {
    put("wrapped", "abc");
    HANDLE h = CreateFileW(wpath("wrapped").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_file_t *f = nullptr;
    // With a caller's handle KIV_FOPEN_APPEND sets up the mutex and the `append` mark but does not
    // move the file position, unlike an open by name. The first character read below is therefore
    // 'a'.
    ASSERT_KIV_OK(kiv_os_file_put(&f, &h, KIV_FOPEN_READ | KIV_FOPEN_BUFFERED | KIV_FOPEN_APPEND, sub));
    EXPECT_EQ(kiv_file_buffer_size_get(f), static_cast<kiv_size_t>(KIV_FILE_BUFSIZE));
    EXPECT_NE(f->mutex, nullptr);
    EXPECT_EQ(f->append, 1);
    // Starts out non-null, so that the null below proves the call stored it: a wrapped handle has
    // no name, and the call still succeeds.
    const char *name = "x";
    ASSERT_KIV_OK(kiv_file_name_get(&name, f));
    EXPECT_EQ(name, nullptr);
    char c = 0;
    ASSERT_KIV_OK(kiv_file_getc(&c, f));  // not moved to the end
    EXPECT_EQ(c, 'a');
    kiv_pool_destroy(sub);
    DWORD got = 0;
    char buf[4];
    // Only success is checked, not the count. The buffered read has already taken all three bytes,
    // so this one stands at the end of the file and gets 0 bytes, which ReadFile reports as
    // success. A closed handle would make it fail.
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &got, nullptr)) << "the pool closed the caller's handle";
    CloseHandle(h);
}

// A buffered object made around a caller's handle keeps the caller's
// handle open but must not lose what it holds: its pool writes the buffer
// out when it goes, as a close would.
TEST_F(FileOpenTest, WrappedBufferedObjectWritesOutWhenItsPoolGoes) {
    // Sharing for reading lets `contents` open the file while `h` is still held for writing.
    HANDLE h = CreateFileW(wpath("wrapped-out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_os_file_put(&f, &h, KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED, sub));
    EXPECT_EQ(kiv_file_printf(f, "x\n"), 2);
    kiv_pool_destroy(sub);
    EXPECT_EQ(contents("wrapped-out"), "x\n");
    DWORD n = 0;
    // The buffer was written through this same handle, which left its position at 2. The "y"
    // therefore lands behind "x\n".
    EXPECT_TRUE(WriteFile(h, "y", 1, &n, nullptr)) << "the pool closed the caller's handle";
    CloseHandle(h);
    EXPECT_EQ(contents("wrapped-out"), "x\ny");

    // Closed early, the object writes out once and its pool does nothing
    // more with the handle.
    h = CreateFileW(wpath("wrapped-closed").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                    0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    ASSERT_KIV_OK(kiv_os_file_put(&f, &h, KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED, sub));
    ASSERT_KIV_OK(kiv_file_puts("once", f));
    ASSERT_KIV_OK(kiv_file_close(f));
    kiv_pool_destroy(sub);
    // Exactly one "once": had the close left the buffer marked as unwritten, or the cleanup
    // registered, the pool could have written the text again.
    EXPECT_EQ(contents("wrapped-closed"), "once");
}

// The standard streams opened buffered write out when their pool goes, and
// the stream itself stays open.
TEST_F(FileOpenTest, BufferedStandardOutputWritesOutWhenItsPoolGoes) {
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE h = CreateFileW(wpath("stdout.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_file_t *out = nullptr;
    const kiv_status_t opened = kiv_file_open_flags_stdout(&out, KIV_FOPEN_BUFFERED, sub);
    // Both results are kept in variables and checked after the real stream is back, as is `after`.
    // Two characters are expected from the print, since the newline is not expanded.
    const int printed = opened == KIV_SUCCESS ? kiv_file_printf(out, "x\n") : -1;
    kiv_pool_destroy(sub);
    // Read after the pool has gone and before the real stream returns. An explicit close would
    // have left INVALID_HANDLE_VALUE here; the pool's cleanup only writes the buffer out.
    const HANDLE after = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    ASSERT_KIV_OK(opened);
    EXPECT_EQ(printed, 2);
    EXPECT_EQ(after, h) << "the pool left the standard stream alone";
    CloseHandle(h);
    EXPECT_EQ(contents("stdout.txt"), "x\n");
}

TEST_F(FileOpenTest, DupIsUnbufferedAndSharesThePosition) {
    put("dup", "0123456789");
    kiv_file_t *f = open("dup", KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    // Puts a character back before the duplicate is made, to see whether the copy takes it along.
    kiv_file_ungetc('u', f);
    kiv_file_t *d = nullptr;
    ASSERT_KIV_OK(kiv_file_dup(&d, f, pool));
    EXPECT_EQ(kiv_file_flags_get(d), KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    // The copied flags still contain KIV_FOPEN_BUFFERED, so they do not tell whether an object
    // buffers. The `buffered` field does.
    EXPECT_EQ(d->buffered, 0);
    EXPECT_EQ(d->timeout, -1);
    const char *name = nullptr;
    ASSERT_KIV_OK(kiv_file_name_get(&name, d));
    EXPECT_STREQ(name, path("dup").c_str());
    char buf[4] = {};
    // Three bytes are asked for: the copy first gives the put-back 'u', then "01" from the start
    // of the file.
    kiv_size_t n = 3;
    ASSERT_KIV_OK(kiv_file_read(d, buf, &n));
    EXPECT_EQ(std::string(buf, n), "u01");
}

TEST_F(FileOpenTest, DupOfAnOverlappedFileReads) {
    put("xdup", "overlapped data");
    kiv_file_t *f = open("xdup", KIV_FOPEN_READ | KIV_FOPEN_XTHREAD);
    ASSERT_NE(f, nullptr);
    kiv_file_t *d = nullptr;
    ASSERT_KIV_OK(kiv_file_dup(&d, f, pool));
    char buf[32] = {};
    // The count goes in as the room in the buffer, 32, and comes back as the bytes read, 15.
    kiv_size_t n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(d, buf, &n));
    EXPECT_EQ(std::string(buf, n), "overlapped data");
}

// A pipe end that does not wait, as the pipe calls make it: overlapped
// handle, pipe flag, zero timeout, OVERLAPPED record with an event.
class NonBlockingPipeTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The process id keeps parallel runs apart and `serial_` keeps the tests of one run apart,
        // since the pipe allows a single instance per name.
        const std::wstring name = L"\\\\.\\pipe\\kiv-files-test-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(serial_++);
        server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                   1, 4096, 4096, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE);
        // The client can open the pipe as soon as the instance exists, without a ConnectNamedPipe
        // on the server side. It is not overlapped, so `send` can write without an OVERLAPPED
        // record.
        client_ = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client_, INVALID_HANDLE_VALUE);
        // Wrapping gives a plain file object. The fields below turn it into a non-waiting pipe
        // end, and `server_` stays with the fixture, which closes it in TearDown.
        ASSERT_KIV_OK(kiv_os_file_put(&reader_, &server_, KIV_FOPEN_READ, pool));
        reader_->is_pipe = 1;
        reader_->timeout = 0;
        reader_->overlapped = static_cast<OVERLAPPED *>(kiv_pcalloc(pool, sizeof(OVERLAPPED)));
        // An auto-reset event, initially not signalled: a wait that it satisfies clears it again,
        // ready for the next transfer.
        reader_->overlapped->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp stopped early, so the object or its record
        // may not exist. The event was made by hand and no pool cleanup knows of it, hence the
        // explicit close, done before the base class takes its own things down.
        if (reader_ != nullptr && reader_->overlapped != nullptr) {
            CloseHandle(reader_->overlapped->hEvent);
        }
        CloseHandle(client_);
        CloseHandle(server_);
        ScratchTest::TearDown();
    }
    // Sends the characters without the terminating null. The write is synchronous, so the bytes
    // are in the pipe on return and a read that follows finds them without waiting.
    void send(const char *s) {
        DWORD n;
        ASSERT_TRUE(WriteFile(client_, s, static_cast<DWORD>(std::strlen(s)), &n, nullptr));
    }
    static inline int serial_ = 0;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    kiv_file_t *reader_ = nullptr;
};

TEST_F(NonBlockingPipeTest, ReadWithNothingThereIsEagain) {
    char buf[8];
    kiv_size_t n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_read(reader_, buf, &n));
    EXPECT_EQ(n, 0u);
    send("ab");
    // The refused read set the count to 0. It has to be reset, or the next call would ask for no
    // bytes at all. The read then returns the two bytes present and does not wait for the other
    // six.
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(reader_, buf, &n));
    EXPECT_EQ(std::string(buf, n), "ab");
}

TEST_F(NonBlockingPipeTest, DuplicateReadsTheSameWay) {
    kiv_file_t *d = nullptr;
    ASSERT_KIV_OK(kiv_file_dup(&d, reader_, pool));
    EXPECT_EQ(d->is_pipe, 1);
    EXPECT_EQ(d->timeout, 0);
    ASSERT_NE(d->overlapped, nullptr);
    // The copy needs a record and an event of its own. With shared ones, a transfer on one object
    // would overwrite the state of the other or signal its completion.
    EXPECT_NE(d->overlapped, reader_->overlapped);
    EXPECT_NE(d->overlapped->hEvent, reader_->overlapped->hEvent);
    char buf[8];
    kiv_size_t n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_read(d, buf, &n));
    send("xyz");
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(d, buf, &n));
    EXPECT_EQ(std::string(buf, n), "xyz");
    // Closes the copy only. TearDown still closes the event of `reader_` and the server handle, so
    // neither may have been taken along here.
    ASSERT_KIV_OK(kiv_file_close(d));
}

TEST_F(FileOpenTest, Dup2WritesOutTheTargetsBufferFirst) {
    kiv_file_t *target = open("target", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    kiv_file_t *source = open("source", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(source, nullptr);
    ASSERT_KIV_OK(kiv_file_puts("hello", target));
    EXPECT_EQ(contents("target"), "");
    // The buffered "hello" belongs to the old file and has to be written before the handle is
    // replaced. Written later, it would end up in "source"; dropped, it would be lost.
    ASSERT_KIV_OK(kiv_file_dup2(target, source, pool));
    EXPECT_EQ(contents("target"), "hello");
    // `source` has no buffer, and the target takes that over. This is why "world" is in the file
    // at once, without a flush.
    EXPECT_EQ(target->buffered, 0);
    ASSERT_KIV_OK(kiv_file_puts("world", target));
    EXPECT_EQ(contents("source"), "world");
    const char *name = nullptr;
    ASSERT_KIV_OK(kiv_file_name_get(&name, target));
    EXPECT_STREQ(name, path("source").c_str());
}

TEST_F(FileOpenTest, SetasideKeepsBufferedDataAndLeavesTheOldClosed) {
    put("aside", "abcdef");
    kiv_pool_t *old_pool = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&old_pool, pool));
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, path("aside").c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, 0, old_pool));
    char c = 0;
    // Reading one character fills the buffer with the whole file, which moves the handle's
    // position to the end. The remaining "bcdef" exists only in the buffer, so moving the handle
    // alone would lose it.
    ASSERT_KIV_OK(kiv_file_getc(&c, f));
    EXPECT_EQ(c, 'a');
    kiv_file_t *moved = nullptr;
    ASSERT_KIV_OK(kiv_file_setaside(&moved, f, pool));
    EXPECT_EQ(f->handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kiv_file_pool_get(moved), pool);
    kiv_pool_destroy(old_pool);  // must not close the moved file
    char buf[8] = {};
    kiv_size_t n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(moved, buf, &n));
    EXPECT_EQ(std::string(buf, n), "bcdef");
}

TEST_F(FileOpenTest, SetasideGivesTheMovedObjectItsOwnOverlappedRecord) {
    put("xaside", "0123456789");
    kiv_pool_t *old_pool = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&old_pool, pool));
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, path("xaside").c_str(), KIV_FOPEN_READ | KIV_FOPEN_XTHREAD, 0, old_pool));
    char buf[16] = {};
    kiv_size_t n = 4;
    // Takes "0123" and leaves the tracked offset at 4. The moved object has to continue from
    // there.
    ASSERT_KIV_OK(kiv_file_read(f, buf, &n));
    ASSERT_NE(f->overlapped, nullptr);
    // Kept for the comparison of addresses only; the record itself goes away with `old_pool`.
    const OVERLAPPED *old_record = f->overlapped;
    kiv_file_t *moved = nullptr;
    ASSERT_KIV_OK(kiv_file_setaside(&moved, f, pool));
    ASSERT_NE(moved->overlapped, nullptr);
    EXPECT_NE(moved->overlapped, old_record);
    kiv_pool_destroy(old_pool);
    // Reuse the old pool's memory, so that a record left behind there
    // would be overwritten.
    kiv_pool_t *scribble = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&scribble, pool));
    std::memset(kiv_palloc(scribble, 4000), 0x5A, 4000);
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(moved, buf, &n));
    // Needs both halves of the move: the offset 4 copied over, and a record outside the destroyed
    // pool. With the offset lost the read would start again at "0123".
    EXPECT_EQ(std::string(buf, n), "456789");
}

TEST_F(FileOpenTest, UserDataLivesInTheFilesPool) {
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_file_t *f = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&f, path("data").c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, 0, sub));
    // Static because a lambda without captures is needed to convert to the plain function pointer
    // the call takes. The separate assignment resets the count when the test is repeated within
    // one process.
    static int cleaned;
    cleaned = 0;
    int value = 42;
    ASSERT_KIV_OK(kiv_file_data_set(f, &value, "key", [](void *) -> kiv_status_t {
        ++cleaned;
        return KIV_SUCCESS;
    }));
    void *got = nullptr;
    ASSERT_KIV_OK(kiv_file_data_get(&got, "key", f));
    EXPECT_EQ(got, &value);
    // The data is found under the same key in the pool itself, so files in one pool share one set
    // of keys.
    ASSERT_KIV_OK(kiv_pool_userdata_get(&got, "key", sub));
    EXPECT_EQ(got, &value);
    // An unknown key is no error: the call succeeds and stores null, overwriting the earlier value
    // of `got`.
    ASSERT_KIV_OK(kiv_file_data_get(&got, "other", f));
    EXPECT_EQ(got, nullptr);
    kiv_pool_destroy(sub);
    EXPECT_EQ(cleaned, 1);
}

TEST_F(FileOpenTest, EofAndInherit) {
    put("eof", "x");
    kiv_file_t *f = open("eof", KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_KIV_OK(kiv_file_inherit_set(f));
    EXPECT_KIV_OK(kiv_file_inherit_unset(f));
    char buf[4];
    kiv_size_t n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(f, buf, &n));
    // The read asked for four bytes and got the one there was, which does not count as the end.
    // The mark is set by the next read, which gets none, and the seek below clears it again.
    EXPECT_KIV_OK(kiv_file_eof(f));
    n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_read(f, buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_eof(f));
    kiv_off_t pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    EXPECT_KIV_OK(kiv_file_eof(f));
}

// A closed object holds INVALID_HANDLE_VALUE, which is also the current
// process's pseudo-handle: duplicated, it would be a full-access handle to
// this process (and a child given it as a stream could end its parent).
// Every call on a closed object, and on a standard stream the process does
// not have, is refused with KIV_EBADF and hands nothing out.
TEST_F(FileOpenTest, EveryCallRefusesAnObjectWithoutAHandle) {
    // Returns a closed object that can still be passed around, since its memory stays in `pool`.
    // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    const auto closed_file = [&](kiv_int32_t flags) {
        kiv_file_t *f = nullptr;
        EXPECT_KIV_OK(kiv_file_open(&f, path("closed.txt").c_str(), flags, KIV_FPROT_OS_DEFAULT, pool));
        EXPECT_KIV_OK(kiv_file_close(f));
        return f;
    };
    // The order in which objects are added has to match `kinds` below, which labels them in
    // failure messages.
    std::vector<kiv_file_t *> objects = {
        closed_file(KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE),
        closed_file(KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED),
        closed_file(KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_XTHREAD),
    };
    {
        kiv_file_t *in = nullptr;
        kiv_file_t *out = nullptr;
        ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
        // Only the reading end is closed and tested; `out` stays open.
        ASSERT_KIV_OK(kiv_file_close(in));
        objects.push_back(in);
    }
    {
        const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        kiv_file_t *missing = nullptr;
        const kiv_status_t rv = kiv_file_open_stdout(&missing, pool);
        SetStdHandle(STD_OUTPUT_HANDLE, saved);
        ASSERT_KIV_OK(rv);
        objects.push_back(missing);
    }
    {
        // Moved away: the old object is closed.
        kiv_file_t *f = nullptr;
        ASSERT_KIV_OK(kiv_file_open(&f, path("moved.txt").c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE,
                                    KIV_FPROT_OS_DEFAULT, pool));
        kiv_file_t *moved = nullptr;
        ASSERT_KIV_OK(kiv_file_setaside(&moved, f, pool));
        objects.push_back(f);
    }
    // An open object for the refused dup2 calls to aim at. It is shared by the whole loop, and so
    // is `attr`, so a single call that slipped through would show in the checks at the end.
    kiv_file_t *target = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&target, path("target.txt").c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE,
                                KIV_FPROT_OS_DEFAULT, pool));
    kiv_procattr_t *attr = nullptr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    // An open socket, so that sendfile gets as far as looking at the file.
    kiv_socket_t *sock = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&sock, KIV_INET, SOCK_STREAM, 0, pool));

    const char *const kinds[] = {"closed file",     "closed buffered file",    "closed overlapped file",
                                 "closed pipe end", "missing standard output", "moved file"};
    // Stops the test if an object is added without its label; the loop would otherwise read past
    // the end of `kinds`.
    ASSERT_EQ(objects.size(), std::size(kinds));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        kiv_file_t *f = objects[i];
        SCOPED_TRACE(kinds[i]);
        char buf[8] = "abc";
        kiv_iovec_t vec = {buf, 3};
        kiv_size_t n = 3;
        kiv_off_t off = 0;
        kiv_interval_time_t t = 0;
        const char *name = nullptr;
        kiv_os_file_t native = nullptr;
        char ch = 0;
        kiv_file_t *copy = nullptr;
        kiv_mmap_t *map = nullptr;
        kiv_finfo_t finfo{};
        // Built anew for each object, with the lambdas holding references to the locals above.
        // Counts and offsets that a call may change are set again inside the argument, as in `&(n
        // = 3)`, so that no call is refused or passed because of what the one before it left.
        const std::pair<const char *, std::function<kiv_status_t()>> calls[] = {
            {"read", [&] { return kiv_file_read(f, buf, &(n = 3)); }},
            {"write", [&] { return kiv_file_write(f, buf, &(n = 3)); }},
            {"writev", [&] { return kiv_file_writev(f, &vec, 1, &n); }},
            {"read_full", [&] { return kiv_file_read_full(f, buf, 3, &n); }},
            {"write_full", [&] { return kiv_file_write_full(f, buf, 3, &n); }},
            {"writev_full", [&] { return kiv_file_writev_full(f, &vec, 1, &n); }},
            {"putc", [&] { return kiv_file_putc('x', f); }},
            {"getc", [&] { return kiv_file_getc(&ch, f); }},
            {"ungetc", [&] { return kiv_file_ungetc('x', f); }},
            {"puts", [&] { return kiv_file_puts("x", f); }},
            {"gets", [&] { return kiv_file_gets(buf, sizeof buf, f); }},
            {"flush", [&] { return kiv_file_flush(f); }},
            {"sync", [&] { return kiv_file_sync(f); }},
            {"datasync", [&] { return kiv_file_datasync(f); }},
            {"seek", [&] { return kiv_file_seek(f, KIV_SET, &(off = 0)); }},
            {"trunc", [&] { return kiv_file_trunc(f, 0); }},
            {"lock", [&] { return kiv_file_lock(f, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK); }},
            {"unlock", [&] { return kiv_file_unlock(f); }},
            {"buffer_set", [&] { return kiv_file_buffer_set(f, nullptr, 0); }},
            {"eof", [&] { return kiv_file_eof(f); }},
            {"name_get", [&] { return kiv_file_name_get(&name, f); }},
            {"inherit_set", [&] { return kiv_file_inherit_set(f); }},
            {"inherit_unset", [&] { return kiv_file_inherit_unset(f); }},
            {"pipe_timeout_set", [&] { return kiv_file_pipe_timeout_set(f, -1); }},
            {"pipe_timeout_get", [&] { return kiv_file_pipe_timeout_get(f, &t); }},
            {"os_file_get", [&] { return kiv_os_file_get(&native, f); }},
            {"dup", [&] { return kiv_file_dup(&copy, f, pool); }},
            {"dup2", [&] { return kiv_file_dup2(target, f, pool); }},
            {"setaside", [&] { return kiv_file_setaside(&copy, f, pool); }},
            {"mmap_create", [&] { return kiv_mmap_create(&map, f, 0, 1, KIV_MMAP_READ, pool); }},
            {"procattr_child_in_set", [&] { return kiv_procattr_child_in_set(attr, f, nullptr); }},
            {"procattr_child_out_set", [&] { return kiv_procattr_child_out_set(attr, f, nullptr); }},
            {"info_get", [&] { return kiv_file_info_get(&finfo, KIV_FINFO_SIZE | KIV_FINFO_PROT, f); }},
            {"sendfile", [&] { return kiv_socket_sendfile(sock, f, nullptr, &(off = 0), &(n = 3), 0); }},
        };
        for (const auto &[what, call] : calls) {
            SCOPED_TRACE(what);
            EXPECT_KIV_STATUS(KIV_EBADF, call());
        }
        EXPECT_EQ(copy, nullptr) << "no copy was handed out";
        // Kept out of the table because it returns a character count, not a status; -1 is its only
        // way to report the refusal.
        EXPECT_EQ(kiv_file_printf(f, "%d", 1), -1);
        // Closing again does nothing more.
        EXPECT_KIV_OK(kiv_file_close(f));
    }
    // The target of the refused dup2 is as it was: it still writes.
    kiv_size_t n = 2;
    // Writes after six refused dup2 calls, one per object. Had one of them closed or replaced the
    // target's handle before noticing the bad source, this would fail.
    EXPECT_KIV_OK(kiv_file_write(target, "ok", &n));
    EXPECT_EQ(attr->child_in, nullptr);
    EXPECT_EQ(attr->child_out, nullptr);
}

}  // namespace
