// Shared memory, memory maps and symbol lookup against the raw Win32
// sequences a careful caller would write for the same work.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "kiv.h"

namespace {

// GetTempPathA leaves a trailing backslash, so the parts are simply joined. The process id keeps
// two runs at the same time apart, and the caller's word keeps the files of one run apart.
std::string scratch_name(const char *what) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "kiv-bench-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// Turns each char into one wchar_t with no code page involved, so the result names the same path
// only while that path is ASCII.
std::wstring widen(const std::string &s) {
    return std::wstring(s.begin(), s.end());
}

// The object name kiv gives a path: ':', '/' and '\' become '_'.
std::wstring object_name(const std::string &path) {
    std::wstring name = L"Local\\" + widen(path);
    // Starts at 6, just after "Local\", because the backslash at index 5 is the namespace
    // separator and has to survive. The rest of an object name may hold no backslash. For example,
    // C:\Temp\x becomes Local\C__Temp_x.
    for (size_t i = 6; i < name.size(); ++i) {
        if (name[i] == L':' || name[i] == L'/' || name[i] == L'\\') {
            name[i] = L'_';
        }
    }
    return name;
}

// The offset of a mapped view must be a multiple of this value, so it serves below both as the
// rounding unit and as the start of the raw file view.
DWORD granularity() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;
    // Passed explicitly to the comparisons below, so that both sides of a row are repeated equally
    // often.
    const int reps = bench::tiny ? 1 : 21;
    const DWORD unit = granularity();
    // With a unit of 65536 the size below works out as (4096 + 8 + 65535) / 65536 * 65536 = 65536,
    // one whole unit. Both raw sequences store the rounded size and this request in their header.
    const kiv_size_t request = 4096;
    // The raw sequences size the mapping as kiv does: the request and an
    // 8-byte header, rounded up to the allocation granularity.
    const DWORD map_size = (request + 8 + unit - 1) / unit * unit;

