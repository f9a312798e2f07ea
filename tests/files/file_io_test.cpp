// Reading, writing, buffering, seeking, truncating and locking, on plain,
// buffered and multi-threaded objects.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "files/file_internal.h"
#include "scratch.h"

namespace {

using kiv_test::ScratchTest;

// Drives kiv_file objects over scratch files with known bytes and compares the statuses, positions
// and data that come back, and often the file's contents on disk as well. The fixture's helpers
// wrap the calls whose length or offset argument is both input and result. Tests on FileKindTest
// run once for each Kind and add its flags to the open; tests on FileIoTest choose their own
// flags, usually because the outcome depends on them. Bytes written through a buffered object can
// stay in memory, so a flush, a sync, a close or switching the buffer off has to come before the
// file on disk is compared.
class FileIoTest : public ScratchTest {
protected:
    // The length goes in as the request and comes back as the count, and the string is cut to that
    // count. A short read therefore shows up as a shorter string, and a read at the end of the
    // file must set the count to 0 for the callers' comparisons with "" to hold.
    std::string read_n(kiv_file_t *f, kiv_size_t n, kiv_status_t expected = KIV_SUCCESS) {
        std::string buf(n, '\0');
        kiv_size_t got = n;
        EXPECT_KIV_STATUS(expected, kiv_file_read(f, buf.data(), &got));
        buf.resize(got);
        return buf;
    }
    void write(kiv_file_t *f, const std::string &s) {
        kiv_size_t n = s.size();
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on after reporting it.
        ASSERT_KIV_OK(kiv_file_write(f, s.data(), &n));
        ASSERT_EQ(n, s.size());
    }
    // Appends through a handle of its own, as another process would.
    void append_externally(const std::string &name, const std::string &bytes) {
        // The object under test still has the file open for writing, so this handle must share
        // both reading and writing or the open fails. FILE_APPEND_DATA without FILE_WRITE_DATA
        // makes the system put the bytes at the current end of the file.
        HANDLE h = CreateFileW(wpath(name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        CloseHandle(h);
    }
    // Moves by 0 from the current position; the call replaces the offset with the resulting
    // absolute position.
    kiv_off_t tell(kiv_file_t *f) {
        kiv_off_t pos = 0;
        EXPECT_KIV_OK(kiv_file_seek(f, KIV_CUR, &pos));
        return pos;
    }
};

// The kinds of object every behaviour below must hold for.
struct Kind {
    const char *name;
    kiv_int32_t flags;
};
// Adding a row here runs every FileKindTest test on the new combination of flags.
const Kind kKinds[] = {
    {"Unbuffered", 0},
    {"Buffered", KIV_FOPEN_BUFFERED},
    {"MultiThreaded", KIV_FOPEN_XTHREAD},
    {"MultiThreadedBuffered", KIV_FOPEN_XTHREAD | KIV_FOPEN_BUFFERED},
};

// Each behaviour that must hold for every kind runs once per kind, named
// for it (FileKindTest.GetsLines/Buffered).
class FileKindTest : public FileIoTest, public ::testing::WithParamInterface<Kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &kind) {
                             // The name becomes part of the test's name, so each one must be
                             // unique and made of letters and digits.
                             return std::string(kind.param.name);
                         });

TEST_P(FileKindTest, PushedBackByteComesFirstAndCounts) {
    const Kind &k = GetParam();
    put("unget", "0123456789");
    kiv_file_t *f = open("unget", KIV_FOPEN_READ | k.flags);
    ASSERT_NE(f, nullptr);
    // 0xF0 is negative where char is signed, so the byte must survive being stored and handed back
    // without being taken for a negative marker.
    ASSERT_KIV_OK(kiv_file_ungetc('\xF0', f));
    char c = 'x';
    kiv_size_t n = 0;
    ASSERT_KIV_OK(kiv_file_read(f, &c, &n));  // reading nothing leaves it
    EXPECT_EQ(n, 0u);
    // The pushed-back byte uses one of the ten places, so nine bytes come from the file and "9" is
    // left. The literal is split because a hex escape takes in every hex digit after it, and the
    // digits of the data would become part of it.
    EXPECT_EQ(read_n(f, 10),
              "\xF0"
              "012345678");
    // At the end of the file the pushed-back byte alone is a success;
    // the end is reported by the next read.
    EXPECT_EQ(read_n(f, 5), "9");
    ASSERT_KIV_OK(kiv_file_ungetc('z', f));
    EXPECT_EQ(read_n(f, 5), "z");
    EXPECT_EQ(read_n(f, 5, KIV_EOF), "");
    ASSERT_KIV_OK(kiv_file_close(f));
}

TEST_P(FileKindTest, GetsLines) {
    const Kind &k = GetParam();
    put("lines", "ab\ncd");
    kiv_file_t *f = open("lines", KIV_FOPEN_READ | k.flags);
    ASSERT_NE(f, nullptr);
    char buf[64];
    // The newline is kept in the result. A last line without one is still a success, and only the
    // call after it reports KIV_EOF.
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), f));
    EXPECT_STREQ(buf, "ab\n");
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), f));
    EXPECT_STREQ(buf, "cd");
    // Old text in the buffer proves that the empty string found after KIV_EOF was written by the
    // call.
    std::strcpy(buf, "junk");
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_gets(buf, sizeof(buf), f));
    EXPECT_STREQ(buf, "");
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_eof(f));

    // Covers the size limit and pushback. A size of 4 leaves room for three characters and the
    // terminator, so the first call returns "a\rb": the carriage return is ordinary data and does
    // not end the line.
    put("short", "a\rbcdef\n\ng");
    kiv_file_t *g = open("short", KIV_FOPEN_READ | k.flags);
    ASSERT_NE(g, nullptr);
    ASSERT_KIV_OK(kiv_file_gets(buf, 4, g));  // a full buffer ends the line
    EXPECT_STREQ(buf, "a\rb");
    std::strcpy(buf, "junk");
    // With room for the terminator only, nothing is taken from the file: the later line still
    // starts at "c".
    ASSERT_KIV_OK(kiv_file_gets(buf, 1, g));
    EXPECT_STREQ(buf, "");
    ASSERT_KIV_OK(kiv_file_gets(buf, 0, g));  // writes nothing
    EXPECT_STREQ(buf, "");
    ASSERT_KIV_OK(kiv_file_ungetc('Q', g));
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), g));
    EXPECT_STREQ(buf, "Qcdef\n");
    // A pushed-back newline is a complete line by itself. The next call then returns the file's
    // own empty line, so "\n" is expected twice before "g".
    ASSERT_KIV_OK(kiv_file_ungetc('\n', g));
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), g));
    EXPECT_STREQ(buf, "\n");
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), g));
    EXPECT_STREQ(buf, "\n");
    ASSERT_KIV_OK(kiv_file_gets(buf, sizeof(buf), g));
    EXPECT_STREQ(buf, "g");
}

