// Users and groups: the current identity against the system's own answers
// (GetUserNameW, ConvertSidToStringSidW, GetUserProfileDirectoryW), lookups
// by name with and without a system, comparisons, the kinds of SID each
// name lookup accepts, and profile paths read from values written to the
// registry just for the test.
#include "kiv_test.h"
// After the library's headers, which bring in Winsock 2 before <windows.h>.
#include <sddl.h>
#include <userenv.h>

#include <string>
#include <vector>

#include "user/sid_text.h"
#include "user/user_internal.h"

namespace {

using kiv_test::PoolTest;

// The first call measures and the second fills a string of exactly that size. The length is passed
// explicitly, so no terminator is counted and the result holds none. An empty input makes both
// calls return 0 and gives an empty string.
std::string narrow(const std::wstring &w) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Works on its own copy, byte by byte. In UTF-8 a backslash byte never occurs inside a longer
// sequence, so non-ASCII names come through whole.
std::string slashed(std::string s) {
    for (char &c : s) {
        c = c == '\\' ? '/' : c;
    }
    return s;
}

// Gives an empty string when the system call fails. The 257 units hold a 256-character name and
// its terminator.
std::wstring system_user_name() {
    wchar_t buf[257];
    DWORD n = 257;
    return GetUserNameW(buf, &n) ? std::wstring(buf) : std::wstring();
}

bool is_ascii(const std::wstring &w) {
    for (wchar_t c : w) {
        if (c > 0x7F) {
            return false;
        }
    }
    return true;
}

// Everyone (S-1-1-0), built by the system.
std::vector<BYTE> everyone() {
    // The buffer has room for the largest SID and is not trimmed afterwards. S-1-1-0 fills just 12
    // bytes of it: 8 of header and 4 for its one sub-authority. Readers take the length from the
    // count inside the SID, not from the vector's size.
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid.data(), &size));
    return sid;
}

class UserTest : public PoolTest {};

TEST_F(UserTest, TheCurrentUserRoundTripsThroughItsName) {
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    ASSERT_KIV_OK(kiv_uid_current(&uid, &gid, pool));
    ASSERT_NE(uid, nullptr);
    ASSERT_NE(gid, nullptr);
    EXPECT_TRUE(IsValidSid(uid));
    EXPECT_TRUE(IsValidSid(gid));

    char *name = nullptr;
    ASSERT_KIV_OK(kiv_uid_name_get(&name, uid, pool));
    EXPECT_EQ(std::string(name), narrow(system_user_name()));

    kiv_uid_t again = nullptr;
    // A non-null marker, so that the null checked below must have been written by the lookup.
    kiv_gid_t no_group = reinterpret_cast<kiv_gid_t>(1);
    ASSERT_KIV_OK(kiv_uid_get(&again, &no_group, name, pool));
    EXPECT_EQ(no_group, nullptr) << "the primary group is not determined by name";
    EXPECT_KIV_OK(kiv_uid_compare(uid, again));
    // Compares the pointers, where the line above compares the SIDs they point to.
    EXPECT_NE(again, uid) << "a copy of its own";
}

TEST_F(UserTest, ANameMayCarryTheSystemToAsk) {
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    ASSERT_KIV_OK(kiv_uid_current(&uid, &gid, pool));
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(host, &n));
    const std::string user = narrow(system_user_name());
    for (const char *sep : {"\\", "/"}) {
        SCOPED_TRACE(sep);
        const std::string qualified = narrow(host) + sep + user;
        kiv_uid_t found = nullptr;
        ASSERT_KIV_OK(kiv_uid_get(&found, &gid, qualified.c_str(), pool));
        EXPECT_KIV_OK(kiv_uid_compare(uid, found));
    }
    kiv_uid_t found = nullptr;
    // The host part holds a two-byte UTF-8 character. How an unknown host fails is up to the
    // system, so the test asks for a failure and a null result, not for a particular code.
    const kiv_status_t rv = kiv_uid_get(&found, &gid, "kiv-no-such-host-\xC3\xA9\\someone", pool);
    EXPECT_NE(rv, KIV_SUCCESS);
    EXPECT_EQ(found, nullptr);
}

