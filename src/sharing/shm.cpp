// Shared-memory segments on file-mapping objects: anonymous ones over the
// page file, named ones over a backing file whose path names the object.
#include <utility>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/unicode_path.h"
#include "kiv_shm.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"
#include "sharing/mapping_math.h"
#include "sharing/mapping_system.h"

struct kiv_shm_t {
    kiv_pool_t *pool;
    void *base;    // the mapped view: the header
    void *usrmem;  // base + the header
    kiv_size_t map_size;
    kiv_size_t length;
    HANDLE mapping;
    char *filename;    // the backing file, in the creating process only
    bool own_mapping;  // false for a caller's handle wrapped by kiv_os_shm_put
};

namespace {

// Whether this thread may create objects in the global namespace: 0 only
// when the token was read and lacks SeCreateGlobalPrivilege; when anything
// cannot be asked, 1 (the global namespace is tried, and the system has the
// last word). The token is the impersonation token of the thread when it
// has one.
int can_create_global_maps() noexcept {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return 1;
        }
    }
    const kiv::UniqueHandle owner(token);
    PRIVILEGE_SET check;
    check.PrivilegeCount = 1;
    check.Control = PRIVILEGE_SET_ALL_NECESSARY;
    check.Privilege[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueA(nullptr, "SeCreateGlobalPrivilege", &check.Privilege[0].Luid)) {
        return 1;
    }
    BOOL held = FALSE;
    if (!PrivilegeCheck(token, &check, &held)) {
        return 1;
    }
    return held ? 1 : 0;
}

kiv_status_t shm_cleanup(void *theshm) {
    auto *m = static_cast<kiv_shm_t *>(theshm);
    kiv_status_t rv = KIV_SUCCESS;
    if (m->base != nullptr && !UnmapViewOfFile(m->base)) {
        rv = kiv::os_failure();
    }
    m->base = nullptr;
    m->usrmem = nullptr;
    if (m->mapping != nullptr && m->own_mapping && !CloseHandle(m->mapping) && rv == KIV_SUCCESS) {
        rv = kiv::os_failure();
    }
    m->mapping = nullptr;
    if (m->filename != nullptr) {
        const kiv_status_t removed = kiv_file_remove(m->filename, m->pool);
        if (rv == KIV_SUCCESS) {
            rv = removed;
        }
        m->filename = nullptr;
    }
    return rv;
}