TEST_P(FileKindTest, GetsTerminatesOnErrors) {
    const Kind &k = GetParam();
    // No read access: the read itself fails.
    kiv_file_t *f = open("wonly", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    // Pushback needs no read access. The line starts with "q", then the read for the next
    // character fails, and the caller gets the error together with the terminated part "q".
    ASSERT_KIV_OK(kiv_file_ungetc('q', f));
    const kiv_status_t rv = kiv_file_gets(buf, sizeof(buf), f);
    EXPECT_NE(rv, KIV_SUCCESS);
    EXPECT_NE(rv, KIV_EOF);
    EXPECT_STREQ(buf, "q");
    // The buffer is filled without a terminator, so the comparison depends on the call writing
    // one. The pushed-back byte was used up by the first call, which leaves an empty string this
    // time.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_NE(kiv_file_gets(buf, sizeof(buf), f), KIV_SUCCESS);
    EXPECT_STREQ(buf, "");
    ASSERT_KIV_OK(kiv_file_close(f));
}

TEST_P(FileKindTest, GetcPutcAndTheirEnd) {
    const Kind &k = GetParam();
    kiv_file_t *f =
        open("chars", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 5000; ++i) {
        // The pattern repeats every 251 bytes, which shares no factor with a power of two, so data
        // displaced by such a block size would not match.
        ASSERT_KIV_OK(kiv_file_putc(static_cast<char>(i % 251), f));
    }
    kiv_off_t pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    for (int i = 0; i < 5000; ++i) {
        char c;
        ASSERT_KIV_OK(kiv_file_getc(&c, f));
        // Values from 128 up are negative where char is signed, hence the cast before comparing.
        ASSERT_EQ(static_cast<unsigned char>(c), i % 251) << i;
    }
    char c;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_getc(&c, f));
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_eof(f));
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_EQ(contents("chars").size(), 5000u);
}

