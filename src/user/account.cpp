// Account lookups shared by users and groups, and the UTF-8/UTF-16
// conversions at their edges.
#include <cstring>
#include <cwchar>

#include "internal/error.h"
#include "internal/unicode_path.h"
#include "kiv_utf8.h"
#include "user/user_internal.h"

namespace {

// The buffers a first lookup offers, in units; longer names are retried
// with the sizes the system asks for.
constexpr DWORD kNameUnits = 260;
constexpr DWORD kDomainUnits = 256;

}  // namespace

namespace kiv {

char *user_utf8(const wchar_t *text, kiv_size_t units, kiv_pool_t *pool) noexcept {
    // A UTF-16 unit never yields more than three UTF-8 bytes (a pair, four).
    const kiv_size_t room = 3 * units;
    auto *out = static_cast<char *>(kiv_palloc(pool, room + 1));
    if (out == nullptr) {
        return nullptr;
    }
    kiv_size_t in_left = units;
    kiv_size_t out_left = room;
    if (kiv_conv_ucs2_to_utf8(reinterpret_cast<const kiv_uint16_t *>(text), &in_left, out, &out_left) !=
            KIV_SUCCESS ||
        in_left != 0) {
        return nullptr;
    }
    out[room - out_left] = '\0';
    return out;
}

kiv_status_t account_sid_get(PSID *sid, const char *name, kiv_pool_t *pool) noexcept {
    wchar_t *system = nullptr;
    const char *account = name;
    const char *sep = std::strchr(name, '/');
    if (sep == nullptr) {
        sep = std::strchr(name, '\\');
    }
    if (sep != nullptr) {
        if (utf8_to_wide(&system, name, static_cast<kiv_size_t>(sep - name), pool) != KIV_SUCCESS) {
            return KIV_EINVAL;
        }
        account = sep + 1;
    }
    // The system looks an empty name up to the domain itself (S-1-5-32 for
    // "" on the local machine), which is no account and which the name
    // lookup then refuses: an empty name names nothing.
    if (*account == '\0') {
        return KIV_EINVAL;
    }
    wchar_t *waccount = nullptr;
    if (utf8_to_wide(&waccount, account, std::strlen(account), pool) != KIV_SUCCESS) {
        return KIV_EINVAL;
    }

    // The first call only learns the size of the SID (and of the domain).
    wchar_t domain[kDomainUnits];
    DWORD sid_size = 0;
    DWORD domain_units = kDomainUnits;
    SID_NAME_USE use;
    if (!LookupAccountNameW(system, waccount, nullptr, &sid_size, domain, &domain_units, &use) &&
        sid_size == 0) {
        return os_failure();
    }
    if (sid_size == 0) {
        // Success without a SID to copy: nothing sensible to hand out.
        return KIV_EGENERAL;
    }
    wchar_t *wdomain = domain;
    if (domain_units > kDomainUnits) {
        wdomain = static_cast<wchar_t *>(kiv_palloc(pool, domain_units * sizeof(wchar_t)));
    } else {
        domain_units = kDomainUnits;
    }
    PSID out = kiv_palloc(pool, sid_size);
    if (out == nullptr || wdomain == nullptr) {
        return KIV_ENOMEM;
    }
    if (!LookupAccountNameW(system, waccount, out, &sid_size, wdomain, &domain_units, &use)) {
        return os_failure();
    }
    *sid = out;
    return KIV_SUCCESS;
}

kiv_status_t account_name_get(char **name, PSID sid, bool group, kiv_pool_t *pool) noexcept {
    if (sid == nullptr) {
        return KIV_EINVAL;
    }
    wchar_t name_buf[kNameUnits];
    wchar_t domain_buf[kNameUnits];
    wchar_t *wname = name_buf;
    wchar_t *wdomain = domain_buf;
    DWORD name_units = kNameUnits;
    DWORD domain_units = kNameUnits;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, wname, &name_units, wdomain, &domain_units, &use)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return os_failure();
        }
        // The sizes now say what the names need, terminators included.
        wname = static_cast<wchar_t *>(kiv_palloc(pool, name_units * sizeof(wchar_t)));
        wdomain = static_cast<wchar_t *>(kiv_palloc(pool, domain_units * sizeof(wchar_t)));
        if (wname == nullptr || wdomain == nullptr) {
            return KIV_ENOMEM;
        }
        if (!LookupAccountSidW(nullptr, sid, wname, &name_units, wdomain, &domain_units, &use)) {
            return os_failure();
        }
    }
    const bool accepted =
        use == SidTypeAlias || use == SidTypeWellKnownGroup || use == (group ? SidTypeGroup : SidTypeUser);
    if (!accepted) {
        return KIV_EINVAL;
    }
    char *text = user_utf8(wname, std::wcslen(wname), pool);
    if (text == nullptr) {
        return KIV_EINVAL;
    }
    *name = text;
    return KIV_SUCCESS;
}

kiv_status_t sid_compare(PSID left, PSID right) noexcept {
    if (left == nullptr || right == nullptr || !IsValidSid(left) || !IsValidSid(right)) {
        return KIV_EINVAL;
    }
    return EqualSid(left, right) ? KIV_SUCCESS : KIV_EMISMATCH;
}

}  // namespace kiv