TEST_F(UserTest, UnknownAndMalformedNames) {
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NONE_MAPPED),
                      kiv_uid_get(&uid, &gid, "kiv-no-such-user-Jos\xC3\xA9", pool));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NONE_MAPPED), kiv_gid_get(&gid, "kiv-no-such-group", pool));
    // A lead byte with no continuation, and below it a byte that UTF-8 never uses. Text that
    // cannot be converted gives KIV_EINVAL, which keeps it apart from a well-formed name that the
    // system does not know.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_uid_get(&uid, &gid, "Jos\xC3", pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_get(&gid, "\xFF", pool));
    EXPECT_EQ(uid, nullptr);
    EXPECT_EQ(gid, nullptr);
}

// The system looks an empty name up to a domain's SID, which no name
// lookup then accepts back: an empty account name, alone or after a
// system's name, names nothing.
TEST_F(UserTest, AnEmptyAccountNameIsRefused) {
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(host, &n));
    const std::string qualified = narrow(host) + "\\";
    for (const char *name : {"", "\\", "/", qualified.c_str()}) {
        SCOPED_TRACE(name);
        kiv_uid_t uid = nullptr;
        // The marker must survive the call: an empty name is refused before the group is written,
        // whereas a successful lookup sets it to null.
        kiv_gid_t gid = reinterpret_cast<kiv_gid_t>(1);
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_uid_get(&uid, &gid, name, pool));
        EXPECT_EQ(uid, nullptr);
        EXPECT_EQ(gid, reinterpret_cast<kiv_gid_t>(1));
        kiv_gid_t group = nullptr;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_get(&group, name, pool));
        EXPECT_EQ(group, nullptr);
    }
}

// Names are UTF-8 both ways; the ANSI lookups would mangle anything outside
// the code page.
TEST_F(UserTest, ANonAsciiAccountNameRoundTrips) {
    const std::wstring user = system_user_name();
    // An empty string counts as ASCII, so a failed GetUserNameW also ends in the skip.
    if (is_ascii(user)) {
        GTEST_SKIP() << "the account running the tests (" << narrow(user)
                     << ") has an ASCII name, and no account with another name exists to look up";
    }
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    ASSERT_KIV_OK(kiv_uid_get(&uid, &gid, narrow(user).c_str(), pool));
    char *name = nullptr;
    ASSERT_KIV_OK(kiv_uid_name_get(&name, uid, pool));
    EXPECT_EQ(std::string(name), narrow(user));
}

TEST_F(UserTest, WellKnownGroupsAndTheKindsEachLookupAccepts) {
    std::vector<BYTE> world = everyone();
    wchar_t expected[256], domain[256];
    // Both counts go in as buffer sizes in characters, terminator included, and come back as the
    // lengths written.
    DWORD n = 256, d = 256;
    SID_NAME_USE use;
    // The system translates this name on localized installations, so the expected text is asked
    // for and not spelled out.
    ASSERT_TRUE(LookupAccountSidW(nullptr, world.data(), expected, &n, domain, &d, &use));

    char *name = nullptr;
    ASSERT_KIV_OK(kiv_uid_name_get(&name, world.data(), pool));
    EXPECT_EQ(std::string(name), narrow(expected));
    ASSERT_KIV_OK(kiv_gid_name_get(&name, world.data(), pool));
    EXPECT_EQ(std::string(name), narrow(expected));

    kiv_gid_t gid = nullptr;
    // The name just read is turned back into a SID, closing the circle for groups as the first
    // test does for users.
    ASSERT_KIV_OK(kiv_gid_get(&gid, name, pool));
    EXPECT_KIV_OK(kiv_gid_compare(gid, world.data()));

    kiv_uid_t uid = nullptr;
    ASSERT_KIV_OK(kiv_uid_current(&uid, &gid, pool));
    // The kinds are not symmetric: Everyone is accepted by both name lookups above, but a user's
    // SID is refused by the group one.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_name_get(&name, uid, pool)) << "a user is not a group";
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_uid_name_get(&name, nullptr, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_name_get(&name, nullptr, pool));
}

