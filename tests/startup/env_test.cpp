// Environment variables: UTF-8 names and values through the wide system
// environment, checked against GetEnvironmentVariableW.
#include <windows.h>

#include <string>

#include "kiv_test.h"

namespace {

// Names are unique to this process, so that tests running side by side in
// other processes (which inherit nothing from us) cannot interfere.
std::string unique_name(const char *stem) {
    return std::string("KIV_TEST_") + stem + "_" + std::to_string(GetCurrentProcessId());
}

std::wstring widen(const std::string &s) {
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The value as the system holds it, or nothing when the variable is absent.
bool system_value(const std::string &name, std::wstring *value) {
    const std::wstring wname = widen(name);
    wchar_t buf[40000];
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 40000);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return false;
    }
    value->assign(buf, n);
    return true;
}

class EnvTest : public kiv_test::PoolTest {};

TEST_F(EnvTest, SetGetDeleteWithTextOutsideAscii) {
    struct Case {
        const char *stem;
        const char *value;
    };
    const Case cases[] = {
        {"plain", "value"},
        {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xE2\x82\xAC 5"},                    // été = café € 5
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF"},  // 日本 = U+1F600, U+10FFFF
        {"spaces", "  a = b  "},
    };
    for (const Case &c : cases) {
        const std::string name = unique_name(c.stem);
        SCOPED_TRACE(name);
        ASSERT_KIV_OK(kiv_env_set(name.c_str(), c.value, pool));

        std::wstring held;
        ASSERT_TRUE(system_value(name, &held));
        EXPECT_TRUE(held == widen(c.value));

        char *value = nullptr;
        ASSERT_KIV_OK(kiv_env_get(&value, name.c_str(), pool));
        EXPECT_STREQ(value, c.value);

        ASSERT_KIV_OK(kiv_env_delete(name.c_str(), pool));
        EXPECT_FALSE(system_value(name, &held));
        EXPECT_KIV_STATUS(KIV_ENOENT, kiv_env_get(&value, name.c_str(), pool));
    }
}

TEST_F(EnvTest, ReadsWhatTheSystemSet) {
    const std::string name = unique_name("sys");
    const std::wstring wname = widen(name);
    ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), L"\x00E9\xD83D\xDE00!"));
    char *value = nullptr;
    ASSERT_KIV_OK(kiv_env_get(&value, name.c_str(), pool));
    EXPECT_STREQ(value, "\xC3\xA9\xF0\x9F\x98\x80!");

    // A lone surrogate has no UTF-8 form.
    ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), L"a\xD83D"));
    value = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_get(&value, name.c_str(), pool));
    EXPECT_EQ(value, nullptr);
    SetEnvironmentVariableW(wname.c_str(), nullptr);
}

TEST_F(EnvTest, EmptyAndMissingVariables) {
    const std::string name = unique_name("empty");
    ASSERT_KIV_OK(kiv_env_set(name.c_str(), "", pool));
    std::wstring held;
    ASSERT_TRUE(system_value(name, &held));
    EXPECT_TRUE(held.empty());

    char *value = nullptr;
    ASSERT_KIV_OK(kiv_env_get(&value, name.c_str(), pool));
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");

    ASSERT_KIV_OK(kiv_env_delete(name.c_str(), pool));
    value = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOENT, kiv_env_get(&value, name.c_str(), pool));
    EXPECT_EQ(value, nullptr);
    EXPECT_KIV_STATUS(KIV_ENOENT, kiv_env_get(&value, unique_name("never_set").c_str(), pool));
}

TEST_F(EnvTest, LongValueRoundTrips) {
    const std::string name = unique_name("long");
    std::string long_value;
    for (int i = 0; i < 10000; ++i) {
        long_value += (i % 3 == 0) ? "\xE2\x82\xAC" : (i % 3 == 1 ? "x" : "\xF0\x9F\x98\x80");
    }
    ASSERT_KIV_OK(kiv_env_set(name.c_str(), long_value.c_str(), pool));
    char *value = nullptr;
    ASSERT_KIV_OK(kiv_env_get(&value, name.c_str(), pool));
    EXPECT_TRUE(value == long_value);
    ASSERT_KIV_OK(kiv_env_delete(name.c_str(), pool));
}

// The name buffer holds 259 units with the terminator. A name that does not
// fit must be refused, not cut off and handed over unterminated.
TEST_F(EnvTest, NameThatDoesNotFitIsTooLong) {
    const std::string fits(258, 'N');
    ASSERT_KIV_OK(kiv_env_set(fits.c_str(), "fits", pool));
    char *value = nullptr;
    ASSERT_KIV_OK(kiv_env_get(&value, fits.c_str(), pool));
    EXPECT_STREQ(value, "fits");
    ASSERT_KIV_OK(kiv_env_delete(fits.c_str(), pool));

    struct Case {
        const char *what;
        std::string name;
    };
    const Case cases[] = {
        {"259 units and the terminator", std::string(259, 'N')},
        {"far too long", std::string(1000, 'N')},
        // 257 + 2 units fill the buffer, the terminator is left over.
        {"pair fills the buffer", std::string(257, 'N') + "\xF0\x9F\x98\x80"},
        // The pair needs 2 units and only 1 is left.
        {"pair does not fit", std::string(258, 'N') + "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first 259 units of these names, had they been cut there, must
        // not be created as a variable either.
        EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_env_set(c.name.c_str(), "x", pool));
        EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_env_get(&value, c.name.c_str(), pool));
        EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_env_delete(c.name.c_str(), pool));
        std::wstring held;
        EXPECT_FALSE(system_value(c.name.substr(0, 259), &held));
    }
}

TEST_F(EnvTest, MalformedTextIsRefused) {
    const std::string name = unique_name("bad");
    char *value = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_set("KIV_\xC0\x80", "x", pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_get(&value, "KIV_\xED\xA0\x80", pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_delete("\x80", pool));
    // A name ending inside a character reads as cut off.
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_env_get(&value, "KIV_\xF0\x9F", pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_set(name.c_str(), "bad \xFF", pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_set(name.c_str(), nullptr, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_env_get(&value, nullptr, pool));
    std::wstring held;
    EXPECT_FALSE(system_value(name, &held));
}

TEST_F(EnvTest, SystemRefusalIsAnError) {
    // The system refuses an empty name and one with '=' after its first
    // character (it separates name from value in the environment block).
    for (const char *name : {"KIV=X", ""}) {
        SCOPED_TRACE(name);
        const kiv_status_t rv = kiv_env_set(name, "x", pool);
        EXPECT_GE(rv, KIV_OS_START_SYSERR) << kiv_test::describe(rv);
    }
}

TEST_F(EnvTest, DeletingAnAbsentVariable) {
    // Windows versions differ on whether removing an absent variable is an
    // error; either way it stays absent and success is not invented.
    const std::string name = unique_name("absent");
    const kiv_status_t rv = kiv_env_delete(name.c_str(), pool);
    EXPECT_TRUE(rv == KIV_SUCCESS || rv == KIV_FROM_OS_ERROR(ERROR_ENVVAR_NOT_FOUND))
        << kiv_test::describe(rv);
    std::wstring held;
    EXPECT_FALSE(system_value(name, &held));
}

}  // namespace