TEST_F(FileIoTest, BufferedWriteAfterReadGoesToTheLogicalPosition) {
    put("mixed", "abcdefghijklmnopqrst");
    kiv_file_t *f = open("mixed", KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_n(f, 10), "abcdefghij");
    // Ten bytes have been handed out, but the buffer may have read further ahead, so the system's
    // file position can lie past 10. The write has to land at 10, where the caller is, which puts
    // the position at 13 and makes "no" the next two bytes.
    write(f, "XYZ");
    EXPECT_EQ(tell(f), 13);
    EXPECT_EQ(read_n(f, 2), "no");
    ASSERT_KIV_OK(kiv_file_flush(f));
    EXPECT_EQ(contents("mixed"), "abcdefghijXYZnopqrst");
}

TEST_F(FileIoTest, SeekInsideTheReadBufferStaysThere) {
    put("inbuf", "0123456789");
    kiv_file_t *f = open("inbuf", KIV_FOPEN_READ | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    // Asking for 20 bytes of a ten-byte file succeeds with ten. It also leaves the whole file in
    // the buffer, which the seeks below depend on.
    EXPECT_EQ(read_n(f, 20), "0123456789");
    EXPECT_EQ(read_n(f, 1, KIV_EOF), "");
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_eof(f));
    // The file changes behind the object's back: a seek that stays inside
    // the buffer must not read it again.
    put("inbuf", "ABCDEFGHIJ");
    kiv_off_t pos = 3;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    EXPECT_EQ(pos, 3);
    // A successful seek clears the end-of-file state that the earlier read set.
    EXPECT_KIV_OK(kiv_file_eof(f));
    EXPECT_EQ(read_n(f, 2), "34");
    // The position is 5 after reading "34", so -4 leads to 1, still within the buffered bytes.
    pos = -4;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_CUR, &pos));
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(read_n(f, 2), "12");
    // Position 10 is just past the last buffered byte: the seek is accepted, and the read there
    // reports the end.
    pos = 10;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    EXPECT_EQ(read_n(f, 2, KIV_EOF), "");
    pos = 11;  // outside: the file is read again
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    EXPECT_EQ(read_n(f, 3), "ABC");
}

TEST_P(FileKindTest, NegativeAndUnknownSeeksAreRefused) {
    const Kind &k = GetParam();
    put("seek", "0123456789");
    kiv_file_t *f = open("seek", KIV_FOPEN_READ | k.flags);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_n(f, 4), "0123");
    struct Case {
        kiv_seek_where_t where;
        kiv_off_t offset;
    };
    // With the position at 4 in a file of ten bytes, the first three cases each work out to -1,
    // and 7 is not one of the known origins. A refused seek must also leave the position alone,
    // which is why 4 is checked after each case.
    for (const Case c : {Case{KIV_SET, -1}, Case{KIV_CUR, -5}, Case{KIV_END, -11}, Case{7, 0}}) {
        SCOPED_TRACE(c.where);
        kiv_off_t off = c.offset;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_seek(f, c.where, &off));
        EXPECT_EQ(tell(f), 4);
    }
    // The lowest offset allowed from the end: 10 - 10 = 0. The result written back is the absolute
    // position, so -3 below comes back as 7.
    kiv_off_t off = -10;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_END, &off));
    EXPECT_EQ(off, 0);
    off = -3;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_END, &off));
    EXPECT_EQ(off, 7);
    EXPECT_EQ(read_n(f, 5), "789");
    // The object has no write access, so KIV_EINVAL shows that the length itself was refused
    // before the system was asked to truncate.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_trunc(f, -1));
    ASSERT_KIV_OK(kiv_file_close(f));
}

// A distance that would carry the position past the largest offset is
// refused like one before the start, without overflowing on the way.
TEST_P(FileKindTest, SeeksBeyondTheLargestOffsetAreRefused) {
    const Kind &k = GetParam();
    put("seek", "0123456789");
    kiv_file_t *f = open("seek", KIV_FOPEN_READ | k.flags);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_n(f, 4), "0123");
    // From position 4 or from the end at 10, adding INT64_MAX exceeds a signed 64-bit offset, and
    // signed overflow is undefined in C++. The check has to be made before the addition. KIV_SET
    // adds nothing, so it has no such case.
    for (const kiv_seek_where_t where : {KIV_CUR, KIV_END}) {
        SCOPED_TRACE(where);
        kiv_off_t off = INT64_MAX;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_seek(f, where, &off));
        EXPECT_EQ(tell(f), 4);
    }
    ASSERT_KIV_OK(kiv_file_close(f));
}

