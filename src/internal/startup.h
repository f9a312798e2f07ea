// What start-up provides to the rest of the library: the Windows level, the
// thread-local slot of the threads, the lock of process creation, and the
// conversion of wide string arrays for the command line.
#pragma once

#include <cstddef>

#include "internal/win.h"
#include "kiv_errno.h"

namespace kiv {

// Detects the Windows level on first use (later calls return the cached
// value, also published as kiv_os_level) and stores it in *level.
// KIV_EGENERAL when the system's version cannot be read.
kiv_status_t kiv_get_oslevel(unsigned int *level) noexcept;

// The thread-local slot allocated by the first kiv_initialize and freed by
// the last kiv_terminate; the threads keep their per-thread record in it.
extern DWORD tls_kiv_thread;

// Serialises the making of inheritable standard handles around the creation
// of a child process, so that no other child inherits them. Initialised by
// the first kiv_initialize, deleted with the global pool.
extern CRITICAL_SECTION proc_lock;

// Converts count wide strings (count < 0: up to the first null pointer) to
// one malloc'd, null-terminated array of UTF-8 strings stored in *result,
// all text in one block, and returns the count. Units that are not valid
// UTF-16 (an unpaired surrogate) become U+FFFD. Returns -1, *result
// untouched, when memory cannot be had.
int kiv_wastrtoastr(const char *const **result, const wchar_t *const *wide, int count) noexcept;

// The C run-time's malloc and realloc, for the converted arrays.
void *kiv_malloc_dbg(std::size_t size) noexcept;
void *kiv_realloc_dbg(void *block, std::size_t size) noexcept;

}  // namespace kiv