TEST_F(UserTest, Comparisons) {
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    ASSERT_KIV_OK(kiv_uid_current(&uid, &gid, pool));
    std::vector<BYTE> world = everyone();
    // Revision 9 is no SID.
    BYTE bogus[16] = {9, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0};
    EXPECT_KIV_OK(kiv_uid_compare(uid, uid));
    EXPECT_KIV_STATUS(KIV_EMISMATCH, kiv_uid_compare(uid, world.data()));
    EXPECT_KIV_STATUS(KIV_EMISMATCH, kiv_gid_compare(gid, world.data()));
    // A null on either side is an invalid argument, not a mismatch.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_uid_compare(uid, nullptr));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_compare(nullptr, gid));
    // Apart from its revision the array is well formed: one sub-authority, 12 bytes in use.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_uid_compare(uid, bogus));
    // Identical bytes on both sides still fail, so validity has to be checked before equality.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gid_compare(bogus, bogus));
}

TEST_F(UserTest, SidTextAgreesWithTheSystem) {
    kiv_uid_t uid = nullptr;
    kiv_gid_t gid = nullptr;
    ASSERT_KIV_OK(kiv_uid_current(&uid, &gid, pool));
    std::vector<BYTE> world = everyone();
    for (PSID sid : {static_cast<PSID>(uid), static_cast<PSID>(gid), static_cast<PSID>(world.data())}) {
        wchar_t *oracle = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &oracle));
        std::vector<kiv_uint32_t> subs;
        // The count is a byte inside the SID, reached through a pointer. The loop takes the SID
        // apart because sid_text wants the authority and the sub-authorities separately: for
        // Everyone the six bytes 0 0 0 0 0 1 and the single value 0, giving S-1-1-0.
        for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) {
            subs.push_back(*GetSidSubAuthority(sid, i));
        }
        char text[kiv::kSidTextBytes];
        ASSERT_KIV_OK(kiv::sid_text(text, sizeof text, GetSidIdentifierAuthority(sid)->Value, subs.data(),
                                    subs.size()));
        EXPECT_EQ(std::string(text), narrow(oracle));
        // The string was allocated by ConvertSidToStringSidW, which leaves freeing it to the
        // caller.
        LocalFree(oracle);
    }
}

TEST_F(UserTest, TheHomeDirectoryIsTheProfileDirectory) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    wchar_t profile[MAX_PATH];
    DWORD n = MAX_PATH;
    // The result is kept and asserted after the token is closed, since a failed ASSERT leaves the
    // test at once.
    const BOOL have = GetUserProfileDirectoryW(token, profile, &n);
    CloseHandle(token);
    ASSERT_TRUE(have);

    char *home = nullptr;
    ASSERT_KIV_OK(kiv_uid_homepath_get(&home, narrow(system_user_name()).c_str(), pool));
    EXPECT_EQ(std::string(home), slashed(narrow(profile)));

    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NONE_MAPPED),
                      kiv_uid_homepath_get(&home, "kiv-no-such-user", pool));
    // Everyone has a SID but no profile.
    const kiv_status_t rv = kiv_uid_homepath_get(&home, "Everyone", pool);
    EXPECT_TRUE(KIV_STATUS_IS_ENOENT(rv)) << kiv_test::describe(rv);
}

// Profile values as the registry may hold them: without a terminator, of
// an odd length, longer than any fixed buffer, with references to expand.
class ProfileValueTest : public PoolTest {
protected:
    // The process id and tick count keep concurrent or repeated runs out of each other's key.
    void SetUp() override {
        PoolTest::SetUp();
        const std::wstring path = L"Software\\kiv-test-profile-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(GetTickCount());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // Reached when the key exists. If creation fails, the ASSERT returns first, key stays null
        // and TearDown has nothing to remove.
        path_ = path;
    }
    void TearDown() override {
        if (key != nullptr) {
            RegCloseKey(key);
            RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
        }
        PoolTest::TearDown();
    }

    // Stores exactly these bytes, terminator or not.
    void set(const wchar_t *name, DWORD type, const void *data, DWORD bytes) {
        // A failed ASSERT here returns from this helper alone; the calling test goes on.
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), bytes), ERROR_SUCCESS);
    }

    std::string expanded(const std::wstring &text) {
        wchar_t buf[4096];
        const DWORD n = ExpandEnvironmentStringsW(text.c_str(), buf, 4096);
        EXPECT_GT(n, 0u);
        // When the buffer is too small the function returns the size it needs, which would exceed
        // 4096. The count includes the terminator, so 4096 itself still fits.
        EXPECT_LE(n, 4096u);
        return slashed(narrow(buf));
    }

    HKEY key = nullptr;