TEST_P(FileKindTest, TruncateWritesPendingDataFirst) {
    const Kind &k = GetParam();
    kiv_file_t *f =
        open("trunc", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    write(f, "hello world");
    // In a buffered object the 11 bytes may still be pending. Cutting the file first and flushing
    // later would bring " world" back, so the flush must come before the cut.
    ASSERT_KIV_OK(kiv_file_trunc(f, 5));
    EXPECT_EQ(tell(f), 5);
    ASSERT_KIV_OK(kiv_file_flush(f));
    EXPECT_EQ(contents("trunc"), "hello");
    // Read-buffer bytes beyond the new end are gone too.
    put("trunc2", "0123456789");
    kiv_file_t *g = open("trunc2", KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(g, nullptr);
    // Reading two bytes can make a buffered object load all ten. After the cut to 5 it must not
    // serve the stale "56789", so the read of ten from position 3 yields just "34".
    EXPECT_EQ(read_n(g, 2), "01");
    ASSERT_KIV_OK(kiv_file_trunc(g, 5));
    kiv_off_t pos = 3;
    ASSERT_KIV_OK(kiv_file_seek(g, KIV_SET, &pos));
    EXPECT_EQ(read_n(g, 10), "34");
    EXPECT_EQ(read_n(g, 10, KIV_EOF), "");
    ASSERT_KIV_OK(kiv_file_trunc(g, 8));  // lengthens with zeros
    ASSERT_KIV_OK(kiv_file_close(g));
    // The length is given because the zeros would otherwise end the string at five characters.
    // Growing from 5 to 8 adds three of them.
    EXPECT_EQ(contents("trunc2"), std::string("01234\0\0\0", 8));
    ASSERT_KIV_OK(kiv_file_close(f));
}

TEST_P(FileKindTest, AppendWritesAtTheEndAsItIsThen) {
    const Kind &k = GetParam();
    put("append", "abc");
    kiv_file_t *f = open("append", KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND | k.flags);
    ASSERT_NE(f, nullptr);
    kiv_off_t pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    EXPECT_EQ(read_n(f, 1), "a");
    // The read left the position at 1, yet the bytes go to the end at 3, and the position follows
    // them to 5.
    write(f, "XY");
    ASSERT_KIV_OK(kiv_file_flush(f));
    EXPECT_EQ(contents("append"), "abcXY");
    EXPECT_EQ(tell(f), 5);
    // Another writer lengthens the file in between.
    pos = 1;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    write(f, "1");
    append_externally("append", "ext");
    write(f, "2");
    ASSERT_KIV_OK(kiv_file_close(f));
    const std::string got = contents("append");
    // Unbuffered writes each find the end; buffered ones find it when
    // the buffer goes out.
    EXPECT_TRUE(got == "abcXYext12" || got == "abcXY1ext2") << got;
    // A buffered object still holds "1" when "ext" reaches the file, so just one of the two orders
    // is possible for it.
    if (k.flags & KIV_FOPEN_BUFFERED) {
        EXPECT_EQ(got, "abcXYext12");
    }
}

TEST_F(FileIoTest, BufferedWriteReportsWhatItTookWhenAFlushFails) {
    // No write access, so every flush fails.
    put("ronly", "");
    kiv_file_t *f = open("ronly", KIV_FOPEN_READ | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    std::string data(100, 'a');
    kiv_size_t n = data.size();
    // The bytes fit in the buffer, so the write succeeds even though the handle could never write
    // them out.
    ASSERT_KIV_OK(kiv_file_write(f, data.data(), &n));
    EXPECT_EQ(n, 100u);
    // More than the room left in the buffer. The write copies KIV_FILE_BUFSIZE - 100 bytes, has to
    // flush to go on and fails there; the count tells the caller how much was taken before the
    // error.
    data.assign(5000, 'b');
    n = data.size();
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED), kiv_file_write(f, data.data(), &n));
    EXPECT_EQ(n, static_cast<kiv_size_t>(KIV_FILE_BUFSIZE - 100));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED), kiv_file_flush(f));
    // A failed flush keeps the buffer full instead of dropping the data, so the close below tries
    // again and reports the same error. The object is still read after that close, so its memory
    // has to outlast it.
    EXPECT_EQ(f->buffer_pos, static_cast<kiv_size_t>(KIV_FILE_BUFSIZE));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED), kiv_file_close(f));
    EXPECT_EQ(f->handle, INVALID_HANDLE_VALUE);  // closed all the same
}

