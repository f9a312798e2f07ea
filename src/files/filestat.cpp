// File information: kiv_stat and kiv_file_info_get, permission bits from
// access-control lists, storage sizes.
#include "files/file_internal.h"
// After the Windows umbrella header, which it needs.
#include <aclapi.h>

#include <cstring>
#include <cwchar>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/lateload.h"
#include "internal/unicode_path.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"
#include "time/filetime.h"

namespace {

// What the by-handle record and the by-name record have in common.
struct AttributeData {
    DWORD attributes;
    FILETIME creation;
    FILETIME access;
    FILETIME write;
    // The two halves of a 64-bit size, put together by join().
    DWORD size_high;
    DWORD size_low;
};

AttributeData from_handle_info(const BY_HANDLE_FILE_INFORMATION &i) noexcept {
    return {i.dwFileAttributes, i.ftCreationTime, i.ftLastAccessTime,
            i.ftLastWriteTime,  i.nFileSizeHigh,  i.nFileSizeLow};
}

AttributeData from_attribute_data(const WIN32_FILE_ATTRIBUTE_DATA &i) noexcept {
    return {i.dwFileAttributes, i.ftCreationTime, i.ftLastAccessTime,
            i.ftLastWriteTime,  i.nFileSizeHigh,  i.nFileSizeLow};
}

// The record's file name is not carried over; a caller that wants it must take it from the record
// itself.
AttributeData from_find_data(const WIN32_FIND_DATAW &i) noexcept {
    return {i.dwFileAttributes, i.ftCreationTime, i.ftLastAccessTime,
            i.ftLastWriteTime,  i.nFileSizeHigh,  i.nFileSizeLow};
}

// What a handle tells: the attribute data, the link count and, from the
// full query only, the identity.
struct HandleInfo {
    AttributeData data;
    DWORD nlink;
    bool identity;
    kiv_ino_t inode;
    kiv_dev_t device;
};

FILETIME filetime_from(const LARGE_INTEGER &t) noexcept {
    return {t.LowPart, static_cast<DWORD>(t.HighPart)};
}

// The full query: attributes, times, size, link count, file index and the
// volume's serial number.
bool full_info_by_handle(HANDLE h, HandleInfo *out) noexcept {
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h, &i)) {
        return false;
    }
    out->data = from_handle_info(i);
    out->nlink = i.nNumberOfLinks;
    out->identity = true;
    out->inode = (static_cast<kiv_ino_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
    out->device = i.dwVolumeSerialNumber;
    return true;
}

