// Memory-mapped files: a file-mapping object over the whole file and one view
// of the requested range, shared by a ring of records in different pools.
#include <cstddef>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/layout.h"
#include "kiv_mmap.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"
#include "sharing/mapping_math.h"
#include "sharing/mapping_system.h"

// Callers read data and size directly, so the record keeps its layout.
KIV_LAYOUT32(offsetof(kiv_mmap_t, view_start) == 16);
KIV_LAYOUT32(offsetof(kiv_mmap_t, view_size) == 24);
KIV_LAYOUT32(offsetof(kiv_mmap_t, view_offset) == 32);
KIV_LAYOUT32(offsetof(kiv_mmap_t, data) == 40);
KIV_LAYOUT32(offsetof(kiv_mmap_t, size) == 44);
KIV_LAYOUT32(sizeof(kiv_mmap_t) == 56);

namespace {

kiv_status_t mmap_cleanup(void *themmap) {
    auto *mm = static_cast<kiv_mmap_t *>(themmap);
    if (mm->ring_next == nullptr) {
        // Deleted before: nothing of this record is left to release.
        return KIV_SUCCESS;
    }
    const bool shared = mm->ring_next != mm;
    mm->ring_next->ring_prev = mm->ring_prev;
    mm->ring_prev->ring_next = mm->ring_next;
    mm->ring_next = nullptr;
    mm->ring_prev = nullptr;
    if (shared) {
        // The other records keep the view and the mapping.
        return KIV_SUCCESS;
    }
    kiv_status_t rv = KIV_SUCCESS;
    if (!UnmapViewOfFile(mm->view)) {
        rv = kiv::os_failure();
    }
    if (!CloseHandle(mm->mapping) && rv == KIV_SUCCESS) {
        rv = kiv::os_failure();
    }
    mm->view = nullptr;
    mm->mapping = nullptr;
    return rv;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_mmap_create(kiv_mmap_t **newmmap, kiv_file_t *file, kiv_off_t offset, kiv_size_t size, kiv_int32_t flags,
                kiv_pool_t *pool) {
    *newmmap = nullptr;
    DWORD protection;
    DWORD access;
    if (flags & KIV_MMAP_COPY) {
        protection = PAGE_WRITECOPY;
        access = FILE_MAP_COPY;
    } else if (flags & KIV_MMAP_WRITE) {
        protection = PAGE_READWRITE;
        access = FILE_MAP_READ | FILE_MAP_WRITE;
    } else if (flags & KIV_MMAP_READ) {
        protection = PAGE_READONLY;
        access = FILE_MAP_READ;
    } else {
        return KIV_EINVAL;
    }
    kiv::ViewLayout layout;
    const kiv_status_t rv = kiv::mmap_view_layout(offset, size, kiv::allocation_granularity(), &layout);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (file == nullptr || file->handle == nullptr || file->handle == INVALID_HANDLE_VALUE ||
        file->buffered) {
        return KIV_EBADF;
    }

    // Maximum size 0: the mapping covers the file as it is now.
    kiv::UniqueHandle mapping(CreateFileMappingA(file->handle, nullptr, protection, 0, 0, nullptr));
    if (!mapping) {
        return kiv::os_failure();
    }
    const auto start = static_cast<kiv_uint64_t>(layout.view_start);
    kiv::UniqueView view(MapViewOfFile(mapping.get(), access, static_cast<DWORD>(start >> 32),
                                       static_cast<DWORD>(start), layout.view_size));
    if (!view) {
        return kiv::os_failure();
    }

    auto *mm = static_cast<kiv_mmap_t *>(kiv_pcalloc(pool, sizeof(kiv_mmap_t)));
    if (mm == nullptr) {
        return KIV_ENOMEM;
    }
    // Without its cleanup the pool would never unmap the view.
    if (kiv::cleanup_register(pool, mm, mmap_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    mm->pool = pool;
    mm->mapping = mapping.release();
    mm->view = view.release();
    mm->view_start = layout.view_start;
    mm->view_size = layout.view_size;
    mm->view_offset = layout.view_offset;
    mm->data = static_cast<char *>(mm->view) + layout.view_offset;
    mm->size = size;
    mm->ring_next = mm;
    mm->ring_prev = mm;
    *newmmap = mm;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_mmap_dup(kiv_mmap_t **new_mmap, kiv_mmap_t *old_mmap, kiv_pool_t *pool) {
    *new_mmap = nullptr;
    if (old_mmap->ring_next == nullptr) {
        // A deleted record has no view left to share.
        return KIV_EINVAL;
    }
    auto *mm = static_cast<kiv_mmap_t *>(kiv_pmemdup(pool, old_mmap, sizeof(kiv_mmap_t)));
    if (mm == nullptr) {
        return KIV_ENOMEM;
    }
    // Without its cleanup the copy would stay in the ring after its pool is
    // gone, and the view would never be unmapped. Registered before the copy
    // joins the ring, so a failure leaves the ring as it was.
    if (kiv::cleanup_register(pool, mm, mmap_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    mm->pool = pool;
    mm->ring_prev = old_mmap;
    mm->ring_next = old_mmap->ring_next;
    old_mmap->ring_next->ring_prev = mm;
    old_mmap->ring_next = mm;
    *new_mmap = mm;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_mmap_delete(kiv_mmap_t *mm) {
    return kiv_pool_cleanup_run(mm->pool, mm, mmap_cleanup);
}

KIV_DECLARE(kiv_status_t) kiv_mmap_offset(void **addr, kiv_mmap_t *mm, kiv_off_t offset) {
    if (offset < 0 || static_cast<kiv_uint64_t>(offset) > mm->size) {
        return KIV_EINVAL;
    }
    *addr = static_cast<char *>(mm->data) + offset;
    return KIV_SUCCESS;
}

}  // extern "C"