TEST_P(FileKindTest, LargeTransfersBypassTheBuffer) {
    // Longer than three buffers and not a whole number of them, so the transfer cannot end on a
    // buffer boundary.
    std::string data(3 * KIV_FILE_BUFSIZE + 123, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + 3);
    }
    const Kind &k = GetParam();
    kiv_file_t *f =
        open("large", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    write(f, "head");
    // The four bytes of "head" may still be in the buffer. They must go out before this block, or
    // a direct write would overtake them and change the order in the file.
    write(f, data);
    write(f, "tail");
    EXPECT_EQ(tell(f), static_cast<kiv_off_t>(data.size() + 8));
    // Starting at 2 skips "he". Reading data.size() + 4 bytes then gives "ad", the whole block and
    // "ta", so one read crosses both joins between small and large writes.
    kiv_off_t pos = 2;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    std::string back(data.size() + 4, '\0');
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_file_read_full(f, back.data(), back.size(), &got));
    EXPECT_EQ(got, back.size());
    EXPECT_BYTES_EQ(back, "ad" + data + "ta");
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_BYTES_EQ(contents("large"), "head" + data + "tail");
}

TEST_P(FileKindTest, FullAndGatherWrites) {
    const Kind &k = GetParam();
    kiv_file_t *f =
        open("gather", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    char a[] = "first,";
    char b[] = "";
    char c[] = "second,";
    std::string big(10000, 'g');
    // The lengths leave out the terminators: 6 + 0 + 7 = 13, and 10013 with the large piece. The
    // empty entry must be passed over without ending the gather.
    const kiv_iovec_t vec[] = {{a, 6}, {b, 0}, {c, 7}, {big.data(), big.size()}};
    kiv_size_t n = 0;
    ASSERT_KIV_OK(kiv_file_writev(f, vec, 4, &n));
    EXPECT_EQ(n, 13 + big.size());
    ASSERT_KIV_OK(kiv_file_writev_full(f, vec, 3, &n));
    EXPECT_EQ(n, 13u);
    ASSERT_KIV_OK(kiv_file_writev_full(f, vec, 3, nullptr));
    ASSERT_KIV_OK(kiv_file_write_full(f, "end", 3, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_KIV_OK(kiv_file_write_full(f, "", 0, nullptr));
    ASSERT_KIV_OK(kiv_file_puts("!", f));
    kiv_off_t pos = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &pos));
    std::string back(20000, '\0');
    // The file holds 10013 + 13 + 13 + 3 + 1 = 10043 bytes, so a full read of 20000 cannot be
    // satisfied. It returns KIV_EOF but still reports and delivers what it got.
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_read_full(f, back.data(), back.size(), &n));
    back.resize(n);
    EXPECT_BYTES_EQ(back, "first,second," + big + "first,second,first,second,end!");
    ASSERT_KIV_OK(kiv_file_close(f));
}

