// Buffered file I/O against the C run-time's stdio on the same files.
#include <cstdio>
#include <string>

#include "bench.h"
#include "kiv.h"

namespace {

// Times whole passes over two temporary files, one handled through kiv and one through stdio, each
// body opening and closing its own file. The names join the temporary directory, the process id
// and a suffix, so two runs at the same time do not write to each other's files. The sections of
// main must stay in order, because each read works on what an earlier write left behind: the block
// reads on the blocks, the byte and line reads on the text that the single-byte writes put in
// their place. Both files are deleted at the end.
std::string scratch_name(const char *what) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "kiv-bench-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;
    const size_t total = bench::tiny ? (1u << 16) : (64u << 20);
    const size_t chunk = 1000;
    std::string block(chunk, 'x');
    const std::string kname = scratch_name("kiv"), cname = scratch_name("crt");
    // The division drops the remainder, so slightly less than total is written: 67,108,864 / 1000
    // gives 67,108 chunks, which is 67,108,000 bytes.
    const long chunks = static_cast<long>(total / chunk);
    const int reps = 7;

    rows.push_back(bench::compare(
        "files", "buffered sequential write of 64 MiB (1000-byte writes)", "msvcrt fwrite", "<= 1.0", chunks,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(),
                          KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_BUFFERED,
                          KIV_FPROT_OS_DEFAULT, pool);
            for (long i = 0; i < chunks; ++i) {
                // The size goes in by address, so it is set afresh for each call and does not
                // depend on what the call leaves in it.
                kiv_size_t n = chunk;
                kiv_file_write(f, block.data(), &n);
            }
            kiv_file_close(f);
        },
        [&] {
            FILE *f = std::fopen(cname.c_str(), "wb");
            for (long i = 0; i < chunks; ++i) {
                std::fwrite(block.data(), 1, chunk, f);
            }
            // Closing belongs to the timed body on both sides: fclose writes out what stdio still
            // holds in its buffer, and leaving it out would hide part of the work.
            std::fclose(f);
        },
        reps));

    std::string in(chunk, '\0');
    rows.push_back(bench::compare(
        "files", "buffered sequential read of 64 MiB (1000-byte reads)", "msvcrt fread", "<= 1.0", chunks,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, KIV_FPROT_OS_DEFAULT, pool);
            // The same count as in the write loop, so the reads stop after the last full chunk and
            // need no test for the end of the file.
            for (long i = 0; i < chunks; ++i) {
                kiv_size_t n = chunk;
                kiv_file_read(f, in.data(), &n);
            }
            kiv_file_close(f);
        },
        [&] {
            FILE *f = std::fopen(cname.c_str(), "rb");
            for (long i = 0; i < chunks; ++i) {
                bench::keep(std::fread(in.data(), 1, chunk, f));
            }
            std::fclose(f);
        },
        reps));

    // Single bytes. A kiv_file_t opened without KIV_FOPEN_XTHREAD takes no
    // lock, so its peer is the C run-time's unlocked macros over its buffer;
    // one opened with it is compared with the locking fputc/fgetc.
    const long bytes = bench::tiny ? 4096 : (4l << 20);
    // One locking mode, with the labels and targets of its write row and its read row. xthread is
    // or-ed into the open flags, where 0 adds nothing, and also selects the stdio calls to compare
    // with.
    struct ByteCase {
        kiv_int32_t xthread;
        const char *put_name, *put_peer, *put_target, *get_name, *get_peer, *get_target;
    };
    const ByteCase byte_cases[] = {
        {0, "one-byte putc of 4 MiB", "msvcrt _fputc_nolock", "<= 1.2", "one-byte getc of 4 MiB",
         "msvcrt _fgetc_nolock", "<= 1.2"},
        {KIV_FOPEN_XTHREAD, "one-byte putc of 4 MiB, XTHREAD object", "msvcrt fputc (locking)", "<= 1.0",
         "one-byte getc of 4 MiB, XTHREAD object", "msvcrt fgetc (locking)", "<= 1.0"},
    };
    for (const ByteCase &bc : byte_cases) {
        const bool locking = bc.xthread != 0;
        rows.push_back(bench::compare(
            "files", bc.put_name, bc.put_peer, bc.put_target, bytes,
            [&] {
                kiv_file_t *f;
                kiv_file_open(
                    &f, kname.c_str(),
                    KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_BUFFERED | bc.xthread,
                    KIV_FPROT_OS_DEFAULT, pool);
                for (long i = 0; i < bytes; ++i) {
                    // Writes text with a newline as every 61st byte: i = 0 to 25 give 'a' to 'z',
                    // i = 26 starts again at 'a', and i = 60 gives the newline. The peer writes
                    // the same bytes, and the line benchmark further down depends on these breaks.
                    kiv_file_putc((i % 61) == 60 ? '\n' : static_cast<char>('a' + i % 26), f);
                }
                kiv_file_close(f);
            },
            [&] {
                FILE *f = std::fopen(cname.c_str(), "wb");
                // Tested once per run, outside the loops, so that the choice of function costs
                // nothing per byte.
                if (locking) {
                    for (long i = 0; i < bytes; ++i) {
                        std::fputc((i % 61) == 60 ? '\n' : 'a' + static_cast<int>(i % 26), f);
                    }
                } else {
                    for (long i = 0; i < bytes; ++i) {
                        _fputc_nolock((i % 61) == 60 ? '\n' : 'a' + static_cast<int>(i % 26), f);
                    }
                }
                std::fclose(f);
            },
            reps));

        rows.push_back(bench::compare(
            "files", bc.get_name, bc.get_peer, bc.get_target, bytes,
            [&] {
                kiv_file_t *f;
                kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED | bc.xthread,
                              KIV_FPROT_OS_DEFAULT, pool);
                char ch;
                // Runs until a call no longer succeeds, so the file decides how many bytes are
                // read. Dividing the time by `bytes` fits because the write case just before left
                // that many in the file.
                while (kiv_file_getc(&ch, f) == KIV_SUCCESS) {
                    bench::keep(ch);
                }
                kiv_file_close(f);
            },
            [&] {
                FILE *f = std::fopen(cname.c_str(), "rb");
                // An int, since fgetc returns EOF as a value outside the byte range; in a char it
                // could not be told from a real byte.
                int ch;
                if (locking) {
                    while ((ch = std::fgetc(f)) != EOF) {
                        bench::keep(ch);
                    }
                } else {
                    while ((ch = _fgetc_nolock(f)) != EOF) {
                        bench::keep(ch);
                    }
                }
                std::fclose(f);
            },
            reps));
    }

    // The floor of any single-byte call through the DLL: an exported
    // function that only reads one field, called as often.
    {
        // Opened outside the timed body, unlike in the cases above, so that only the calls
        // themselves are measured.
        kiv_file_t *f;
        kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, KIV_FPROT_OS_DEFAULT, pool);
        rows.push_back(bench::measure(
            "files", "call floor: kiv_file_eof once per byte of 4 MiB", bytes,
            [&] {
                for (long i = 0; i < bytes; ++i) {
                    bench::keep(kiv_file_eof(f));
                }
            },
            reps));
        kiv_file_close(f);
    }

    // 4,194,304 / 61 gives 68,759 lines. The 5 bytes left over form a last line without a newline,
    // which fgets still returns but which is not counted as an operation.
    const long lines = bytes / 61;
    // Large enough for 61 bytes and the terminator, so one call takes in a whole line. Both sides
    // read into it.
    char line[256];
    rows.push_back(bench::compare(
        "files", "gets over a 4 MiB text file (61-byte lines)", "msvcrt fgets", "<= 1.0", lines,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, KIV_FPROT_OS_DEFAULT, pool);
            while (kiv_file_gets(line, sizeof line, f) == KIV_SUCCESS) {
                bench::keep(line);
            }
            kiv_file_close(f);
        },
        [&] {
            FILE *f = std::fopen(cname.c_str(), "rb");
            while (std::fgets(line, sizeof line, f) != nullptr) {
                bench::keep(line);
            }
            std::fclose(f);
        },
        reps));

    bench::print(rows);
    // Comes after all the benchmarks, when each body has closed its file; Windows does not
    // normally delete a file that stdio still holds open.
    DeleteFileA(kname.c_str());
    DeleteFileA(cname.c_str());
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
