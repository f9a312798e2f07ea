// Line readers over a file, a pipe and a socket: every piece of every input
// checked against a splitter written for the test, with the input arriving
// whole or in small pieces, through the pool form and the buffer form with
// several limits; then the source statuses, and the read-ahead handed back.
#include <winsock2.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "../network/loopback.h"
#include "kiv_test.h"
#include "scratch.h"

namespace {

// One answer of a reader: the status it returned and the bytes that came with it. Equality needs
// both, so the right text under the wrong status still counts as a mismatch.
struct Piece {
    kiv_status_t status;
    std::string bytes;
    bool operator==(const Piece &o) const { return status == o.status && bytes == o.bytes; }
};

// Renders pieces for failure messages; a status outside the three expected ones appears as its
// number. A line followed by the end reads as "line[...] eof[] ".
std::string describe(const std::vector<Piece> &pieces) {
    std::string out;
    for (const Piece &p : pieces) {
        out += p.status == KIV_SUCCESS      ? "line"
               : p.status == KIV_INCOMPLETE ? "part"
               : p.status == KIV_EOF        ? "eof"
                                            : std::to_string(p.status);
        out += "[" + kiv_test::printable(p.bytes) + "] ";
    }
    return out;
}

// What a reader must hand out for data with at most limit bytes at once.
std::vector<Piece> expected_pieces(const std::string &data, std::size_t limit) {
    std::vector<Piece> out;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t nl = data.find('\n', pos);
        const bool whole = nl != std::string::npos;
        // The count includes the line end. For "exactly4\nabc\n" with limit 4, the first line has
        // 9 bytes and comes out as the parts "exac" and "tly4", then "\n" as the completed line.
        // The second line has exactly 4 bytes, so it comes out whole.
        std::size_t left = whole ? nl + 1 - pos : data.size() - pos;
        // A line end within the first limit bytes ends the line; without
        // one, limit bytes are a part.
        while (whole ? left > limit : left >= limit) {
            out.push_back({KIV_INCOMPLETE, data.substr(pos, limit)});
            pos += limit;
            left -= limit;
        }
        // Nothing is left only when unterminated text fills its last part exactly: "tail" with
        // limit 4 is one part, and the end then comes with no bytes. Terminated text has at least
        // its line end left here.
        if (left > 0) {
            out.push_back({whole ? KIV_SUCCESS : KIV_EOF, data.substr(pos, left)});
            pos += left;
        }
    }
    // Every list closes with an empty end, even for empty input. An unterminated last line
    // therefore gives two KIV_EOF pieces, first the text and then nothing.
    out.push_back({KIV_EOF, ""});
    return out;
}

// Every piece until the end, through one form: the pool (buffer_size 0) or
// a buffer of that size.
std::vector<Piece> read_pieces(kiv_linereader_t *reader, kiv_size_t buffer_size, kiv_pool_t *pool,
                               std::size_t bound) {
    std::vector<Piece> out;
    // The one byte beyond the size given to the reader is a marker that shows a write past the
    // buffer.
    std::vector<char> buf(buffer_size + 1, '#');
    // The bound keeps a reader that never reports its end from hanging the test. The callers pass
    // twice the input size plus 10, while a correct reader needs at most one piece per byte and
    // the final empty one.
    for (std::size_t i = 0; i < bound; ++i) {
        kiv_status_t rv;
        std::string bytes;
        if (buffer_size == 0) {
            char *line = nullptr;
            // Starts at a value no reader should leave, so that a length which was not set shows
            // up in the checks below.
            kiv_size_t len = 12345;
            rv = kiv_linereader_read(&line, &len, reader, pool);
            EXPECT_NE(line, nullptr);
            if (line == nullptr) {
                break;
            }
            EXPECT_EQ(line[len], '\0');
            // Copies by length, because a line may itself contain zero bytes.
            bytes.assign(line, len);
        } else {
            // The length goes in as the size of the buffer and comes back as the number of bytes
            // stored, without the terminator.
            kiv_size_t len = buffer_size;
            rv = kiv_linereader_read_buffer(buf.data(), &len, reader);
            EXPECT_LT(len, buffer_size);
            EXPECT_EQ(buf[len], '\0');
            EXPECT_EQ(buf[buffer_size], '#');  // nothing past the buffer
            bytes.assign(buf.data(), len);
        }
        out.push_back({rv, bytes});
        // KIV_EOF with bytes is an unterminated last line, so reading goes on until the end
        // arrives empty.
        if (rv == KIV_EOF && bytes.empty()) {
            break;
        }
        // An unexpected status is already in the list at this point, so the comparison fails and
        // describe shows its number.
        if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE && rv != KIV_EOF) {
            break;
        }
    }
    return out;
}