TEST_P(FileKindTest, PrintfAgreesWithTheCLibrary) {
    const Kind &k = GetParam();
    kiv_file_t *f = open("printf", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(f, nullptr);
    const std::string long_arg(20000, 'L');  // more than the print buffer
    const int n = kiv_file_printf(f, "[%5d|%-4s|%x|%s]", 42, "ab", 255u, long_arg.c_str());
    // Only the short prefix is formatted here; the long argument and the closing bracket are added
    // by hand. The prefix is 15 characters, so the expected count is 15 + 20000 + 1 = 20016.
    char expected[64];
    std::snprintf(expected, sizeof(expected), "[%5d|%-4s|%x|", 42, "ab", 255u);
    EXPECT_EQ(n, static_cast<int>(std::strlen(expected) + long_arg.size() + 1));
    // Printing nothing returns 0, which callers can tell apart from the -1 of a failure.
    EXPECT_EQ(kiv_file_printf(f, "%s", ""), 0);
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_BYTES_EQ(contents("printf"), expected + long_arg + "]");
}

TEST_F(FileIoTest, PrintfToAReadOnlyObjectFails) {
    put("ronly", "");
    // Opened without a buffer, so the output is written at once and the refusal reaches this call.
    // A buffered object could accept the bytes and fail later, at the flush.
    kiv_file_t *r = open("ronly", KIV_FOPEN_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kiv_file_printf(r, "%d", 1), -1);
}

TEST_F(FileIoTest, BufferSetKeepsThePosition) {
    kiv_file_t *f = open("bufset", KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE);
    ASSERT_NE(f, nullptr);
    write(f, "12345");
    // The object works in this array directly, so the array must stay alive until another buffer
    // is set or buffering is switched off.
    char mine[16];
    ASSERT_KIV_OK(kiv_file_buffer_set(f, mine, sizeof(mine)));
    EXPECT_EQ(kiv_file_buffer_size_get(f), sizeof(mine));
    EXPECT_EQ(tell(f), 5);
    // 26 letters do not fit in 16 bytes, so the buffer overflows at least once. The position
    // counts written and pending bytes alike: 5 + 26 = 31.
    write(f, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(tell(f), 31);
    ASSERT_KIV_OK(kiv_file_buffer_set(f, nullptr, 0));  // off: pending data goes out
    EXPECT_EQ(contents("bufset"), "12345abcdefghijklmnopqrstuvwxyz");
    write(f, "!");
    EXPECT_EQ(contents("bufset"), "12345abcdefghijklmnopqrstuvwxyz!");
}

TEST_F(FileIoTest, SyncWritesThrough) {
    kiv_file_t *f = open("sync", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    write(f, "data");
    // The write is still pending here. The sync has to empty the object's own buffer before asking
    // the system to do its part, and kiv_file_datasync below must do the same.
    ASSERT_KIV_OK(kiv_file_sync(f));
    EXPECT_EQ(contents("sync"), "data");
    write(f, "more");
    ASSERT_KIV_OK(kiv_file_datasync(f));
    EXPECT_EQ(contents("sync"), "datamore");
}

TEST_P(FileKindTest, LocksConflictAcrossHandles) {
    const Kind &k = GetParam();
    kiv_file_t *a = open("lock", KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    kiv_file_t *b = open("lock", KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_KIV_OK(kiv_file_lock(a, KIV_FLOCK_EXCLUSIVE));
    // Windows file locks belong to the handle, so two objects in one process conflict. Each
    // attempt expected to fail uses KIV_FLOCK_NONBLOCK, because this single thread would otherwise
    // wait for a lock that it has to release itself.
    const kiv_status_t busy = kiv_file_lock(b, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_LOCK_VIOLATION), busy);
    EXPECT_TRUE(KIV_STATUS_IS_EAGAIN(busy));
    EXPECT_NE(kiv_file_lock(b, KIV_FLOCK_SHARED | KIV_FLOCK_NONBLOCK), KIV_SUCCESS);
    ASSERT_KIV_OK(kiv_file_unlock(a));
    ASSERT_KIV_OK(kiv_file_lock(a, KIV_FLOCK_SHARED));
    ASSERT_KIV_OK(kiv_file_lock(b, KIV_FLOCK_SHARED | KIV_FLOCK_NONBLOCK));
    // Two shared locks coexist, but an exclusive one is refused while they are held.
    EXPECT_NE(kiv_file_lock(b, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK), KIV_SUCCESS);
    ASSERT_KIV_OK(kiv_file_unlock(a));
    ASSERT_KIV_OK(kiv_file_unlock(b));
    ASSERT_KIV_OK(kiv_file_close(a));
    ASSERT_KIV_OK(kiv_file_close(b));
}

bool running_on_wine() {
    // Wine exports this function from its ntdll.dll and Windows does not, so finding it identifies
    // Wine.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_P(FileKindTest, BlockingLockIsGrantedOnceReleased) {
    const Kind &k = GetParam();
    if ((k.flags & KIV_FOPEN_XTHREAD) && running_on_wine()) {
        GTEST_SKIP() << "a contended blocking LockFileEx on an overlapped handle never completes under Wine";
    }
    kiv_file_t *a = open("wait", KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    kiv_file_t *b = open("wait", KIV_FOPEN_READ | KIV_FOPEN_WRITE | k.flags);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_KIV_OK(kiv_file_lock(a, KIV_FLOCK_EXCLUSIVE));
    kiv_status_t waited = -1;
    // The thread writes the status and this one reads it only after the join, so the variable
    // needs no lock. The starting value of -1 cannot pass for success.
    std::thread waiter([&] { waited = kiv_file_lock(b, KIV_FLOCK_EXCLUSIVE); });
    ASSERT_KIV_OK(kiv_file_unlock(a));
    waiter.join();
    ASSERT_KIV_OK(waited);
    // The refusal proves that b really holds the lock and did not merely return success.
    EXPECT_NE(kiv_file_lock(a, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK), KIV_SUCCESS);
    ASSERT_KIV_OK(kiv_file_unlock(b));
    ASSERT_KIV_OK(kiv_file_close(a));
    ASSERT_KIV_OK(kiv_file_close(b));
}

TEST_F(FileIoTest, LockedRangeRefusesOtherHandles) {
    kiv_file_t *a = open("mandatory", KIV_FOPEN_CREATE | KIV_FOPEN_READ | KIV_FOPEN_WRITE);
    kiv_file_t *b = open("mandatory", KIV_FOPEN_READ | KIV_FOPEN_WRITE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_KIV_OK(kiv_file_lock(a, KIV_FLOCK_EXCLUSIVE));
    kiv_size_t n = 1;
    // The objects have no buffer, so the write reaches the system while a still holds the lock.
    // The status is kept and judged after the unlock, so neither a skip nor a mismatch leaves the
    // range locked.
    const kiv_status_t rv = kiv_file_write(b, "x", &n);
    ASSERT_KIV_OK(kiv_file_unlock(a));
    if (rv == KIV_SUCCESS) {
        GTEST_SKIP() << "Wine's file locks are advisory: another handle writes into a locked range";
    }
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_LOCK_VIOLATION), rv);
}

// A line read straight after a write through the same buffered object: the
// write buffer goes out first and the read starts where the write ended.
TEST_F(FileIoTest, GetsRightAfterABufferedWrite) {
    put("lines", "");
    kiv_file_t *f = open("lines", KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED);
    ASSERT_NE(f, nullptr);
    write(f, "first\nsecond\n");
    kiv_off_t start = 6;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &start));
    write(f, "SECOND\nthird\n");
    start = 0;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &start));
    // These six bytes are pending when the line is read. The read must start at 6, where "SECOND"
    // begins, and the later close must leave "FIRST" in front of it.
    write(f, "FIRST\n");
    char line[32];
    ASSERT_KIV_OK(kiv_file_gets(line, sizeof(line), f));
    EXPECT_STREQ(line, "SECOND\n");
    ASSERT_KIV_OK(kiv_file_gets(line, sizeof(line), f));
    EXPECT_STREQ(line, "third\n");
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_gets(line, sizeof(line), f));
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_EQ(contents("lines"), "FIRST\nSECOND\nthird\n");
}

