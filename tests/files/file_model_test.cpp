// Randomised model test: sequences of writes, reads, seeks, flushes,
// truncations, getc and ungetc on a file object and on an in-memory model,
// compared byte for byte (the file's contents as the caller sees them, and
// the position) after every step, for every kind of object.
#include <random>
#include <sstream>
#include <string>

#include "files/file_internal.h"
#include "scratch.h"

namespace {

using kiv_test::ScratchTest;

// What the caller must see: the bytes, the position, the pushed-back byte.
struct Model {
    std::string data;
    kiv_off_t pos = 0;
    // -1 means nothing is pushed back. A pushed-back byte is held as 0 to 255, so a byte of 0xFF
    // cannot be taken for "none".
    int unget = -1;
    bool append = false;

    // Leaves the pushed-back byte alone, as seek and trunc do; only read uses it up.
    void write(const std::string &bytes) {
        if (append) {
            pos = static_cast<kiv_off_t>(data.size());
        }
        const auto at = static_cast<size_t>(pos);
        // A write beyond the end fills the gap with zeros: with 3 bytes of data and the position
        // at 5, writing 2 bytes grows the data to 7, and bytes 3 and 4 are zero.
        if (data.size() < at + bytes.size()) {
            data.resize(at + bytes.size(), '\0');
        }
        data.replace(at, bytes.size(), bytes);
        pos += static_cast<kiv_off_t>(bytes.size());
    }
    // The bytes a read of len delivers, and its status.
    kiv_status_t read(size_t len, std::string *out) {
        out->clear();
        // A read of nothing succeeds even at the end and keeps the pushed-back byte.
        if (len == 0) {
            return KIV_SUCCESS;
        }
        // The pushed-back byte is delivered first and counts towards len, but the position stays,
        // as the byte does not come from the file.
        if (unget != -1) {
            out->push_back(static_cast<char>(unget));
            unget = -1;
            --len;
        }
        const auto at = static_cast<size_t>(pos);
        // A seek may have left the position past the end, where the unsigned subtraction below
        // would wrap to a huge count.
        if (at < data.size()) {
            const size_t n = std::min(len, data.size() - at);
            out->append(data, at, n);
            pos += static_cast<kiv_off_t>(n);
        }
        // With 10 bytes and the position at 8, a read of 5 delivers 2 bytes and succeeds; the next
        // one delivers nothing and gives KIV_EOF.
        return out->empty() ? KIV_EOF : KIV_SUCCESS;
    }
    kiv_status_t seek(kiv_seek_where_t where, kiv_off_t offset) {
        const kiv_off_t base = where == KIV_SET   ? 0
                               : where == KIV_CUR ? pos
                                                  : static_cast<kiv_off_t>(data.size());
        // A refused seek leaves the position as it was; one past the end is accepted and does not
        // lengthen the data.
        if (base + offset < 0) {
            return KIV_EINVAL;
        }
        pos = base + offset;
        return KIV_SUCCESS;
    }
    // Lengthens as well as shortens, and moves the position to the new end wherever it was before.
    void trunc(kiv_off_t len) {
        data.resize(static_cast<size_t>(len), '\0');
        pos = len;
    }
};

struct Config {
    const char *name;
    kiv_int32_t flags;
    kiv_size_t buffer;  // a caller's buffer of this size, 0 for the default
};

const Config kConfigs[] = {
    {"unbuffered", 0, 0},
    {"buffered", KIV_FOPEN_BUFFERED, 0},
    {"buffered, 13-byte buffer", KIV_FOPEN_BUFFERED, 13},
    {"append", KIV_FOPEN_APPEND, 0},
    {"buffered append", KIV_FOPEN_APPEND | KIV_FOPEN_BUFFERED, 0},
    {"multi-threaded", KIV_FOPEN_XTHREAD, 0},
    {"multi-threaded buffered", KIV_FOPEN_XTHREAD | KIV_FOPEN_BUFFERED, 0},
    {"multi-threaded buffered append, 13-byte buffer",
     KIV_FOPEN_XTHREAD | KIV_FOPEN_BUFFERED | KIV_FOPEN_APPEND, 13},
};

constexpr int kSteps = 700;
// Once the data is this long, run only issues empty writes. The size can still pass it, since the
// last write below it may add up to 9000 bytes.
constexpr size_t kMaxSize = 48 * 1024;

class FileModelTest : public ScratchTest {
protected:
    // The position the object holds, read from its record and, for plain
    // handles, from the handle itself: asking through kiv_file_seek would
    // flush and change what is being checked.
    kiv_off_t object_pos(kiv_file_t *f) {
        if (f->buffered) {
            return kiv::file_logical_pos(f);
        }
        // The system keeps no file pointer for an overlapped handle, so the offset the object
        // tracks is the position.
        if (f->overlapped != nullptr || (f->flags & KIV_FOPEN_XTHREAD)) {
            return f->file_pos;
        }
        LARGE_INTEGER zero{};
        LARGE_INTEGER pos{};
        EXPECT_TRUE(SetFilePointerEx(f->handle, zero, &pos, FILE_CURRENT));
        return pos.QuadPart;
    }

