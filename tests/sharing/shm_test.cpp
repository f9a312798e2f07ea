// Shared memory: anonymous and named segments, the kernel-object names other
// processes open (checked through the system), the namespaces, refused
// sizes, headers that lie about the segment's size, wrapped handles, and a
// second process that reads and writes a segment.
#include <windows.h>

#include <cstring>
#include <string>

#include "sharing_support.h"

namespace {

using kiv_test::widen;
using sharing_test::quote;
using sharing_test::run_program;
using sharing_test::ScratchTest;

kiv_uint32_t granularity() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
}

// The object name of a path: ':', '/' and '\' become '_'.
std::wstring object_name(const char *ns, const std::string &path) {
    std::wstring name = widen(path);
    for (wchar_t &c : name) {
        if (c == L':' || c == L'/' || c == L'\\') {
            c = L'_';
        }
    }
    return widen(ns) + L"\\" + name;
}

bool system_has_mapping(const std::wstring &name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) {
        return false;
    }
    CloseHandle(h);
    return true;
}

kiv_uint32_t *header_of(kiv_shm_t *shm) {
    return reinterpret_cast<kiv_uint32_t *>(static_cast<char *>(kiv_shm_baseaddr_get(shm)) - 8);
}

// The bytes mapped from the segment's header on.
size_t view_bytes(kiv_shm_t *shm) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(header_of(shm), &info, sizeof info) == 0) {
        return 0;
    }
    return info.RegionSize;
}

long child(const char *mode, const std::string &name, const std::string &text = "") {
    std::wstring args = widen(mode) + L" " + quote(widen(name));
    if (!text.empty()) {
        args += L" " + quote(widen(text));
    }
    return run_program(L"shm_child.exe", args);
}

class ShmTest : public ScratchTest {
protected:
    // A segment path of this test's own, in the scratch directory.
    std::string segment(const char *what = "seg") {
        return path(std::string(what) + std::to_string(++count_));
    }

    // A named segment of 100 bytes whose header then claims a whole mapping
    // of 4 GB and length bytes for the caller.
    kiv_shm_t *hostile_segment(const std::string &name, kiv_uint32_t length) {
        kiv_shm_t *shm = nullptr;
        EXPECT_KIV_OK(kiv_shm_create_ex(&shm, 100, name.c_str(), pool, KIV_SHM_NS_LOCAL));
        if (shm != nullptr) {
            header_of(shm)[0] = 0xFFFFFFFFu;
            header_of(shm)[1] = length;
        }
        return shm;
    }

    kiv_pool_t *other_pool() {
        kiv_pool_t *p = nullptr;
        EXPECT_KIV_OK(kiv_pool_create(&p, pool));
        return p;
    }

private:
    int count_ = 0;
};

TEST_F(ShmTest, AnonymousSegmentsHoldTheHeaderAndTheRequestedBytes) {
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create(&shm, 100, nullptr, pool));
    EXPECT_EQ(kiv_shm_size_get(shm), 100u);
    EXPECT_EQ(kiv_shm_pool_get(shm), pool);
    EXPECT_EQ(header_of(shm)[0], granularity());
    EXPECT_EQ(header_of(shm)[1], 100u);
    EXPECT_GE(view_bytes(shm), granularity());
    auto *mem = static_cast<char *>(kiv_shm_baseaddr_get(shm));
    memset(mem, 0x5A, 100);
    EXPECT_EQ(mem[99], 0x5A);
    ASSERT_KIV_OK(kiv_shm_destroy(shm));
    EXPECT_EQ(kiv_shm_baseaddr_get(shm), nullptr);
    EXPECT_KIV_OK(kiv_shm_destroy(shm)) << "a second destroy finds nothing to do";
}

// Computed in 32 bits these would give a 64 KiB mapping reported as 4 GB.
TEST_F(ShmTest, SizesWhoseMappingPasses32BitsAreRefused) {
    for (kiv_size_t size : {kiv_size_t{0xFFFFFFFFu}, kiv_size_t{0xFFFFFFF9u}, kiv_size_t{0xFFFF0000u}}) {
        SCOPED_TRACE(size);
        kiv_shm_t *shm = nullptr;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_shm_create(&shm, size, nullptr, pool));
        EXPECT_EQ(shm, nullptr);
        const std::string name = segment("big");
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_shm_create(&shm, size, name.c_str(), pool));
        EXPECT_EQ(file_size(name.substr(dir_.size() + 1)), -1) << "no backing file made";
    }
}