// Unlocking a file that nobody locked is the system's error, and the
// object can still be locked and unlocked afterwards.
TEST_F(FileIoTest, UnlockWithoutALock) {
    kiv_file_t *f = open("unlocked", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE);
    ASSERT_NE(f, nullptr);
    const kiv_status_t rv = kiv_file_unlock(f);
    EXPECT_TRUE(rv == KIV_FROM_OS_ERROR(ERROR_NOT_LOCKED) || rv == KIV_FROM_OS_ERROR(ERROR_LOCK_VIOLATION))
        << kiv_test::describe(rv) << " (Windows says 158, Wine 33)";
    // Without waiting, so a lock state left wrong by the failed unlock shows as an error and not
    // as a hang.
    ASSERT_KIV_OK(kiv_file_lock(f, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK));
    ASSERT_KIV_OK(kiv_file_unlock(f));
    ASSERT_KIV_OK(kiv_file_close(f));
}

// A caller that holds the whole-file lock and appends: the write must not
// take the lock again (Windows locks do not nest, so it would wait for
// itself for ever). Unbuffered, buffered (at the flush) and multi-threaded
// appenders, under each kind of lock the caller may hold.
TEST_F(FileIoTest, AppendWriteUnderTheCallersOwnLockFinishes) {
    const kiv_int32_t kinds[] = {0, KIV_FOPEN_BUFFERED, KIV_FOPEN_XTHREAD};
    const int locks[] = {KIV_FLOCK_EXCLUSIVE, KIV_FLOCK_EXCLUSIVE | KIV_FLOCK_NONBLOCK, KIV_FLOCK_SHARED};
    for (const kiv_int32_t kind : kinds) {
        for (const int lock : locks) {
            SCOPED_TRACE("flags " + std::to_string(kind) + " lock " + std::to_string(lock));
            // Each round starts again from the same five bytes, so the final comparison does not
            // depend on earlier rounds.
            put("locked-append", "head;");
            kiv_file_t *f = open("locked-append", KIV_FOPEN_WRITE | KIV_FOPEN_APPEND | kind);
            ASSERT_NE(f, nullptr);
            ASSERT_KIV_OK(kiv_file_lock(f, lock));
            // On another thread, so that a write that waits for ever can be
            // released (by unlocking here) instead of hanging the suite.
            auto done = std::async(std::launch::async, [f] {
                kiv_size_t n = 5;
                kiv_status_t rv = kiv_file_write(f, "tail;", &n);
                if (rv == KIV_SUCCESS) {
                    // A buffered append reaches the file only here, and it must do so while the
                    // caller's lock is still held.
                    rv = kiv_file_flush(f);
                }
                return rv;
            });
            const bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            if (!finished) {
                // Has to come before done.get(), which would otherwise block for as long as the
                // writer does. The later unlock is skipped in this case because the lock is
                // already gone.
                kiv_file_unlock(f);
            }
            const kiv_status_t rv = done.get();
            EXPECT_TRUE(finished) << "the append write waited for the caller's own lock";
            if (finished) {
                ASSERT_KIV_OK(kiv_file_unlock(f));
            }
            // Windows refuses writes through a handle into its own shared
            // lock; Wine's locks are advisory.
            if ((lock & KIV_FLOCK_TYPEMASK) == KIV_FLOCK_SHARED &&
                rv == KIV_FROM_OS_ERROR(ERROR_LOCK_VIOLATION)) {
                // The close follows the unlock, so a buffered object that still holds the refused
                // "tail;" can now write it. The contents are not compared on this path.
                ASSERT_KIV_OK(kiv_file_close(f));
                continue;
            }
            EXPECT_KIV_OK(rv);
            // The object's own locking goes on working after the caller's
            // lock is gone: another handle's lock is still respected.
            kiv_size_t n = 4;
            EXPECT_KIV_OK(kiv_file_write(f, "end;", &n));
            ASSERT_KIV_OK(kiv_file_close(f));
            EXPECT_EQ(contents("locked-append"), "head;tail;end;");
        }
    }
}

