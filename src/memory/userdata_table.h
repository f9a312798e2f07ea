// The one operation of the hash tables that pool user data needs beyond
// the public interface. The pools declare it here and the tables define it
// (tables/hash_pure.cpp), so the pools' includes never reach up into the
// tables.
#pragma once

#include "kiv_hash.h"

namespace kiv {

// kiv_hash_set that reports whether it could do its work: false when a new
// entry was needed and the pool could not supply it (the table is then
// unchanged). A failed growth is not a failure: the table stays correct with
// longer chains.
bool hash_set_checked(kiv_hash_t *ht, const void *key, kiv_ssize_t klen, const void *val) noexcept;

}  // namespace kiv