// Everything but the identity, without touching the volume: the basic and
// the standard information. False when the system lacks the call or
// refuses either class for this handle; the full query then answers as
// before.
bool basic_info_by_handle(HANDLE h, HandleInfo *out) noexcept {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!kiv::kiv_winapi_GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !kiv::kiv_winapi_GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    const auto size = static_cast<kiv_uint64_t>(standard.EndOfFile.QuadPart);
    out->data = {basic.FileAttributes,
                 filetime_from(basic.CreationTime),
                 filetime_from(basic.LastAccessTime),
                 filetime_from(basic.LastWriteTime),
                 static_cast<DWORD>(size >> 32),
                 static_cast<DWORD>(size)};
    out->nlink = standard.NumberOfLinks;
    out->identity = false;
    out->inode = 0;
    out->device = 0;
    return true;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
kiv_off_t join(DWORD high, DWORD low) noexcept {
    return static_cast<kiv_off_t>((static_cast<kiv_uint64_t>(high) << 32) | low);
}

// Fills the facts both records give. Returns 1 when the entry may be a
// device (a "regular file" that was never written and is empty), else 0.
int fillin_fileinfo(kiv_finfo_t *finfo, const AttributeData &data, bool byhandle,
                    kiv_int32_t wanted) noexcept {
    // This also clears valid, pool, fname, name and the owner fields, so callers must set theirs
    // after this call, and must not make it on a record whose facts they want to keep.
    std::memset(finfo, 0, sizeof(*finfo));
    finfo->atime = kiv::FileTimeToKivTime(data.access);
    finfo->ctime = kiv::FileTimeToKivTime(data.creation);
    finfo->mtime = kiv::FileTimeToKivTime(data.write);
    finfo->size = join(data.size_high, data.size_low);

    int maybe_device = 0;
    // The order decides for entries with several attributes: a directory that is also a reparse
    // point is KIV_LNK when the caller asked about the link itself, and KIV_DIR otherwise.
    if ((data.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (wanted & KIV_FINFO_LINK)) {
        finfo->filetype = KIV_LNK;
    } else if (data.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        finfo->filetype = KIV_DIR;
    } else if (data.attributes & FILE_ATTRIBUTE_DEVICE) {
        finfo->filetype = KIV_CHR;
    } else {
        finfo->filetype = KIV_REG;
        if (data.write.dwLowDateTime == 0 && data.write.dwHighDateTime == 0 && finfo->size == 0) {
            maybe_device = 1;
        }
    }
    // The flag stays in protection beside the permission bits added later, and
    // guess_protection_bits() depends on it.
    if (data.attributes & FILE_ATTRIBUTE_READONLY) {
        finfo->protection = KIV_FREADONLY;
    }
    finfo->valid = KIV_FINFO_MIN;
    // Records found by name describe the entry itself, so they answer a link query. A handle may
    // have been opened through the link to its target, so there the bit is set only if the caller
    // asked for it.
    if (!byhandle || (wanted & KIV_FINFO_LINK)) {
        finfo->valid |= KIV_FINFO_LINK;
    }
    return maybe_device;
}

// Has the form of a pool cleanup, for the security descriptor that more_finfo() registers. The
// security calls allocate it so that LocalFree must release it.
kiv_status_t free_localheap(void *data) {
    LocalFree(data);
    return KIV_SUCCESS;
}

// The well-known "everyone" identifier, made once for the process (also
// when several threads ask first at the same time) and freed by the run
// time's exit handlers.
class WorldSid {
public:
    WorldSid() noexcept {
        SID_IDENTIFIER_AUTHORITY authority = SECURITY_WORLD_SID_AUTHORITY;
        // A failure leaves null for the rest of the process, since the object is built only once;
        // resolve_prot() then leaves the world bits out.
        if (!AllocateAndInitializeSid(&authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_)) {
            sid_ = nullptr;
        }
    }
    ~WorldSid() {
        if (sid_ != nullptr) {
            FreeSid(sid_);
        }
    }
    // A copy would free the same identifier twice.
    WorldSid(const WorldSid &) = delete;
    WorldSid &operator=(const WorldSid &) = delete;
    PSID get() const noexcept { return sid_; }

private:
    PSID sid_ = nullptr;
};

PSID world_sid() noexcept {
    static const WorldSid world;
    return world.get();
}

// The bits come out in the world position; resolve_prot() shifts them left by 4 for the group and
// by 8 for the user.
kiv_fileperms_t convert_prot(ACCESS_MASK rights) noexcept {
    kiv_fileperms_t bits = 0;
    if (rights & FILE_READ_DATA) {
        bits |= KIV_FPROT_WREAD;
    }
    if (rights & FILE_WRITE_DATA) {
        bits |= KIV_FPROT_WWRITE;
    }
    if (rights & FILE_EXECUTE) {
        bits |= KIV_FPROT_WEXECUTE;
    }
    return bits;
}

// With TRUSTEE_IS_SID the name field carries the SID pointer, hence the cast. The value in rights
// may be used only when this returns true.
bool effective_rights(PACL dacl, PSID sid, TRUSTEE_TYPE type, ACCESS_MASK *rights) noexcept {
    TRUSTEE_W trustee{};
    trustee.pMultipleTrustee = nullptr;
    trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    trustee.TrusteeForm = TRUSTEE_IS_SID;
    trustee.TrusteeType = type;
    trustee.ptstrName = static_cast<LPWSTR>(sid);
    return GetEffectiveRightsFromAclW(dacl, &trustee, rights) == ERROR_SUCCESS;
}

// The owner and group must already be in finfo and marked valid, or their classes are skipped.
// Each class stands alone: a failed lookup leaves just its own valid bit clear, which
// missing_or_success() later reports.
void resolve_prot(kiv_finfo_t *finfo, kiv_int32_t wanted, PACL dacl) noexcept {
    ACCESS_MASK rights;
    if ((wanted & KIV_FINFO_UPROT) && (finfo->valid & KIV_FINFO_USER) &&
        effective_rights(dacl, finfo->user, TRUSTEE_IS_USER, &rights)) {
        finfo->protection |= convert_prot(rights) << 8;
        finfo->valid |= KIV_FINFO_UPROT;
    }
    if ((wanted & KIV_FINFO_GPROT) && (finfo->valid & KIV_FINFO_GROUP) &&
        effective_rights(dacl, finfo->group, TRUSTEE_IS_GROUP, &rights)) {
        finfo->protection |= convert_prot(rights) << 4;
        finfo->valid |= KIV_FINFO_GPROT;
    }
    if (wanted & KIV_FINFO_WPROT) {
        PSID world = world_sid();
        if (world != nullptr && effective_rights(dacl, world, TRUSTEE_IS_WELL_KNOWN_GROUP, &rights)) {
            finfo->protection |= convert_prot(rights);
            finfo->valid |= KIV_FINFO_WPROT;
        }
    }
}

// One missing fact is enough: with owner and storage size wanted and only the owner valid, the
// result is KIV_INCOMPLETE.
kiv_status_t missing_or_success(const kiv_finfo_t *finfo, kiv_int32_t wanted) noexcept {
    return (wanted & ~finfo->valid) ? KIV_INCOMPLETE : KIV_SUCCESS;
}

// Without access lists every class gets what the read-only attribute
// leaves: read and execute, and write unless the file is read-only.
kiv_status_t guess_protection_bits(kiv_finfo_t *finfo, kiv_int32_t wanted) noexcept {
    const kiv_fileperms_t bits = (finfo->protection & KIV_FREADONLY)
                                     ? (KIV_FPROT_WREAD | KIV_FPROT_WEXECUTE)
                                     : (KIV_FPROT_WREAD | KIV_FPROT_WWRITE | KIV_FPROT_WEXECUTE);
    finfo->protection |= bits | (bits << 4) | (bits << 8);
    // Guessed bits are marked valid like those read from an access list, so a caller cannot tell
    // the two apart.
    finfo->valid |= KIV_FINFO_UPROT | KIV_FINFO_GPROT | KIV_FINFO_WPROT;
    return missing_or_success(finfo, wanted);
}

// Tells what the untyped ufile pointer of more_finfo() and compressed_size() really is: a HANDLE,
// a wchar_t string or a char string. The compiler cannot catch a mismatch, so both must be passed
// together correctly.
enum class What { handle, wide_path, narrow_path };

DWORD security_info_wanted(kiv_int32_t wanted) noexcept {
    DWORD sinf = 0;
    // Working out the owner's permissions takes the owner's SID, so it is fetched even when only
    // the permissions are wanted. The same holds for the group below.
    if (wanted & (KIV_FINFO_USER | KIV_FINFO_UPROT)) {
        sinf |= OWNER_SECURITY_INFORMATION;
    }
    if (wanted & (KIV_FINFO_GROUP | KIV_FINFO_GPROT)) {
        sinf |= GROUP_SECURITY_INFORMATION;
    }
    if (wanted & KIV_FINFO_PROT) {
        sinf |= DACL_SECURITY_INFORMATION;
    }
    return sinf;
}

DWORD named_security_info(wchar_t *path, DWORD sinf, PSID *user, PSID *group, PACL *dacl,
                          PSECURITY_DESCRIPTOR *desc) noexcept {
    // The security calls take no long-name prefix: a drive name loses it,
    // and "\\?\UNC\server\share" is read as "\\server\share" by
    // overwriting the 'C' for the call.
    if (std::wcsncmp(path, L"\\\\?\\", 4) != 0) {
        return GetNamedSecurityInfoW(path, SE_FILE_OBJECT, sinf, user, group, dacl, nullptr, desc);
    }
    if (std::wcsncmp(path + 4, L"UNC\\", 4) == 0) {
        // In "\\?\UNC\server" the 'C' is at index 6 and a backslash follows at 7, so replacing the
        // 'C' makes the text from there read "\\server". The buffer must therefore be writable.
        wchar_t *name = path + 6;
        *name = L'\\';
        // The result is held back so that the 'C' can be restored first; more_finfo() may use the
        // same path again for the storage size.
        const DWORD rv = GetNamedSecurityInfoW(name, SE_FILE_OBJECT, sinf, user, group, dacl, nullptr, desc);
        *name = L'C';
        return rv;
    }
    return GetNamedSecurityInfoW(path + 4, SE_FILE_OBJECT, sinf, user, group, dacl, nullptr, desc);
}

// On failure the size and its valid bit are left alone, and the caller sees the gap through
// missing_or_success().
void compressed_size(kiv_finfo_t *finfo, const void *ufile, What what) noexcept {
    if (what == What::handle) {
        IO_STATUS_BLOCK status{};
        // FileStandardInformation: the allocation size comes first.
        LONGLONG info[4] = {};
        const NTSTATUS rv = kiv::kiv_winapi_ZwQueryInformationFile(
            const_cast<HANDLE>(ufile), &status, info, sizeof(info), static_cast<FILE_INFORMATION_CLASS>(5));
        if (rv == 0 && status.Status == 0) {
            finfo->csize = info[0];
            finfo->valid |= KIV_FINFO_CSIZE;
        }
        return;
    }
    DWORD high = 0;
    // INVALID_FILE_SIZE is also a possible low half, for instance of a file of 4294967295 bytes.
    // Only the last error tells the two apart, so it must be cleared before the call.
    SetLastError(NO_ERROR);
    const DWORD low = what == What::wide_path
                          ? kiv::kiv_winapi_GetCompressedFileSizeW(static_cast<const wchar_t *>(ufile), &high)
                          : kiv::kiv_winapi_GetCompressedFileSizeA(static_cast<const char *>(ufile), &high);
    if (low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR) {
        finfo->csize = join(high, low);
        finfo->valid |= KIV_FINFO_CSIZE;
    }
}

kiv_status_t more_finfo(kiv_finfo_t *finfo, const void *ufile, kiv_int32_t wanted, What what) noexcept {
    if (kiv_os_level < KIV_WIN_NT) {
        return guess_protection_bits(finfo, wanted);
    }
    if (wanted & (KIV_FINFO_PROT | KIV_FINFO_OWNER)) {
        const DWORD sinf = security_info_wanted(wanted);
        PSID user = nullptr;
        PSID group = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR desc = nullptr;
        DWORD rv;
        switch (what) {
            case What::handle:
                rv = GetSecurityInfo(const_cast<HANDLE>(ufile), SE_FILE_OBJECT, sinf, &user, &group, &dacl,
                                     nullptr, &desc);
                break;
            case What::wide_path:
                rv = named_security_info(static_cast<wchar_t *>(const_cast<void *>(ufile)), sinf, &user,
                                         &group, &dacl, &desc);
                break;
            default:
                rv = GetNamedSecurityInfoA(static_cast<char *>(const_cast<void *>(ufile)), SE_FILE_OBJECT,
                                           sinf, &user, &group, &dacl, nullptr, &desc);
                break;
        }
        if (rv == ERROR_SUCCESS) {
            // The owner, group and access list point into the descriptor:
            // without a cleanup to free it with the pool, none of them is
            // handed out.
            if (kiv::cleanup_register(finfo->pool, desc, free_localheap, kiv_pool_cleanup_null) !=
                KIV_SUCCESS) {
                LocalFree(desc);
                return KIV_ENOMEM;
            }
        } else {
            user = group = nullptr;
            dacl = nullptr;
        }
        if (user != nullptr) {
            finfo->user = user;
            finfo->valid |= KIV_FINFO_USER;
        }
        if (group != nullptr) {
            finfo->group = group;
            finfo->valid |= KIV_FINFO_GROUP;
        }
        if (dacl != nullptr) {
            resolve_prot(finfo, wanted, dacl);
        } else if (wanted & KIV_FINFO_PROT) {
            guess_protection_bits(finfo, wanted);
        }
    }
    if (kiv_os_level >= KIV_WIN_2000 && (wanted & KIV_FINFO_CSIZE) && finfo->filetype == KIV_REG) {
        compressed_size(finfo, ufile, what);
    }
    return missing_or_success(finfo, wanted);
}

// Opens the file itself to learn what only a handle tells (file index,
// link count, the target of a link).
kiv_status_t resolve_ident(kiv_finfo_t *finfo, const char *fname, kiv_int32_t wanted,
                           kiv_pool_t *pool) noexcept {
    constexpr kiv_int32_t kSecurity = KIV_FINFO_PROT | KIV_FINFO_OWNER;
    // With KIV_OPENLINK the link itself is opened; without it, the facts are those of its target.
    const kiv_int32_t base = KIV_OPENINFO | ((wanted & KIV_FINFO_LINK) ? KIV_OPENLINK : 0);
    kiv_file_t *thefile = nullptr;
    // Reading the owner or access list needs an extra right, which can be refused for a file that
    // opens otherwise, so it is asked for only when wanted.
    kiv_status_t rv = kiv_file_open(&thefile, fname, base | ((wanted & kSecurity) ? KIV_READCONTROL : 0),
                                    KIV_FPROT_OS_DEFAULT, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_file_info_get(finfo, wanted, thefile);
        // The file is closed next, so finfo must not keep a handle to it.
        finfo->filehand = nullptr;
        kiv_file_close(thefile);
    } else if (KIV_STATUS_IS_EACCES(rv) && (wanted & kSecurity)) {
        // The second try gives up the security facts to save the rest. A caller who wants the file
        // index and the owner, but may not read the owner, gets the index and KIV_INCOMPLETE.
        rv = kiv_file_open(&thefile, fname, base, KIV_FPROT_OS_DEFAULT, pool);
        if (rv == KIV_SUCCESS) {
            rv = kiv_file_info_get(finfo, wanted & ~kSecurity, thefile);
            finfo->filehand = nullptr;
            kiv_file_close(thefile);
            // The owner and permission bits are still missing: the caller
            // must not read this as the complete answer.
            if (rv == KIV_SUCCESS && (wanted & kSecurity & ~finfo->valid)) {
                rv = KIV_INCOMPLETE;
            }
        }
    }
    if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) {
        return rv;
    }
    if (wanted & KIV_FINFO_LINK) {
        finfo->valid |= KIV_FINFO_LINK;
    }
    return rv;
}

// Device names such as "NUL" or "\\.\COM1" look like empty files that were
// never written; the full path tells them apart.
void check_device(kiv_finfo_t *finfo, const wchar_t *wfname) noexcept {
    if (kiv_os_level < KIV_WIN_NT) {
        // Without a way to tell a device from an empty file, the type is withdrawn instead of
        // reported as regular.
        finfo->valid &= ~KIV_FINFO_TYPE;
        return;
    }
    wchar_t full[MAX_PATH];
    wchar_t *filepart = nullptr;
    const DWORD n = GetFullPathNameW(wfname, MAX_PATH, full, &filepart);
    // A result of MAX_PATH or more is the size needed, and full then holds no usable path.
    if (n == 0 || n >= MAX_PATH) {
        finfo->valid &= ~KIV_FINFO_TYPE;
        return;
    }
    // "NUL" expands to "\\.\NUL", while an ordinary empty file expands to a drive or server path
    // and stays regular.
    if (std::wcsncmp(full, L"\\\\.\\", 4) != 0) {
        return;
    }
    // Only a name directly after the four-character prefix is a device: in "\\.\COM1" the last
    // part starts at index 4, but in "\\.\C:\x" it starts at 7, so that one stays a file.
    if (filepart != nullptr ? filepart == full + 4 : std::wcspbrk(full + 4, L"\\/") == nullptr) {
        finfo->filetype = KIV_CHR;
    }
}

}  // namespace