const std::vector<std::string> &inputs() {
    // Built once, on the first call. The input with zero bytes gives its length of 6, since
    // construction from the literal alone would stop after the "x". In the "dos" input the
    // carriage return counts as an ordinary byte before the line end.
    static const std::vector<std::string> all = {
        "",
        "a\nb\n",
        "a\nthe last line has no line end",
        "\n\n\n",
        std::string("x\0y\nz\0", 6),
        "dos\r\nlines\r\n",
        "exactly4\nabc\n",
        std::string(100000, 'L') + "\n" + std::string(5000, 'M') + "\ntail",
    };
    return all;
}

// One way of reading. The two sizes limit a piece independently, and 0 means no limit in max_line
// but selects the pool form in buffer_size.
struct Form {
    const char *name;
    kiv_size_t max_line;     // the reader's bound
    kiv_size_t buffer_size;  // 0: the pool form
    std::size_t limit() const {
        // A buffer gives up one byte to the terminator, so a buffer of 5 carries at most 4. The
        // smaller bound wins: a buffer of 64 under max_line 7 gives min(63, 7) = 7. With neither
        // bound, the largest size_t stands for no limit.
        std::size_t l = buffer_size != 0 ? buffer_size - 1 : static_cast<std::size_t>(-1);
        if (max_line != 0 && max_line < l) {
            l = max_line;
        }
        return l;
    }
};

const Form kForms[] = {
    {"pool, no bound", 0, 0},
    {"pool, max_line 4", 4, 0},
    {"pool, max_line 1", 1, 0},
    {"buffer of 2", 0, 2},
    {"buffer of 5", 0, 5},
    {"buffer of 4096", 0, 4096},
    {"buffer of 64 under max_line 7", 7, 64},
};

class LineReader : public kiv_test::ScratchTest {
protected:
    // A connected pair of stream sockets.
    void socket_pair(kiv_socket_t **reading, kiv_socket_t **writing) {
        // A failed assertion here returns from this helper only, leaving the outputs unset.
        // Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that the test stops as well.
        kiv_test::Pair p;
        ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
        *reading = p.server;
        *writing = p.client;
    }
};

// Writes data in pieces: the first bytes one at a time (so that reads
// see lines arriving in fragments), the rest at once.
template <typename Write>
void write_in_pieces(const std::string &data, Write write) {
    std::size_t pos = 0;
    for (; pos < data.size() && pos < 24; ++pos) {
        write(data.data() + pos, 1);
        // Pauses after the 12th and the 24th byte, which gives the reader a chance to run out of
        // input in the middle of a line.
        if (pos % 12 == 11) {
            Sleep(1);
        }
    }
    // Inputs of up to 24 bytes have been written completely by now. For the long input, this
    // single write carries the rest of the 100000-byte line and everything after it.
    if (pos < data.size()) {
        write(data.data() + pos, data.size() - pos);
    }
}

TEST_F(LineReader, FromAFile) {
    for (const std::string &data : inputs()) {
        put("lines.txt", data);
        for (const Form &form : kForms) {
            SCOPED_TRACE(std::string(form.name) + " of " + kiv_test::printable(data.substr(0, 40)));
            // Opened anew for each form, so that every reader starts at the first byte of the
            // file.
            kiv_file_t *f = open("lines.txt", KIV_FOPEN_READ);
            ASSERT_NE(f, nullptr);
            kiv_linereader_t *reader = nullptr;
            ASSERT_KIV_OK(kiv_linereader_file_create(&reader, f, form.max_line, pool));
            const auto got = read_pieces(reader, form.buffer_size, pool, data.size() * 2 + 10);
            const auto want = expected_pieces(data, form.limit());
            // The text is cut to 400 characters, as the long input read one byte at a time makes
            // more than 100000 pieces.
            EXPECT_TRUE(got == want) << "got  " << describe(got).substr(0, 400) << "\nwant "
                                     << describe(want).substr(0, 400);
            kiv_file_close(f);
        }
    }
}