private:
    std::wstring path_;
};

TEST_F(ProfileValueTest, StringValuesAreTerminatedAtTheirLength) {
    const std::wstring plain = L"C:\\users\\alice";
    // A long one: well past any 260-unit buffer.
    std::wstring longer = L"C:\\users";
    // Starts at 8 units and adds 7 each time, so it stops at exactly 400 after 56 rounds.
    while (longer.size() < 400) {
        longer += L"\\deeper";
    }
    struct Case {
        const wchar_t *name;
        std::wstring text;
        // The number of bytes stored, which is what sets the cases apart. The plain path has 14
        // units: 30 bytes with its terminator, 28 without, 29 for the odd length.
        DWORD bytes;
        std::string expected;
    };
    const Case cases[] = {
        {L"terminated", plain, static_cast<DWORD>((plain.size() + 1) * 2), "C:/users/alice"},
        {L"unterminated", plain, static_cast<DWORD>(plain.size() * 2), "C:/users/alice"},
        {L"odd length", plain, static_cast<DWORD>(plain.size() * 2 + 1), "C:/users/alice"},
        {L"long", longer, static_cast<DWORD>(longer.size() * 2), slashed(narrow(longer))},
        {L"empty", L"", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(narrow(c.name));
        // Only the first c.bytes are stored: the terminator where the case
        // has one, else (for the odd length) half of the 'X' after the text.
        std::vector<wchar_t> data(c.text.begin(), c.text.end());
        // True for the terminated case alone: 30 exceeds 29, while 28 and 29 do not.
        if (c.bytes > c.text.size() * 2 + 1) {
            data.push_back(L'\0');
        }
        // Follows the text directly when there is no terminator. In the odd case its low byte is
        // stored as well, and the reader must drop that half unit to return the plain path.
        data.push_back(L'X');
        data.push_back(L'\0');
        set(c.name, REG_SZ, data.data(), c.bytes);
        char *out = nullptr;
        ASSERT_KIV_OK(kiv::profile_path_read(&out, key, c.name, pool));
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST_F(ProfileValueTest, ExpandableValuesAreExpandedAndChecked) {
    const std::wstring text = L"%SystemDrive%\\Users\\alice";
    set(L"drive", REG_EXPAND_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
    char *out = nullptr;
    ASSERT_KIV_OK(kiv::profile_path_read(&out, key, L"drive", pool));
    EXPECT_EQ(std::string(out), expanded(text));
    // The drive letter varies between machines, so it is cut off. The rest is compared with fixed
    // text, which would also catch both sides being left unexpanded.
    EXPECT_EQ(std::string(out).substr(1), ":/Users/alice");

    // Expanding to more than 260 units.
    const std::wstring long_value(300, L'd');
    // Expansion reads this process's own environment. The stored reference is just 28 units and
    // has no terminator, but it grows to 305: 3 for the drive, 300 for the variable and 2 for the
    // tail.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KIV_TEST_LONG_PROFILE", long_value.c_str()));
    const std::wstring ref = L"C:\\%KIV_TEST_LONG_PROFILE%\\x";
    set(L"long", REG_EXPAND_SZ, ref.c_str(), static_cast<DWORD>(ref.size() * 2));
    ASSERT_KIV_OK(kiv::profile_path_read(&out, key, L"long", pool));
    EXPECT_EQ(std::string(out), "C:/" + narrow(long_value) + "/x");
    // A null value deletes the variable, so later tests in the process do not see it.
    SetEnvironmentVariableW(L"KIV_TEST_LONG_PROFILE", nullptr);
}

TEST_F(ProfileValueTest, OtherTypesAndMissingValues) {
    const DWORD number = 7;
    set(L"number", REG_DWORD, &number, sizeof number);
    char *out = nullptr;
    // A value that exists but is no string counts as not found, while for an absent one the
    // registry's own error is passed on.
    EXPECT_KIV_STATUS(KIV_ENOENT, kiv::profile_path_read(&out, key, L"number", pool));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND),
                      kiv::profile_path_read(&out, key, L"absent", pool));
    EXPECT_EQ(out, nullptr);
}

}  // namespace