TEST_F(ShmTest, NamedSegmentsAreSharedUnderTheirObjectName) {
    const std::string name = segment();
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create_ex(&shm, 1000, name.c_str(), pool, KIV_SHM_NS_LOCAL));
    EXPECT_TRUE(system_has_mapping(object_name("Local", name)));
    EXPECT_FALSE(system_has_mapping(object_name("Global", name)));
    EXPECT_EQ(file_size(name.substr(dir_.size() + 1)), static_cast<long long>(granularity()))
        << "the backing file has the mapping's size";
    strcpy(static_cast<char *>(kiv_shm_baseaddr_get(shm)), "shared text");

    kiv_pool_t *p2 = other_pool();
    kiv_shm_t *seen = nullptr;
    ASSERT_KIV_OK(kiv_shm_attach(&seen, name.c_str(), p2));
    EXPECT_EQ(kiv_shm_size_get(seen), 1000u);
    EXPECT_STREQ(static_cast<char *>(kiv_shm_baseaddr_get(seen)), "shared text");
    EXPECT_NE(kiv_shm_baseaddr_get(seen), kiv_shm_baseaddr_get(shm)) << "a view of its own";
    ASSERT_KIV_OK(kiv_shm_detach(seen));
    EXPECT_NE(file_size(name.substr(dir_.size() + 1)), -1) << "detaching keeps the file";

    ASSERT_KIV_OK(kiv_shm_destroy(shm));
    EXPECT_EQ(file_size(name.substr(dir_.size() + 1)), -1) << "the creator's destroy deletes the file";
    EXPECT_FALSE(system_has_mapping(object_name("Local", name)));
}

TEST_F(ShmTest, NamespacesAreChosenByFlagsAndSearchedWithout) {
    const std::string name = segment("ns");
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create_ex(&shm, 64, name.c_str(), pool, KIV_SHM_NS_GLOBAL));
    EXPECT_TRUE(system_has_mapping(object_name("Global", name)));
    EXPECT_FALSE(system_has_mapping(object_name("Local", name)));

    kiv_shm_t *seen = nullptr;
    const kiv_status_t local_only = kiv_shm_attach_ex(&seen, name.c_str(), pool, KIV_SHM_NS_LOCAL);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(local_only)) << kiv_test::describe(local_only);
    ASSERT_KIV_OK(kiv_shm_attach_ex(&seen, name.c_str(), pool, KIV_SHM_NS_GLOBAL));
    ASSERT_KIV_OK(kiv_shm_detach(seen));
    ASSERT_KIV_OK(kiv_shm_attach(&seen, name.c_str(), pool)) << "without flags both namespaces are tried";
    EXPECT_EQ(kiv_shm_size_get(seen), 64u);

    // Without flags the segment lands in one of the two, and attaching
    // without flags finds it.
    const std::string plain = segment("plain");
    kiv_shm_t *made = nullptr;
    ASSERT_KIV_OK(kiv_shm_create(&made, 32, plain.c_str(), pool));
    EXPECT_NE(system_has_mapping(object_name("Global", plain)),
              system_has_mapping(object_name("Local", plain)));
    ASSERT_KIV_OK(kiv_shm_attach(&seen, plain.c_str(), pool));
    EXPECT_EQ(kiv_shm_size_get(seen), 32u);
}

// A long path keeps its tail: the last 249 bytes here, so that "Local\" and
// the name fit in 256 units with the terminator.
TEST_F(ShmTest, LongNamesKeepTheirTail) {
    // File names are limited to 259 units, object names to 256 with
    // "Local\": a path of 253 bytes is both a file and too long a name.
    const std::string tail = "\xC3\xA9-tail";
    const std::string name = path(std::string(253 - dir_.size() - 1 - tail.size(), 'x') + tail);
    ASSERT_EQ(name.size(), 253u);
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create_ex(&shm, 10, name.c_str(), pool, KIV_SHM_NS_LOCAL));
    EXPECT_TRUE(system_has_mapping(object_name("Local", name.substr(name.size() - 249))));
    EXPECT_FALSE(system_has_mapping(object_name("Local", name.substr(name.size() - 250))));
    ASSERT_KIV_OK(kiv_shm_destroy(shm));
}