TEST_F(LineReader, FromAPipeInPieces) {
    for (const std::string &data : inputs()) {
        for (const Form &form : kForms) {
            SCOPED_TRACE(std::string(form.name) + " of " + kiv_test::printable(data.substr(0, 40)));
            kiv_file_t *in = nullptr;
            kiv_file_t *out = nullptr;
            ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
            // The writer needs its own thread: the long input may not fit in the pipe, and a write
            // with nobody reading could then wait forever.
            std::thread writer([&] {
                write_in_pieces(data, [&](const char *p, std::size_t n) {
                    kiv_size_t written = 0;
                    EXPECT_KIV_OK(kiv_file_write_full(out, p, n, &written));
                });
                // Closing the write end is what lets the reader see the end of the data; while it
                // stays open, the last read would keep waiting.
                kiv_file_close(out);
            });
            kiv_linereader_t *reader = nullptr;
            ASSERT_KIV_OK(kiv_linereader_file_create(&reader, in, form.max_line, pool));
            const auto got = read_pieces(reader, form.buffer_size, pool, data.size() * 2 + 10);
            // The thread uses data and out by reference, so it has to finish before either goes
            // out of scope.
            writer.join();
            const auto want = expected_pieces(data, form.limit());
            EXPECT_TRUE(got == want) << "got  " << describe(got).substr(0, 400) << "\nwant "
                                     << describe(want).substr(0, 400);
            kiv_file_close(in);
        }
    }
}

TEST_F(LineReader, FromASocketInPieces) {
    for (const std::string &data : inputs()) {
        for (const Form &form : kForms) {
            SCOPED_TRACE(std::string(form.name) + " of " + kiv_test::printable(data.substr(0, 40)));
            kiv_socket_t *reading = nullptr;
            kiv_socket_t *writing = nullptr;
            ASSERT_NO_FATAL_FAILURE(socket_pair(&reading, &writing));
            std::thread writer([&] {
                write_in_pieces(data, [&](const char *p, std::size_t n) {
                    EXPECT_KIV_OK(kiv_test::send_all(writing, p, static_cast<kiv_size_t>(n)));
                });
                // Closing the sending side ends the stream for the reader, as closing the pipe
                // does in the test above.
                kiv_socket_close(writing);
            });
            kiv_linereader_t *reader = nullptr;
            ASSERT_KIV_OK(kiv_linereader_socket_create(&reader, reading, form.max_line, pool));
            const auto got = read_pieces(reader, form.buffer_size, pool, data.size() * 2 + 10);
            writer.join();
            const auto want = expected_pieces(data, form.limit());
            EXPECT_TRUE(got == want) << "got  " << describe(got).substr(0, 400) << "\nwant "
                                     << describe(want).substr(0, 400);
        }
    }
}

// A socket that does not wait: the source's status with nothing lost, and
// the line once the rest of it has come.
TEST_F(LineReader, SourceStatusesKeepThePartialLine) {
    kiv_socket_t *reading = nullptr;
    kiv_socket_t *writing = nullptr;
    ASSERT_NO_FATAL_FAILURE(socket_pair(&reading, &writing));
    // With a timeout of 0 a read returns at once when nothing has arrived, which gives the EAGAIN
    // status checked below.
    ASSERT_KIV_OK(kiv_socket_timeout_set(reading, 0));
    kiv_linereader_t *reader = nullptr;
    ASSERT_KIV_OK(kiv_linereader_socket_create(&reader, reading, 0, pool));
    char *line = nullptr;
    kiv_size_t len = 99;
    EXPECT_TRUE(KIV_STATUS_IS_EAGAIN(kiv_linereader_read(&line, &len, reader, pool)));
    EXPECT_EQ(len, 0u);
    // Waits (bounded) until the socket has something to read.
    const auto wait_readable = [&] {
        kiv_pollfd_t fd{};
        fd.desc_type = KIV_POLL_SOCKET;
        fd.requested = KIV_POLLIN;
        fd.desc.s = reading;
        kiv_int32_t n = 0;
        // Data sent over a connection need not be readable at once. Without this wait, the next
        // read could report EAGAIN merely because it came too early.
        ASSERT_KIV_OK(kiv_poll(&fd, 1, &n, 5000000));
    };
    ASSERT_KIV_OK(kiv_test::send_all(writing, "par", 3));
    wait_readable();
    // "par" has come, but no line end: still only the source's status.
    kiv_status_t rv = kiv_linereader_read(&line, &len, reader, pool);
    EXPECT_TRUE(KIV_STATUS_IS_EAGAIN(rv)) << rv;
    EXPECT_EQ(len, 0u);
    // The reader still holds "par", so the next read must join it with "tial\n" into one line of 8
    // bytes. The 4 bytes of "rest" stay behind as the start of the next line.
    ASSERT_KIV_OK(kiv_test::send_all(writing, "tial\nrest", 9));
    wait_readable();
    rv = kiv_linereader_read(&line, &len, reader, pool);
    ASSERT_KIV_OK(rv);
    EXPECT_EQ(std::string(line, len), "partial\n");

    // A timeout on the socket: its status, nothing lost.
    ASSERT_KIV_OK(kiv_socket_timeout_set(reading, 20000));
    // "rest" has no line end, so the reader has to ask the socket for more and runs into the
    // timeout. The held bytes are not handed out with that status.
    rv = kiv_linereader_read(&line, &len, reader, pool);
    EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(rv)) << rv;
    EXPECT_EQ(len, 0u);
    // The end of the stream, unlike a timeout, releases the held text: "rest" comes with KIV_EOF,
    // and the read after it gives the empty end.
    ASSERT_KIV_OK(kiv_socket_close(writing));
    ASSERT_KIV_STATUS(KIV_EOF, kiv_linereader_read(&line, &len, reader, pool));
    EXPECT_EQ(std::string(line, len), "rest");
    ASSERT_KIV_STATUS(KIV_EOF, kiv_linereader_read(&line, &len, reader, pool));
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(line, "");
}

