// Random bytes and UUIDs from the system's generators.
#include "internal/win.h"
// After the Windows umbrella header, which they need.
#include <rpc.h>
#include <wincrypt.h>

#include <atomic>
#include <cstring>

#include "internal/error.h"
#include "internal/lateload.h"
#include "kiv_random.h"
#include "kiv_win32.h"

namespace {

// One verify-only provider context for the whole process, acquired on
// first use and kept: acquiring loads and starts a provider, which costs far
// more than the bytes of a typical request. A provider context may be used
// by several threads at once. It is never released, like the system
// libraries the late loader keeps.
std::atomic<HCRYPTPROV> provider{0};

kiv_status_t get_provider(HCRYPTPROV *out) noexcept {
    HCRYPTPROV have = provider.load(std::memory_order_acquire);
    if (have != 0) {
        *out = have;
        return KIV_SUCCESS;
    }
    DWORD flags = CRYPT_VERIFYCONTEXT;
    if (kiv_os_level >= KIV_WIN_2000) {
        flags |= CRYPT_SILENT;
    }
    HCRYPTPROV made = 0;
    if (!CryptAcquireContextA(&made, nullptr, nullptr, PROV_RSA_FULL, flags)) {
        return kiv::os_failure();
    }
    // A thread that lost the race to store its context releases it and
    // uses the winner's.
    if (!provider.compare_exchange_strong(have, made, std::memory_order_acq_rel)) {
        CryptReleaseContext(made, 0);
        made = have;
    }
    *out = made;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t) kiv_generate_random_bytes(unsigned char *buf, kiv_size_t length) {
    if (length == 0) {
        return KIV_SUCCESS;
    }
    HCRYPTPROV prov = 0;
    if (const kiv_status_t rv = get_provider(&prov); rv != KIV_SUCCESS) {
        return rv;
    }
    // A failure without a last error is still a failure: the buffer was
    // not filled, and a caller must not take it for a key.
    if (!CryptGenRandom(prov, length, buf)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

extern "C" KIV_DECLARE(kiv_status_t) kiv_os_uuid_get(unsigned char *uuid_data) {
    UUID uuid;
    // RPC status codes are positive: only these two answers leave a UUID
    // behind. The second says that it is unique on this computer only (no
    // network card to take an address from), which is still a valid UUID.
    const RPC_STATUS rv = kiv::kiv_winapi_UuidCreate(&uuid);
    if (rv != RPC_S_OK && rv != RPC_S_UUID_LOCAL_ONLY) {
        return KIV_EGENERAL;
    }
    static_assert(sizeof(uuid) == 16);
    std::memcpy(uuid_data, &uuid, sizeof(uuid));
    return KIV_SUCCESS;
}
