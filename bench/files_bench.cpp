// Buffered file I/O against the C run-time's stdio on the same files.
#include <cstdio>
#include <string>

#include "bench.h"
#include "kiv.h"

namespace {

// The process id in the name keeps two benchmark runs at the same time from writing each other's
// files, and `what` keeps the two sides apart within one run. GetTempPathA returns a path ending
// in a backslash, so the name is appended without a separator.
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
    // The chunk count rounds down: 67,108,864 / 1000 gives 67,108 writes and leaves the last 864
    // bytes unwritten; --tiny gives 65 writes. Both sides use the same count, so they move the
    // same number of bytes.
    const size_t total = bench::tiny ? (1u << 16) : (64u << 20);
    const size_t chunk = 1000;
    std::string block(chunk, 'x');
    const std::string kname = scratch_name("kiv"), cname = scratch_name("crt");
    const long chunks = static_cast<long>(total / chunk);
    // An odd count makes the median a real sample, the fourth of the seven sorted times, not the
    // mean of two.
    const int reps = 7;

    // Opening, all the writes and closing lie inside each timed body, so whatever a side leaves in
    // its buffer until the close is still paid for in its own time.
    rows.push_back(bench::compare(
        "files", "buffered sequential write of 64 MiB (1000-byte writes)", "msvcrt fwrite", "<= 1.0", chunks,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(),
                          KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_BUFFERED,
                          KIV_FPROT_OS_DEFAULT, pool);
            for (long i = 0; i < chunks; ++i) {
                // The length is passed by address, so it is set afresh before every call and never
                // carried over from the one before.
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
            std::fclose(f);
        },
        reps));

    std::string in(chunk, '\0');
    // Reads back the files that the write row above left behind, so it has to come after that row
    // and before the single-byte rows truncate them. Even with --tiny each write body has run
    // once, so both files exist.
    rows.push_back(bench::compare(
        "files", "buffered sequential read of 64 MiB (1000-byte reads)", "msvcrt fread", "<= 1.0", chunks,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, KIV_FPROT_OS_DEFAULT, pool);
            for (long i = 0; i < chunks; ++i) {
                kiv_size_t n = chunk;
                kiv_file_read(f, in.data(), &n);
            }
            kiv_file_close(f);
        },
        [&] {
            FILE *f = std::fopen(cname.c_str(), "rb");
            for (long i = 0; i < chunks; ++i) {
                // The returned count is handed to keep so that the read has a visible use; the
                // bytes themselves are not looked at.
                bench::keep(std::fread(in.data(), 1, chunk, f));
            }
            std::fclose(f);
        },
        reps));

    // Single bytes. A kiv_file_t opened without KIV_FOPEN_XTHREAD takes no
    // lock, so its peer is what a single-threaded C program uses: the run
    // time's unlocked macros over its buffer (_putc_nolock and _getc_nolock
    // are the same macros as _fputc_nolock and _fgetc_nolock here). One
    // opened with it takes its mutex for every byte, as putc and getc take
    // the stream's lock.
    const long bytes = bench::tiny ? 4096 : (4l << 20);
    // One locking mode with the labels and targets of its two rows. `xthread` goes into the open
    // flags of the kiv side and also decides whether the peer uses the locking or the unlocked
    // stdio calls, so the two sides stay matched.
    struct ByteCase {
        kiv_int32_t xthread;
        const char *put_name, *put_peer, *put_target, *get_name, *get_peer, *get_target;
    };
    const ByteCase byte_cases[] = {
        {0, "one-byte putc of 4 MiB", "msvcrt _putc_nolock (no lock)", "<= 1.2", "one-byte getc of 4 MiB",
         "msvcrt _getc_nolock (no lock)", "<= 1.2"},
        {KIV_FOPEN_XTHREAD, "one-byte putc of 4 MiB, XTHREAD object (a lock per byte)",
         "msvcrt putc (a lock per byte)", "<= 1.0",
         "one-byte getc of 4 MiB, XTHREAD object (a lock per byte)", "msvcrt getc (a lock per byte)",
         "<= 1.0"},
    };
    // In each pass the putc row rewrites both files and the getc row then reads them to the end.
    // Dividing by `bytes` in the getc row is right only because the putc row just before it wrote
    // that many.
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
                    // Every 61st byte is a newline and the rest cycle through the alphabet: i = 59
                    // gives 'h', i = 60 the newline, i = 61 gives 'j' (61 % 26 = 9). The gets row
                    // at the end depends on these 61-byte lines, and the peer must write the same
                    // text.
                    kiv_file_putc((i % 61) == 60 ? '\n' : static_cast<char>('a' + i % 26), f);
                }
                kiv_file_close(f);
            },
            [&] {
                // Binary mode matters here: in text mode the run time would turn each newline into
                // two bytes, and the peer's file would be longer than `bytes`.
                FILE *f = std::fopen(cname.c_str(), "wb");
                // The mode is tested once outside the loops, so that no branch per byte is added
                // to the peer's time.
                if (locking) {
                    for (long i = 0; i < bytes; ++i) {
                        std::putc((i % 61) == 60 ? '\n' : 'a' + static_cast<int>(i % 26), f);
                    }
                } else {
                    for (long i = 0; i < bytes; ++i) {
                        _putc_nolock((i % 61) == 60 ? '\n' : 'a' + static_cast<int>(i % 26), f);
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
                // The byte comes back through `ch` and the end through the status, so any status
                // other than success ends the loop, not just the end of the file.
                while (kiv_file_getc(&ch, f) == KIV_SUCCESS) {
                    bench::keep(ch);
                }
                kiv_file_close(f);
            },
            [&] {
                FILE *f = std::fopen(cname.c_str(), "rb");
                // An int, not a char, so that EOF stays distinct from every byte value.
                int ch;
                if (locking) {
                    while ((ch = std::getc(f)) != EOF) {
                        bench::keep(ch);
                    }
                } else {
                    while ((ch = _getc_nolock(f)) != EOF) {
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
        // Opened outside the timed body, unlike in the rows above, so that the row holds nothing
        // but the calls. Nothing is read, so the loop asks about the same file position each time.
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

    // What a byte of an XTHREAD object pays besides the call: its mutex (a
    // critical section, as the run time's stream lock is), and buffer
    // refills through the overlapped handle such an object has, which the
    // run time's synchronous handle does not pay.
    {
        kiv_thread_mutex_t *mutex;
        kiv_thread_mutex_create(&mutex, KIV_THREAD_MUTEX_DEFAULT, pool);
        CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        // Both locks are created before the timing and taken by this one thread alone, so the row
        // shows the cost of an uncontended lock and unlock pair.
        rows.push_back(bench::compare(
            "files", "lock floor: kiv_thread_mutex_lock + unlock once per byte of 4 MiB",
            "EnterCriticalSection + LeaveCriticalSection", nullptr, bytes,
            [&] {
                for (long i = 0; i < bytes; ++i) {
                    kiv_thread_mutex_lock(mutex);
                    kiv_thread_mutex_unlock(mutex);
                }
            },
            [&] {
                for (long i = 0; i < bytes; ++i) {
                    EnterCriticalSection(&section);
                    LeaveCriticalSection(&section);
                }
            },
            reps));
        DeleteCriticalSection(&section);
        kiv_thread_mutex_destroy(mutex);
    }
    // One buffer's worth a call: what a single-byte read refills at a time.
    const size_t piece = KIV_FILE_BUFSIZE;
    std::string pbuf(piece, '\0');
    rows.push_back(bench::compare(
        "files", "refill floor: 4 KiB reads (one buffer) of 4 MiB, XTHREAD object (time per byte)",
        "ReadFile of 4 KiB on an overlapped handle, waited", nullptr, bytes,
        [&] {
            kiv_file_t *f;
            kiv_file_open(&f, kname.c_str(), KIV_FOPEN_READ | KIV_FOPEN_BUFFERED | KIV_FOPEN_XTHREAD,
                          KIV_FPROT_OS_DEFAULT, pool);
            kiv_size_t n;
            // `n` carries the wanted size in and the size read out, so it is reset to a full piece
            // before each call; a read that leaves it at 0 ends the loop.
            do {
                n = piece;
                kiv_file_read(f, pbuf.data(), &n);
            } while (n != 0);
            kiv_file_close(f);
        },
        [&] {
            HANDLE h = CreateFileA(cname.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            // A manual-reset event, created once per repetition and reused for each read; ReadFile
            // itself resets it when it starts a new operation.
            HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            // An overlapped handle keeps no file position of its own, so the loop tracks it here
            // and hands it over in two 32-bit halves.
            unsigned long long pos = 0;
            for (;;) {
                OVERLAPPED ov{};
                ov.hEvent = done;
                ov.Offset = static_cast<DWORD>(pos);
                ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
                DWORD n = 0;
                // A read can finish at once (TRUE) or be queued (FALSE with ERROR_IO_PENDING), in
                // which case GetOverlappedResult waits for it and fills in `n`. Reading at the end
                // of the file fails by either path with another error, which breaks out of the
                // loop.
                if (!ReadFile(h, pbuf.data(), static_cast<DWORD>(piece), &n, &ov) &&
                    (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h, &ov, &n, TRUE))) {
                    break;
                }
                if (n == 0) {
                    break;
                }
                pos += n;
            }
            CloseHandle(done);
            CloseHandle(h);
        },
        reps));

    // The files still hold what the last putc row wrote. 4,194,304 / 61 gives 68,759 whole lines,
    // with 5 bytes over that form a last line without a newline.
    const long lines = bytes / 61;
    // Both sides share this buffer. At 256 bytes it holds a 61-byte line and its terminator, so
    // one call fetches one whole line.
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
    // Deleted only now, since every read row above depends on files written by an earlier row.
    DeleteFileA(kname.c_str());
    DeleteFileA(cname.c_str());
    // The pool goes after the last use of anything opened from it, and before the library is shut
    // down.
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