// Header lines, then the body read directly: the read-ahead is handed back
// and nothing is lost or doubled.
TEST_F(LineReader, TheReadAheadIsHandedBack) {
    const std::string body(20000, 'b');
    const std::string data = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + body;
    put("request.txt", data);
    kiv_file_t *f = open("request.txt", KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_linereader_t *reader = nullptr;
    // The bound of 256 is below the 299 bytes the buffer can carry, and each header line is far
    // shorter, so every line arrives whole.
    ASSERT_KIV_OK(kiv_linereader_file_create(&reader, f, 256, pool));
    std::vector<std::string> head;
    for (int i = 0; i < 10; ++i) {
        char buf[300];
        kiv_size_t len = sizeof buf;
        ASSERT_KIV_OK(kiv_linereader_read_buffer(buf, &len, reader));
        head.emplace_back(buf, len);
        // Lines keep their line end, so the blank line that closes the header is exactly these two
        // bytes.
        if (head.back() == "\r\n") {
            break;
        }
    }
    ASSERT_EQ(head.size(), 3u);
    const char *ahead = nullptr;
    kiv_size_t ahead_len = 0;
    // The reader may have read past the header, which leaves the file position beyond the start of
    // the body. Reading the file without taking these bytes first would miss them.
    ASSERT_KIV_OK(kiv_linereader_buffered_take(&ahead, &ahead_len, reader));
    std::string rest(ahead, ahead_len);
    char buf[8192];
    kiv_size_t got = 0;
    // The loop goes by the count and not by the status, so that a short last read still adds its
    // bytes. The count is reset before each call.
    kiv_file_read_full(f, buf, sizeof buf, &got);
    while (got > 0) {
        rest.append(buf, got);
        got = 0;
        kiv_file_read_full(f, buf, sizeof buf, &got);
    }
    EXPECT_EQ(rest.size(), body.size());
    EXPECT_TRUE(rest == body);
    // Taken: nothing is left in the reader.
    ASSERT_KIV_OK(kiv_linereader_buffered_take(&ahead, &ahead_len, reader));
    EXPECT_EQ(ahead_len, 0u);
    kiv_file_close(f);
}

TEST_F(LineReader, BadArguments) {
    // Starts as a non-null value so that the check below proves a refused creation sets the
    // pointer to null.
    kiv_linereader_t *reader = reinterpret_cast<kiv_linereader_t *>(1);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_linereader_file_create(&reader, nullptr, 0, pool));
    EXPECT_EQ(reader, nullptr);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_linereader_socket_create(&reader, nullptr, 0, pool));
    put("one.txt", "x\n");
    kiv_file_t *f = open("one.txt", KIV_FOPEN_READ);
    ASSERT_KIV_OK(kiv_linereader_file_create(&reader, f, 0, pool));
    char buf[2] = {'?', '?'};
    // Neither size has room for a byte and the terminator, so such a call could never make
    // progress.
    for (kiv_size_t size : {kiv_size_t{0}, kiv_size_t{1}}) {
        kiv_size_t len = size;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_linereader_read_buffer(buf, &len, reader));
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(buf[0], '?');
    // Nothing was read by the refused calls.
    char *line = nullptr;
    kiv_size_t len = 0;
    ASSERT_KIV_OK(kiv_linereader_read(&line, &len, reader, pool));
    EXPECT_EQ(std::string(line, len), "x\n");
    kiv_file_close(f);
}

}  // namespace