namespace kiv {

// The possible-device hint is dropped, so such an entry stays a regular file. The pool is left
// cleared and must be set before finfo_more_by_wide_name() is asked for security facts.
void finfo_from_find_data(kiv_finfo_t *finfo, const WIN32_FIND_DATAW &data, kiv_int32_t wanted) noexcept {
    fillin_fileinfo(finfo, from_find_data(data), false, wanted);
}

// The const is cast away further down, and a name with the "\\?\UNC\" prefix is changed for a
// moment during the call, so wname must lie in writable memory that no other thread is reading.
kiv_status_t finfo_more_by_wide_name(kiv_finfo_t *finfo, const wchar_t *wname, kiv_int32_t wanted) noexcept {
    return more_finfo(finfo, wname, wanted, What::wide_path);
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_info_get(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_file_t *file) {
    // A closed object's INVALID_HANDLE_VALUE is also the process's own
    // pseudo-handle: asked about it, the system would describe the process.
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    if (file->buffered) {
        const kiv_status_t rv = kiv_file_flush(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    // The device and the file index come only with the volume's serial
    // number, which costs far more than everything else here: they are
    // asked for only when wanted.
    HandleInfo info;
    if ((wanted & KIV_FINFO_IDENT) || !basic_info_by_handle(file->handle, &info)) {
        if (!full_info_by_handle(file->handle, &info)) {
            return kiv::os_failure();
        }
    }
    fillin_fileinfo(finfo, info.data, true, wanted);
    if (finfo->filetype == KIV_REG) {
        switch (GetFileType(file->handle)) {
            case FILE_TYPE_CHAR: finfo->filetype = KIV_CHR; break;
            case FILE_TYPE_PIPE: finfo->filetype = KIV_PIPE; break;
            default: break;
        }
    }
    finfo->pool = file->pool;
    finfo->fname = file->fname;
    finfo->nlink = static_cast<kiv_int32_t>(info.nlink);
    finfo->valid |= KIV_FINFO_NLINK;
    if (info.identity) {
        finfo->inode = info.inode;
        finfo->device = info.device;
        finfo->valid |= KIV_FINFO_IDENT;
    }

    // A wanted name alone does not make the answer incomplete.
    const kiv_int32_t missing = wanted & ~finfo->valid & ~KIV_FINFO_NAME;
    if (missing != 0) {
        return more_finfo(finfo, file->handle, missing, What::handle);
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_stat(kiv_finfo_t *finfo, const char *fname, kiv_int32_t wanted, kiv_pool_t *pool) {
    // The length leaves out the terminator, so a name of exactly kPathBytes bytes is already one
    // too long.
    if (std::strlen(fname) >= kiv::kPathBytes) {
        return KIV_ENAMETOOLONG;
    }
    kiv_status_t ident_rv = KIV_SUCCESS;
    // The file is opened for facts only a handle has, or when links are to be followed, since the
    // lookups by name describe the link itself. If the open fails, the error is not returned: the
    // lookup by name below is tried with the full request.
    if ((wanted & (KIV_FINFO_IDENT | KIV_FINFO_NLINK)) || !(wanted & KIV_FINFO_LINK)) {
        ident_rv = resolve_ident(finfo, fname, wanted, pool);
        if (ident_rv == KIV_SUCCESS && !(wanted & KIV_FINFO_NAME)) {
            return ident_rv;
        }
        // A handle does not tell the name as stored, which only the
        // directory lookup below finds: the answer so far lacks it.
        if (ident_rv == KIV_SUCCESS) {
            ident_rv = KIV_INCOMPLETE;
        }
        // From here on KIV_INCOMPLETE also means that finfo already holds facts from the handle,
        // and wanted shrinks to what they lack.
        if (ident_rv == KIV_INCOMPLETE) {
            wanted &= ~finfo->valid;
        }
    }

    wchar_t wfname[kiv::kPathUnits];
    kiv_status_t rv = kiv::utf8_to_unicode_path(wfname, kiv::kPathUnits, fname);
    if (rv != KIV_SUCCESS) {
        return rv;
    }

    AttributeData data;
    const char *found_name = nullptr;
    if (!(wanted & KIV_FINFO_NAME)) {
        WIN32_FILE_ATTRIBUTE_DATA attrs;
        if (!GetFileAttributesExW(wfname, GetFileExInfoStandard, &attrs)) {
            return kiv::os_failure();
        }
        data = from_attribute_data(attrs);
    } else {
        // The name must pass this test first because FindFirstFileW accepts wildcards and would
        // describe the first match instead of a file of that exact name.
        rv = kiv::test_safe_name(fname);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        WIN32_FIND_DATAW found;
        kiv::UniqueFindHandle find(FindFirstFileW(wfname, &found));
        if (!find) {
            return kiv::os_failure();
        }
        find.reset();
        // A stored name is at most MAX_PATH units, three bytes each.
        char name[3 * MAX_PATH + 1];
        if (kiv::unicode_to_utf8_path(name, sizeof(name), found.cFileName) != KIV_SUCCESS) {
            return KIV_ENAMETOOLONG;
        }
        // If this copy fails, the name stays missing and the call ends with KIV_INCOMPLETE, not
        // with an out-of-memory status.
        found_name = kiv_pstrdup(pool, name);
        data = from_find_data(found);
    }

    // Filling the record again would wipe the file index, link count and other facts from the
    // handle, so it happens only when there are none.
    if (ident_rv != KIV_INCOMPLETE) {
        if (fillin_fileinfo(finfo, data, false, wanted)) {
            check_device(finfo, wfname);
        }
        finfo->pool = pool;
    }
    // Stored only now because fillin_fileinfo() above clears the whole record.
    if (found_name != nullptr) {
        finfo->name = found_name;
        finfo->valid |= KIV_FINFO_NAME;
    }
    // What remains, such as owner, permissions or storage size, is asked for by path; facts
    // already valid are not fetched again.
    if (wanted & ~finfo->valid) {
        if (kiv_os_level >= KIV_WIN_NT) {
            return more_finfo(finfo, wfname, wanted & ~finfo->valid, What::wide_path);
        }
        return more_finfo(finfo, fname, wanted & ~finfo->valid, What::narrow_path);
    }
    return KIV_SUCCESS;
}

}  // extern "C"