    // One operation is the whole life of a segment, from create to destroy, not a single call.
    const long anon_ops = bench::tiny ? 20 : 200;
    rows.push_back(bench::compare(
        "sharing", "anonymous segment create+attach+detach+destroy (4 KiB)",
        "CreateFileMapping/MapViewOfFile", "<= 1.05", anon_ops,
        [&] {
            for (long i = 0; i < anon_ops; ++i) {
                kiv_shm_t *shm, *seen;
                kiv_shm_create(&shm, request, nullptr, pool);
                static_cast<char *>(kiv_shm_baseaddr_get(shm))[0] = 1;
                // Goes through the native handle to attach a second time within this process, the
                // counterpart of the second MapViewOfFile on the raw side.
                kiv_os_shm_t handle;
                kiv_os_shm_get(&handle, shm);
                kiv_os_shm_put(&seen, &handle, pool);
                bench::keep(static_cast<char *>(kiv_shm_baseaddr_get(seen))[0]);
                // The second attachment goes first, while the segment it was made from still
                // exists.
                kiv_shm_detach(seen);
                kiv_shm_destroy(shm);
            }
            // Inside the body, so the cost of giving back what the loop took from the pool is part
            // of kiv's figure. Clearing once per body also keeps the pool from growing over the
            // repetitions.
            kiv_pool_clear(pool);
        },
        [&] {
            for (long i = 0; i < anon_ops; ++i) {
                // INVALID_HANDLE_VALUE asks for memory backed by the paging file, so this row
                // touches no file of its own.
                HANDLE mapping =
                    CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, map_size, nullptr);
                auto *base = static_cast<DWORD *>(
                    MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, map_size));
                // The two DWORDs make up the 8-byte header, which puts the first data byte at base
                // + 2, that is at byte 8 of the mapping.
                base[0] = map_size;
                base[1] = request;
                reinterpret_cast<char *>(base + 2)[0] = 1;
                auto *seen =
                    static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
                // Byte 8 of the second view is the byte just written through the first one, so the
                // read proves that both views share the same pages.
                bench::keep(seen[8]);
                UnmapViewOfFile(seen);
                UnmapViewOfFile(base);
                CloseHandle(mapping);
            }
        },
        reps));

    const long named_ops = bench::tiny ? 10 : 100;
    // Each side has its own name, so neither can find the other's object or backing file.
    const std::string kname = scratch_name("kiv-seg"), rname = scratch_name("raw-seg");
    const std::wstring robject = object_name(rname), rpath = widen(rname);
    // The raw sequence, optionally with the check kiv makes before it
    // touches the backing file: that no segment of the name exists.
    const auto raw_named = [&](bool check) {
        for (long i = 0; i < named_ops; ++i) {
            if (check) {
                // Null is the normal answer here: it means that no object of this name exists and
                // the segment can be created.
                HANDLE existing = OpenFileMappingW(FILE_MAP_READ, FALSE, robject.c_str());
                if (existing != nullptr) {
                    CloseHandle(existing);
                    // Somebody else holds the segment, so the pass ends before it could resize a
                    // file in use.
                    continue;
                }
            }
            // OPEN_ALWAYS takes over a file left behind as readily as it makes a new one. The wide
            // sharing flags let others open or delete it meanwhile.
            HANDLE file = CreateFileW(rpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            // Moving the file pointer and setting the end there gives the file its full size
            // before it is mapped.
            LARGE_INTEGER end;
            end.QuadPart = map_size;
            SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
            SetEndOfFile(file);
            HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, map_size, robject.c_str());
            // Read before the next call can change the last error. On a name already in use
            // CreateFileMappingW still succeeds, returning a handle to the existing object, and
            // only this code tells the two cases apart.
            const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
            // The mapping object keeps its own reference to the file, so the handle is not needed
            // any longer.
            CloseHandle(file);
            if (existed) {
                CloseHandle(mapping);
                continue;
            }
            auto *base =
                static_cast<DWORD *>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, map_size));
            base[0] = map_size;
            base[1] = request;
            reinterpret_cast<char *>(base + 2)[0] = 1;
            // Opens the object by name, as a second process would, instead of reusing the handle
            // at hand.
            HANDLE other = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, robject.c_str());
            auto *seen = static_cast<char *>(MapViewOfFile(other, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
            bench::keep(seen[8]);
            UnmapViewOfFile(seen);
            CloseHandle(other);
            UnmapViewOfFile(base);
            CloseHandle(mapping);
            // Has to come last: Windows refuses to delete a file while a section of it is mapped.
            // With the file gone, the next pass pays for creating it again.
            DeleteFileW(rpath.c_str());
        }
    };
    // Serves both named rows, so the same kiv work is set against the raw sequence with and
    // without the name check.
    const auto kiv_named = [&] {
        for (long i = 0; i < named_ops; ++i) {
            kiv_shm_t *shm, *seen;
            kiv_shm_create_ex(&shm, request, kname.c_str(), pool, KIV_SHM_NS_LOCAL);
            static_cast<char *>(kiv_shm_baseaddr_get(shm))[0] = 1;
            kiv_shm_attach_ex(&seen, kname.c_str(), pool, KIV_SHM_NS_LOCAL);
            bench::keep(static_cast<char *>(kiv_shm_baseaddr_get(seen))[0]);
            kiv_shm_detach(seen);
            kiv_shm_destroy(shm);
        }
        kiv_pool_clear(pool);
    };
    rows.push_back(bench::compare(
        "sharing",
        "named segment create+attach+detach+destroy (4 KiB, Local; both check the name "
        "before touching the file)",
        "CreateFile/CreateFileMapping/OpenFileMapping", "<= 1.05", named_ops, kiv_named,
        [&] { raw_named(true); }, reps));
    // The raw sequence skips the probe here, so the distance between this row and the previous one
    // shows what the check costs.
    rows.push_back(bench::compare(
        "sharing",
        "named segment create+attach+detach+destroy (4 KiB, Local; raw without the name "
        "check)",
        "CreateFile/CreateFileMapping/OpenFileMapping", "", named_ops, kiv_named, [&] { raw_named(false); },
        reps));

    // Maps of a file that stays open.
    const std::string mname = scratch_name("map");
    {
        HANDLE f = CreateFileA(mname.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        // Four units are enough for the range mapped below: with a unit of 65536 it ends at 65536
        // + 1100 = 66636 of 262144 bytes.
        std::vector<char> block(4 * unit, 'm');
        DWORD wrote;
        WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr);
        // The file was opened with sharing mode 0, so nothing else can open it until this handle
        // is closed.
        CloseHandle(f);
    }
    kiv_file_t *mfile;
    kiv_file_open(&mfile, mname.c_str(), KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool);
    kiv_os_file_t mhandle;
    kiv_os_file_get(&mhandle, mfile);
    const long map_ops = bench::tiny ? 20 : 300;
    rows.push_back(bench::compare(
        "sharing", "file map create+delete (1000 bytes at unit + 100)", "CreateFileMapping/MapViewOfFile",
        "<= 1.05", map_ops,
        [&] {
            for (long i = 0; i < map_ops; ++i) {
                kiv_mmap_t *mm;
                // The offset is deliberately not a multiple of the unit, so a view cannot start
                // exactly there.
                kiv_mmap_create(&mm, mfile, unit + 100, 1000, KIV_MMAP_READ, pool);
                bench::keep(static_cast<char *>(mm->data)[999]);
                kiv_mmap_delete(mm);
            }
            kiv_pool_clear(pool);
            kiv_file_open(&mfile, mname.c_str(), KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool);
        },
        [&] {
            for (long i = 0; i < map_ops; ++i) {
                HANDLE mapping = CreateFileMappingA(mhandle, nullptr, PAGE_READONLY, 0, 0, nullptr);
                // The view starts at the aligned offset and covers the 100 bytes in front as well,
                // hence 1100. Its byte 1099 lies at unit + 1099 in the file, the same byte as
                // data[999] on kiv's side.
                auto *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, unit, 1100));
                bench::keep(view[1099]);
                UnmapViewOfFile(view);
                CloseHandle(mapping);
            }
        },
        reps));
    kiv_pool_clear(pool);
    DeleteFileA(mname.c_str());

    // Symbol lookups in kernel32, in a shuffled order.
    const char *names[] = {"CreateFileW",
                           "ReadFile",
                           "WriteFile",
                           "CloseHandle",
                           "GetLastError",
                           "SetLastError",
                           "VirtualAlloc",
                           "VirtualFree",
                           "HeapAlloc",
                           "HeapFree",
                           "GetProcAddress",
                           "LoadLibraryExW",
                           "FreeLibrary",
                           "CreateEventW",
                           "SetEvent",
                           "WaitForSingleObject",
                           "Sleep",
                           "GetTickCount",
                           "CreateThread",
                           "ExitThread",
                           "GetCurrentProcessId",
                           "GetCurrentThreadId",
                           "MapViewOfFile",
                           "UnmapViewOfFile",
                           "CreateFileMappingW",
                           "OpenFileMappingW",
                           "GetSystemInfo",
                           "QueryPerformanceCounter",
                           "MultiByteToWideChar",
                           "WideCharToMultiByte",
                           "lstrlenW",
                           "GetModuleHandleW"};
    std::vector<const char *> order;
    // 64 copies of the 32 names give 2048 lookups a round. Shuffled, they make a long sequence
    // that is harder to predict than the short list repeated.
    for (int i = 0; i < 64; ++i) {
        order.insert(order.end(), std::begin(names), std::end(names));
    }
    // The fixed seed gives the same order in each run, and both sides walk this one vector.
    std::shuffle(order.begin(), order.end(), std::mt19937(18));
    // GetModuleHandleW adds no reference to the module, so there is nothing to free afterwards.
    // The same handle serves both sides.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    kiv_dso_handle_t *dso = nullptr;  // a non-null one would be reused
    kiv_os_dso_handle_put(&dso, kernel32, pool);
    const long sym_rounds = bench::tiny ? 1 : 50;
    // 50 rounds of 2048 names make 102400 lookups, or 2048 in a tiny run.
    const long sym_ops = sym_rounds * static_cast<long>(order.size());
    rows.push_back(bench::compare(
        "sharing", "symbol lookup by name (kernel32, 32 names shuffled)", "GetProcAddress", "<= 1.05",
        sym_ops,
        [&] {
            for (long r = 0; r < sym_rounds; ++r) {
                for (const char *name : order) {
                    kiv_dso_handle_sym_t sym;
                    kiv_dso_sym(&sym, dso, name);
                    bench::keep(sym);
                }
            }
        },
        [&] {
            for (long r = 0; r < sym_rounds; ++r) {
                for (const char *name : order) {
                    FARPROC sym = GetProcAddress(kernel32, name);
                    bench::keep(sym);
                }
            }
        },
        reps));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