TEST_F(ShmTest, ASecondCreatorGetsEExistAndLeavesTheFileAlone) {
    const std::string name = segment("twice");
    const std::string file = name.substr(dir_.size() + 1);
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create_ex(&shm, 100, name.c_str(), pool, KIV_SHM_NS_LOCAL));
    strcpy(static_cast<char *>(kiv_shm_baseaddr_get(shm)), "first");
    const long long before = file_size(file);

    kiv_shm_t *again = nullptr;
    EXPECT_KIV_STATUS(KIV_EEXIST,
                      kiv_shm_create_ex(&again, 5 * granularity(), name.c_str(), pool, KIV_SHM_NS_LOCAL));
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(file_size(file), before) << "the backing file of a segment in use was resized";
    EXPECT_STREQ(static_cast<char *>(kiv_shm_baseaddr_get(shm)), "first");
}

// A mapping of the same object name made by someone else: the backing file
// must not even be created.
TEST_F(ShmTest, ANameTakenByAnotherMappingMakesNoFile) {
    const std::string name = segment("taken");
    HANDLE other = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      object_name("Local", name).c_str());
    ASSERT_NE(other, nullptr);
    kiv_shm_t *shm = nullptr;
    EXPECT_KIV_STATUS(KIV_EEXIST, kiv_shm_create_ex(&shm, 100, name.c_str(), pool, KIV_SHM_NS_LOCAL));
    EXPECT_EQ(file_size(name.substr(dir_.size() + 1)), -1);
    CloseHandle(other);
}

// A creation that fails after the backing file was made or resized (here a
// mapping too large for a 32-bit process to map) puts the file back as it
// was: a file it made is gone, one that was there keeps its length and
// contents.
TEST_F(ShmTest, AFailedCreationPutsTheBackingFileBack) {
    const kiv_size_t huge = 0xF0000000u;
    const std::string made = segment("undo");
    kiv_shm_t *shm = nullptr;
    const kiv_status_t rv = kiv_shm_create_ex(&shm, huge, made.c_str(), pool, KIV_SHM_NS_LOCAL);
    if (rv == KIV_SUCCESS) {
        kiv_shm_destroy(shm);
        GTEST_SKIP() << "this system mapped 3.75 GB into a 32-bit process";
    }
    EXPECT_EQ(shm, nullptr);
    EXPECT_EQ(file_size(made.substr(dir_.size() + 1)), -1) << kiv_test::describe(rv);

    const std::string kept = segment("kept");
    const std::string file = kept.substr(dir_.size() + 1);
    put(file, "keep these bytes");
    EXPECT_NE(kiv_shm_create_ex(&shm, huge, kept.c_str(), pool, KIV_SHM_NS_LOCAL), KIV_SUCCESS);
    EXPECT_EQ(file_size(file), 16);
    EXPECT_EQ(contents(file), "keep these bytes");
}

// The backing file a creator that never destroyed its segment left behind.
TEST_F(ShmTest, RemoveDeletesALeftBackingFile) {
    const std::string name = segment("left");
    const std::string file = name.substr(dir_.size() + 1);
    put(file, "stale header");
    ASSERT_KIV_OK(kiv_shm_remove(name.c_str(), pool));
    EXPECT_EQ(file_size(file), -1);
    const kiv_status_t again = kiv_shm_remove(name.c_str(), pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(again)) << kiv_test::describe(again);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_shm_remove("bad\xC3", pool));
}

TEST_F(ShmTest, AttachingNothing) {
    kiv_shm_t *shm = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_shm_attach(&shm, nullptr, pool));
    const std::string name = segment("missing");
    for (kiv_int32_t flags : {0, KIV_SHM_NS_LOCAL, KIV_SHM_NS_GLOBAL}) {
        SCOPED_TRACE(flags);
        const kiv_status_t rv = kiv_shm_attach_ex(&shm, name.c_str(), pool, flags);
        EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
    }
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_shm_create(&shm, 10, "bad\xC3", pool));
}

// Any process that can open a segment can write its header; an attacher
// believes it only as far as its own view reaches.
TEST_F(ShmTest, AHostileHeaderIsClampedToTheView) {
    const std::string name = segment("hostile");
    kiv_shm_t *shm = hostile_segment(name, 0xFFFFFFF0u);
    ASSERT_NE(shm, nullptr);

    kiv_shm_t *seen = nullptr;
    ASSERT_KIV_OK(kiv_shm_attach_ex(&seen, name.c_str(), other_pool(), KIV_SHM_NS_LOCAL));
    const size_t view = view_bytes(seen);
    ASSERT_GE(view, granularity());
    EXPECT_EQ(kiv_shm_size_get(seen), view - 8);
    auto *mem = static_cast<volatile char *>(kiv_shm_baseaddr_get(seen));
    mem[kiv_shm_size_get(seen) - 1] = 1;  // the last byte it reports is there

    // The same for a wrapped handle.
    kiv_os_shm_t handle = nullptr;
    ASSERT_KIV_OK(kiv_os_shm_get(&handle, shm));
    kiv_shm_t *wrapped = nullptr;
    ASSERT_KIV_OK(kiv_os_shm_put(&wrapped, &handle, other_pool()));
    EXPECT_EQ(kiv_shm_size_get(wrapped), view_bytes(wrapped) - 8);
}