    // The file as the caller sees it: what is on disk with the bytes that
    // wait in the write buffer laid over it.
    std::string logical_contents(kiv_file_t *f, const std::string &name) {
        std::string disk = contents(name);
        // Direction 1 is writing, and file_pos is where the first waiting byte will land: with
        // file_pos 10 and buffer_pos 5, the buffer covers bytes 10 to 14.
        if (f->buffered && f->direction == 1 && f->buffer_pos > 0) {
            const auto at = static_cast<size_t>(f->file_pos);
            if (disk.size() < at + f->buffer_pos) {
                disk.resize(at + f->buffer_pos, '\0');
            }
            disk.replace(at, f->buffer_pos, f->buffer, f->buffer_pos);
        }
        return disk;
    }

    void check(kiv_file_t *f, const Model &m, const std::string &name, bool flushed) {
        EXPECT_EQ(f->unget_char, m.unget);
        if (f->buffered) {
            ASSERT_LE(f->buffer_pos, f->buffer_size);
            if (f->buffer_fill != 0) {
                ASSERT_EQ(f->direction, 0);
            }
            // While reading, the position in the buffer is bounded by what was filled; while
            // writing, by the buffer's whole size.
            ASSERT_LE(f->buffer_pos, f->direction == 0 ? f->buffer_fill : f->buffer_size);
        }
        ASSERT_EQ(object_pos(f), m.pos);
        // After a flush the disk alone must match, so bytes still waiting in the buffer show up as
        // a difference.
        const std::string seen = flushed ? contents(name) : logical_contents(f, name);
        ASSERT_BYTES_EQ(seen, m.data);
    }