// A record for a view mapped by this process, sized from the header in it.
// The header's words are read once each: another process may be changing
// them while we look.
kiv_status_t attached_record(kiv_shm_t **out, kiv::UniqueView view, HANDLE mapping, bool own,
                             kiv_pool_t *pool) noexcept {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view.get(), &info, sizeof info) == 0) {
        return kiv::os_failure();
    }
    // A mapping made with SEC_RESERVE has pages that fault when touched
    // until their owner commits them: the header must be on a committed
    // page, and the region counted is the committed run from the start.
    if (info.State != MEM_COMMIT) {
        return KIV_EINVAL;
    }
    const volatile kiv_uint32_t *header = static_cast<const volatile kiv_uint32_t *>(view.get());
    const kiv_uint32_t header_map_size = header[0];
    const kiv_uint32_t header_length = header[1];
    kiv::ShmSizes sizes;
    const kiv_status_t rv =
        kiv::shm_sizes_from_header(header_map_size, header_length, info.RegionSize, &sizes);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    auto *m = static_cast<kiv_shm_t *>(kiv_pcalloc(pool, sizeof(kiv_shm_t)));
    if (m == nullptr) {
        return KIV_ENOMEM;
    }
    // Without its cleanup the pool would never unmap the view.
    if (kiv::cleanup_register(pool, m, shm_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    m->pool = pool;
    m->base = view.release();
    m->usrmem = static_cast<char *>(m->base) + kiv::kShmHeaderBytes;
    m->map_size = sizes.map_size;
    m->length = sizes.length;
    m->mapping = mapping;
    m->own_mapping = own;
    *out = m;
    return KIV_SUCCESS;
}

kiv_status_t shm_attach_internal(kiv_shm_t **out, const char *file, kiv_pool_t *pool, int global) noexcept {
    const wchar_t *name = kiv::res_name_from_filename(file, global, pool);
    if (name == nullptr) {
        return KIV_EINVAL;
    }
    kiv::UniqueHandle mapping(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
    if (!mapping) {
        return kiv::os_failure();
    }
    kiv::UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        return kiv::os_failure();
    }
    const kiv_status_t rv = attached_record(out, std::move(view), mapping.get(), true, pool);
    if (rv == KIV_SUCCESS) {
        mapping.release();
    }
    return rv;
}

// KIV_EEXIST when a segment of this object name exists already, success
// when none does. Asked before the backing file is touched: the file of a
// segment in use must not be resized by a second creator.
kiv_status_t check_name_free(const wchar_t *name) noexcept {
    HANDLE existing = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (existing != nullptr) {
        CloseHandle(existing);
        return KIV_EEXIST;
    }
    const kiv_status_t rv = kiv::os_failure();
    // Anything but "no such object" (another kind of object of that name,
    // no access to it) is what creating would report too.
    return KIV_STATUS_IS_ENOENT(rv) ? KIV_SUCCESS : rv;
}

// The backing file of a segment being created, open until the creation
// ends. Unless kept, it is put back as it was when the scoped object goes
// (after the mapping and the view, declared later, are gone): a file made
// here is deleted, one that was there gets its old length back, so that a
// failed creation leaves no file and no file several GB long.
class BackingFile {
public:
    BackingFile(const char *name, kiv_pool_t *pool) noexcept : name_(name), pool_(pool) {}
    BackingFile(const BackingFile &) = delete;
    BackingFile &operator=(const BackingFile &) = delete;

    kiv_status_t open() noexcept {
        constexpr kiv_int32_t flags = KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_BINARY;
        constexpr kiv_int32_t perms = KIV_FPROT_UREAD | KIV_FPROT_UWRITE;
        kiv_status_t rv = kiv_file_open(&file_, name_, flags | KIV_FOPEN_EXCL, perms, pool_);
        created_ = rv == KIV_SUCCESS;
        if (KIV_STATUS_IS_EEXIST(rv)) {
            rv = kiv_file_open(&file_, name_, flags, perms, pool_);
            LARGE_INTEGER size;
            if (rv == KIV_SUCCESS && GetFileSizeEx(file_->handle, &size)) {
                old_size_ = size.QuadPart;
            }
        }
        if (rv != KIV_SUCCESS) {
            file_ = nullptr;
        }
        return rv;
    }

    HANDLE handle() const noexcept { return file_->handle; }
    void resize(kiv_off_t size) const noexcept { kiv_file_trunc(file_, size); }

    // The file now backs a segment (this creator's, or another's that won a
    // race for the name): it stays as it is.
    void keep() noexcept { kept_ = true; }

    ~BackingFile() {
        if (file_ == nullptr) {
            return;
        }
        if (!kept_ && !created_ && old_size_ >= 0) {
            kiv_file_trunc(file_, old_size_);
        }
        kiv_file_close(file_);
        if (!kept_ && created_) {
            kiv_file_remove(name_, pool_);
        }
    }

private:
    const char *name_;
    kiv_pool_t *pool_;
    kiv_file_t *file_ = nullptr;
    bool created_ = false;
    bool kept_ = false;
    kiv_off_t old_size_ = -1;  // unknown: left as it is
};

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_shm_create(kiv_shm_t **m, kiv_size_t reqsize, const char *filename, kiv_pool_t *pool) {
    return kiv_shm_create_ex(m, reqsize, filename, pool, 0);
}

KIV_DECLARE(kiv_status_t)
kiv_shm_create_ex(kiv_shm_t **m, kiv_size_t reqsize, const char *filename, kiv_pool_t *pool,
                  kiv_int32_t flags) {
    kiv_size_t map_size;
    kiv_status_t rv = kiv::shm_mapping_size(reqsize, kiv::allocation_granularity(), &map_size);
    if (rv != KIV_SUCCESS) {
        return rv;
    }

    // Declared before the mapping and the view, so that it goes after them.
    BackingFile backing(filename, pool);
    kiv::UniqueHandle mapping;
    if (filename == nullptr) {
        mapping.reset(
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, map_size, nullptr));
        if (!mapping) {
            return kiv::os_failure();
        }
    } else {
        int global;
        if (flags & KIV_SHM_NS_GLOBAL) {
            global = 1;
        } else if (flags & KIV_SHM_NS_LOCAL) {
            global = 0;
        } else {
            global = can_create_global_maps();
        }
        const wchar_t *name = kiv::res_name_from_filename(filename, global, pool);
        if (name == nullptr) {
            return KIV_EINVAL;
        }
        rv = check_name_free(name);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        rv = backing.open();
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        // A failed resize is not reported: creating a writable mapping larger
        // than the file extends the file, or fails with the real reason.
        backing.resize(map_size);
        mapping.reset(CreateFileMappingW(backing.handle(), nullptr, PAGE_READWRITE, 0, map_size, name));
        const DWORD err = GetLastError();
        if (!mapping) {
            return kiv::failure_from(err);
        }
        if (err == ERROR_ALREADY_EXISTS) {
            // Another creator won the race since the check above: the file
            // backs its segment now.
            backing.keep();
            return KIV_EEXIST;
        }
    }

    kiv::UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, map_size));
    if (!view) {
        return kiv::os_failure();
    }
    auto *shm = static_cast<kiv_shm_t *>(kiv_pcalloc(pool, sizeof(kiv_shm_t)));
    if (shm == nullptr) {
        return KIV_ENOMEM;
    }
    // The cleanup removes the backing file by this name: without the copy
    // the file would outlive the segment.
    if (filename != nullptr && (shm->filename = kiv_pstrdup(pool, filename)) == nullptr) {
        return KIV_ENOMEM;
    }
    // Without its cleanup the pool would never unmap the view, close the
    // mapping or remove the file. Registered while the wrappers still hold
    // them, so that a failure puts everything back here.
    if (kiv::cleanup_register(pool, shm, shm_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        shm->filename = nullptr;
        return KIV_ENOMEM;
    }
    void *base = view.release();
    auto *header = static_cast<kiv_uint32_t *>(base);
    header[0] = static_cast<kiv_uint32_t>(map_size);
    header[1] = static_cast<kiv_uint32_t>(reqsize);
    shm->pool = pool;
    shm->base = base;
    shm->usrmem = static_cast<char *>(base) + kiv::kShmHeaderBytes;
    shm->map_size = map_size;
    shm->length = reqsize;
    shm->mapping = mapping.release();
    shm->own_mapping = true;
    backing.keep();
    *m = shm;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_shm_attach(kiv_shm_t **m, const char *filename, kiv_pool_t *pool) {
    return kiv_shm_attach_ex(m, filename, pool, 0);
}

KIV_DECLARE(kiv_status_t)
kiv_shm_attach_ex(kiv_shm_t **m, const char *filename, kiv_pool_t *pool, kiv_int32_t flags) {
    if (filename == nullptr) {
        return KIV_EINVAL;
    }
    int order[2];
    int count = 1;
    if ((flags & KIV_SHM_NS_LOCAL) && !(flags & KIV_SHM_NS_GLOBAL)) {
        order[0] = 0;
    } else if ((flags & KIV_SHM_NS_GLOBAL) && !(flags & KIV_SHM_NS_LOCAL)) {
        order[0] = 1;
    } else {
        order[0] = can_create_global_maps();
        order[1] = !order[0];
        count = 2;
    }
    kiv_status_t rv = KIV_SUCCESS;
    for (int i = 0; i < count; ++i) {
        rv = shm_attach_internal(m, filename, pool, order[i]);
        if (!KIV_STATUS_IS_ENOENT(rv)) {
            break;
        }
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_shm_destroy(kiv_shm_t *m) {
    return kiv_pool_cleanup_run(m->pool, m, shm_cleanup);
}

KIV_DECLARE(kiv_status_t) kiv_shm_detach(kiv_shm_t *m) {
    // One operation: the record knows whether it is the creator's.
    return kiv_shm_destroy(m);
}

KIV_DECLARE(kiv_status_t) kiv_shm_remove(const char *filename, kiv_pool_t *pool) {
    return kiv_file_remove(filename, pool);
}

KIV_DECLARE(void *) kiv_shm_baseaddr_get(const kiv_shm_t *m) {
    return m->usrmem;
}

KIV_DECLARE(kiv_size_t) kiv_shm_size_get(const kiv_shm_t *m) {
    return m->length;
}

KIV_DECLARE(kiv_pool_t *) kiv_shm_pool_get(const kiv_shm_t *m) {
    return m->pool;
}

KIV_DECLARE(kiv_status_t) kiv_os_shm_get(kiv_os_shm_t *osshm, kiv_shm_t *shm) {
    *osshm = shm->mapping;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_shm_put(kiv_shm_t **m, kiv_os_shm_t *osshm, kiv_pool_t *pool) {
    // Not the shared wrapping template: this record maps a view of its own,
    // which its cleanup must unmap, so it is always a new record with a
    // cleanup; the handle stays the caller's all the same.
    if (pool == nullptr) {
        return KIV_ENOPOOL;
    }
    kiv::UniqueView view(MapViewOfFile(*osshm, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        return kiv::os_failure();
    }
    return attached_record(m, std::move(view), *osshm, false, pool);
}

}  // extern "C"