// Writers in several threads through one object: every record arrives
// once and whole.
TEST_F(FileIoTest, ThreadsWritingThroughOneObjectLoseNothing) {
    const kiv_int32_t kinds[] = {KIV_FOPEN_XTHREAD | KIV_FOPEN_BUFFERED, KIV_FOPEN_XTHREAD,
                                 KIV_FOPEN_XTHREAD | KIV_FOPEN_APPEND,
                                 KIV_FOPEN_XTHREAD | KIV_FOPEN_APPEND | KIV_FOPEN_BUFFERED};
    constexpr int kThreads = 2;
    constexpr int kRecords = 1000;
    for (const kiv_int32_t flags : kinds) {
        SCOPED_TRACE(flags);
        kiv_file_t *f = open("threads", KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_WRITE | flags);
        ASSERT_NE(f, nullptr);
        std::vector<std::thread> threads;
        std::vector<kiv_status_t> results(kThreads, KIV_SUCCESS);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([f, t, &results] {
                // Each thread touches only its own element of results, so the vector needs no
                // lock, and it stops at its first failure.
                for (int i = 0; i < kRecords && results[t] == KIV_SUCCESS; ++i) {
                    char rec[32];
                    // Records are 6 characters long, or 20 when i is a multiple of 3, plus the
                    // newline: thread 1 writes "B00003-longer-record" for i = 3. The mixed lengths
                    // make a torn or overwritten record visible.
                    const int len = std::snprintf(rec, sizeof(rec), "%c%05d%s\n", 'A' + t, i,
                                                  i % 3 == 0 ? "-longer-record" : "");
                    kiv_size_t n = static_cast<kiv_size_t>(len);
                    results[t] = kiv_file_write(f, rec, &n);
                    if (results[t] == KIV_SUCCESS && n != static_cast<kiv_size_t>(len)) {
                        results[t] = KIV_EGENERAL;
                    }
                }
            });
        }
        for (auto &th : threads) {
            th.join();
        }
        for (const kiv_status_t rv : results) {
            EXPECT_KIV_OK(rv);
        }
        // Pending records are written by the close, so the file can be checked only after it.
        ASSERT_KIV_OK(kiv_file_close(f));
        const std::string got = contents("threads");
        std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kRecords, false));
        size_t start = 0;
        size_t lines = 0;
        while (start < got.size()) {
            const size_t end = got.find('\n', start);
            // Stops the test on a record without its newline; going on would wrap end + 1 round to
            // 0 and scan the file again for ever.
            ASSERT_NE(end, std::string::npos);
            const std::string line = got.substr(start, end - start);
            const int t = line[0] - 'A';
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            // Conversion stops at the first character that is not a digit, so the longer records
            // give their number too.
            const int i = std::atoi(line.c_str() + 1);
            ASSERT_TRUE(i >= 0 && i < kRecords) << line;
            EXPECT_EQ(line.size(), i % 3 == 0 ? 20u : 6u) << line;
            EXPECT_FALSE(seen[t][i]) << line;
            seen[t][i] = true;
            ++lines;
            start = end + 1;
        }
        // With duplicates and unknown numbers ruled out above, a total of 2000 lines means that no
        // record is missing.
        EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
    }
}

}  // namespace
