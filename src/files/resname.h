// Kernel-object names built from file-like names, for named objects that
// several processes open by the same text.
#pragma once

#include "kiv_pools.h"

namespace kiv {

// The wide kernel-object name for name, in pool: "Global\" (global set) or
// "Local\" before it on systems that have those namespaces, ':' '/' and '\'
// replaced by '_', and only the tail of a name too long for the 256 units a
// name may have, cut on a character boundary. Null when name is not valid
// UTF-8.
wchar_t *res_name_from_filename(const char *name, int global, kiv_pool_t *pool) noexcept;

}  // namespace kiv