    void run(const Config &c, unsigned seed) {
        const std::string name = "model";
        put(name, "");
        kiv_file_t *f = open(name, KIV_FOPEN_READ | KIV_FOPEN_WRITE | c.flags);
        ASSERT_NE(f, nullptr);
        // Declared at this level so that the memory handed over below lasts until the file is
        // closed.
        std::string caller_buffer(c.buffer, '\0');
        if (c.buffer != 0) {
            ASSERT_KIV_OK(kiv_file_buffer_set(f, caller_buffer.data(), c.buffer));
        }
        Model m;
        m.append = (c.flags & KIV_FOPEN_APPEND) != 0;
        std::mt19937 rng(seed);
        auto uniform = [&rng](long long lo, long long hi) {
            return std::uniform_int_distribution<long long>(lo, hi)(rng);
        };
        // Mostly short transfers, some longer than a buffer.
        auto length = [&]() -> size_t {
            return static_cast<size_t>(uniform(0, 9) < 7 ? uniform(0, 40) : uniform(0, 9000));
        };

        for (int step = 0; step < kSteps; ++step) {
            std::ostringstream op;
            bool flushed = false;
            // Out of 100 draws about 30 are writes, 25 reads, 10 getc, 5 ungetc, 18 seeks, 7
            // flushes and 5 truncations.
            const int what = static_cast<int>(uniform(0, 99));
            if (what < 30) {
                std::string bytes(m.data.size() < kMaxSize ? length() : 0, '\0');
                for (auto &b : bytes) {
                    b = static_cast<char>(uniform(0, 255));
                }
                op << "write " << bytes.size();
                SCOPED_TRACE(op.str());
                kiv_size_t n = bytes.size();
                ASSERT_KIV_OK(kiv_file_write(f, bytes.data(), &n)) << "step " << step;
                ASSERT_EQ(n, bytes.size());
                m.write(bytes);
            } else if (what < 55) {
                const size_t len = length();
                op << "read " << len;
                SCOPED_TRACE(op.str());
                std::string expected;
                // The model goes first, since it supplies the status to expect. At the end of the
                // file both sides must also agree on zero bytes.
                const kiv_status_t expected_rv = m.read(len, &expected);
                std::string got(len, '\0');
                kiv_size_t n = len;
                ASSERT_KIV_STATUS(expected_rv, kiv_file_read(f, got.data(), &n)) << "step " << step;
                got.resize(n);
                ASSERT_BYTES_EQ(got, expected) << "step " << step;
            } else if (what < 65) {
                op << "getc";
                SCOPED_TRACE(op.str());
                std::string expected;
                const kiv_status_t expected_rv = m.read(1, &expected);
                char ch = 0;
                ASSERT_KIV_STATUS(expected_rv, kiv_file_getc(&ch, f)) << "step " << step;
                if (expected_rv == KIV_SUCCESS) {
                    ASSERT_EQ(ch, expected[0]);
                }
            } else if (what < 70) {
                const int byte = static_cast<int>(uniform(0, 255));
                op << "ungetc " << byte;
                SCOPED_TRACE(op.str());
                ASSERT_KIV_OK(kiv_file_ungetc(static_cast<char>(byte), f));
                // A second ungetc before any read replaces the first byte.
                m.unget = byte;
            } else if (what < 88) {
                const auto where = static_cast<kiv_seek_where_t>(uniform(0, 2));
                const auto size = static_cast<long long>(m.data.size());
                // Each range starts 2 below the offset that leads to position 0, so some seeks aim
                // at -2 or -1 and must be refused.
                kiv_off_t offset = where == KIV_SET   ? uniform(-2, size + 100)
                                   : where == KIV_CUR ? uniform(-m.pos - 2, 100)
                                                      : uniform(-size - 2, 50);
                op << "seek " << where << " " << offset;
                SCOPED_TRACE(op.str());
                // The model must take the offset before the real call, which overwrites it with
                // the resulting position.
                const kiv_status_t expected_rv = m.seek(where, offset);
                ASSERT_KIV_STATUS(expected_rv, kiv_file_seek(f, where, &offset)) << "step " << step;
                if (expected_rv == KIV_SUCCESS) {
                    ASSERT_EQ(offset, m.pos);
                }
            } else if (what < 95) {
                op << "flush";
                SCOPED_TRACE(op.str());
                ASSERT_KIV_OK(kiv_file_flush(f)) << "step " << step;
                flushed = true;
            } else {
                const kiv_off_t len = uniform(0, static_cast<long long>(m.data.size()) + 100);
                op << "trunc " << len;
                SCOPED_TRACE(op.str());
                ASSERT_KIV_OK(kiv_file_trunc(f, len)) << "step " << step;
                m.trunc(len);
            }
            // The traces set inside the branches ended with their blocks, so check needs them
            // again.
            SCOPED_TRACE(op.str());
            SCOPED_TRACE(step);
            check(f, m, name, flushed);
            // A failed ASSERT inside check returns from check alone; without this test the loop
            // would go on with two states that already differ.
            if (HasFatalFailure()) {
                return;
            }
        }
        ASSERT_KIV_OK(kiv_file_close(f));
        // No flush comes before the close, so this also shows that closing writes out what was
        // waiting.
        ASSERT_BYTES_EQ(contents(name), m.data);
    }
};

TEST_F(FileModelTest, EveryKindAgreesWithTheModel) {
    // A fixed start makes a failure repeatable, and each kind gets a seed, and so a sequence, of
    // its own.
    unsigned seed = 20240611;
    for (const auto &c : kConfigs) {
        SCOPED_TRACE(c.name);
        run(c, seed++);
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