// A mapping made with SEC_RESERVE by another process has reserved pages that
// fault when touched until someone commits them: a header on such a page
// must not be read, and only the committed pages from the start count.
TEST_F(ShmTest, ReservedPagesAreNeitherReadNorCounted) {
    const kiv_uint32_t size = 4 * granularity();
    HANDLE reserved =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, size, nullptr);
    ASSERT_NE(reserved, nullptr);
    kiv_shm_t *shm = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_os_shm_put(&shm, &reserved, pool));
    EXPECT_EQ(shm, nullptr);

    // The first page committed through a view of its own, with a header
    // that claims the whole mapping.
    void *view = MapViewOfFile(reserved, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    if (VirtualAlloc(view, si.dwPageSize, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        UnmapViewOfFile(view);
        CloseHandle(reserved);
        GTEST_SKIP() << "this system does not commit pages of a reserved mapping (" << GetLastError() << ")";
    }
    static_cast<kiv_uint32_t *>(view)[0] = size;
    static_cast<kiv_uint32_t *>(view)[1] = size - 8;
    ASSERT_KIV_OK(kiv_os_shm_put(&shm, &reserved, pool));
    EXPECT_EQ(kiv_shm_size_get(shm), si.dwPageSize - 8);
    ASSERT_KIV_OK(kiv_shm_detach(shm));
    UnmapViewOfFile(view);
    CloseHandle(reserved);
}

TEST_F(ShmTest, WrappedHandlesShareTheMemoryAndStayTheCallers) {
    kiv_shm_t *shm = nullptr;
    ASSERT_KIV_OK(kiv_shm_create(&shm, 300, nullptr, pool));
    strcpy(static_cast<char *>(kiv_shm_baseaddr_get(shm)), "anonymous");
    kiv_os_shm_t handle = nullptr;
    ASSERT_KIV_OK(kiv_os_shm_get(&handle, shm));
    ASSERT_NE(handle, nullptr);

    kiv_pool_t *p2 = other_pool();
    kiv_shm_t *wrapped = nullptr;
    ASSERT_KIV_OK(kiv_os_shm_put(&wrapped, &handle, p2));
    EXPECT_EQ(kiv_shm_size_get(wrapped), 300u);
    EXPECT_STREQ(static_cast<char *>(kiv_shm_baseaddr_get(wrapped)), "anonymous");
    kiv_pool_destroy(p2);
    DWORD info = 0;
    EXPECT_TRUE(GetHandleInformation(handle, &info)) << "the wrapping record closed the caller's handle";
    ASSERT_KIV_OK(kiv_shm_destroy(shm));

    kiv_os_shm_t bogus = nullptr;
    EXPECT_NE(kiv_os_shm_put(&wrapped, &bogus, pool), KIV_SUCCESS);
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_shm_put(&wrapped, &handle, nullptr));
}

TEST_F(ShmTest, ASecondProcessReadsAndWritesANamedSegment) {
    const std::string name = segment("cross");
    kiv_shm_t *shm = nullptr;
    const std::string text = "written by the parent, \xC3\xA9t\xC3\xA9";
    ASSERT_KIV_OK(kiv_shm_create_ex(&shm, text.size() + 1, name.c_str(), pool, KIV_SHM_NS_LOCAL));
    memcpy(kiv_shm_baseaddr_get(shm), text.c_str(), text.size() + 1);
    EXPECT_EQ(child("read", name, text), 0);
    EXPECT_EQ(child("read", name, "something else entirely"), 1) << "the child checks what it reads";

    EXPECT_EQ(child("write", name, "from the child"), 0);
    EXPECT_STREQ(static_cast<char *>(kiv_shm_baseaddr_get(shm)), "from the child");
}

TEST_F(ShmTest, ASecondProcessAttachingAHostileHeaderStaysInItsView) {
    const std::string name = segment("probe");
    ASSERT_NE(hostile_segment(name, 0x7FFFFFF0u), nullptr);
    // An unclamped size sends the child's reads past the view: an access
    // violation instead of 0.
    EXPECT_EQ(child("probe", name), 0);
}

}  // namespace
