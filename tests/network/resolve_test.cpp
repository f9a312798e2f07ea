// Resolution through the system resolver (numeric and loopback names
// only), reverse lookups, services and the host name.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "kiv_test.h"

namespace {

// Sends wildcard, numeric and loopback hosts through the system resolver and checks the records
// that come back, then uses such records for reverse and service lookups. A result is a chain
// linked through next, with records taken from the pool of the base class. Lookups that depend on
// the machine are kept tolerant: the number of wildcard records is open, and a missing service
// entry skips the test.
class ResolveTest : public kiv_test::PoolTest {};

// The buffer has room for any address text, and the return value is a std::string made before the
// buffer goes away.
std::string text_of(kiv_sockaddr_t *sa) {
    char buf[64];
    EXPECT_KIV_OK(kiv_sockaddr_ip_getbuf(buf, sizeof buf, sa));
    return buf;
}

// A null host asks for the address to listen on. There is then no name to keep, so hostname stays
// null.
TEST_F(ResolveTest, WildcardForAListener) {
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, nullptr, KIV_INET, 443, 0, pool));
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->next, nullptr);
    EXPECT_EQ(sa->hostname, nullptr);
    EXPECT_EQ(sa->port, 443);
    EXPECT_EQ(sa->family, KIV_INET);
    EXPECT_EQ(text_of(sa), "0.0.0.0");
    EXPECT_TRUE(kiv_sockaddr_is_wildcard(sa));

    // Both kinds for an unspecified family, in the resolver's order.
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, nullptr, KIV_UNSPEC, 80, 0, pool));
    // How many families the machine offers is unknown, so each record is checked and only an empty
    // chain is an error.
    int count = 0;
    for (kiv_sockaddr_t *r = sa; r != nullptr; r = r->next) {
        ++count;
        EXPECT_TRUE(kiv_sockaddr_is_wildcard(r));
        EXPECT_EQ(r->port, 80);
    }
    EXPECT_GE(count, 1);
}

TEST_F(ResolveTest, NumericAndLoopbackNames) {
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_UNSPEC, 8080, 0, pool));
    EXPECT_EQ(text_of(sa), "127.0.0.1");
    EXPECT_STREQ(sa->hostname, "127.0.0.1");
    EXPECT_EQ(sa->port, 8080);
    // The native address carries the port in network order, beside the host-order copy in
    // sa->port.
    EXPECT_EQ(sa->addr.in4.port, htons(8080));

    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "::1", KIV_INET6, 0, 0, pool));
    EXPECT_EQ(sa->family, KIV_INET6);
    EXPECT_EQ(sa->addr_len, 28);
    EXPECT_EQ(text_of(sa), "::1");

    // localhost resolves to 127.0.0.1 (under Wine to nothing else).
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "localhost", KIV_INET, 0, 0, pool));
    EXPECT_EQ(text_of(sa), "127.0.0.1");
    for (kiv_sockaddr_t *r = sa->next; r != nullptr; r = r->next) {
        // Compares the pointers, not the characters: the chain holds one string, not a copy for
        // each record.
        EXPECT_EQ(r->hostname, sa->hostname);  // later records share the name
    }
    // Either order of preference reaches an address.
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "::1", KIV_UNSPEC, 0, KIV_IPV6_ADDR_OK, pool));
    EXPECT_EQ(sa->family, KIV_INET6);
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_UNSPEC, 0, KIV_IPV4_ADDR_OK, pool));
    EXPECT_EQ(sa->family, KIV_INET);
}

// One text, one address: whatever the library's own parser makes of a
// numeric text (the address, or none) is what resolving it gives, so that a
// program that checks a host text against a subnet and then connects by
// name reaches the address it checked. The system reads the old forms
// (leading zeros as octal, short and hexadecimal forms, one number) as
// addresses that kiv_inet_pton refuses or reads otherwise. Every text here
// is numeric to one side or the other, so none of them becomes a lookup
// that leaves the machine.
TEST_F(ResolveTest, ANumericTextMeansWhatTheParserSays) {
    const char *const texts[] = {"127.0.0.1",  "10.1.1.1",   "0.0.0.0",        "0177.0.0.1", "010.1.1.1",
                                 "01.2.3.4",   "127.0.0.01", "127.1",          "0x7f.0.0.1", "2130706433",
                                 "0x7f000001", "0177.1",     "255.255.255.255"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        unsigned char parsed[4] = {};
        const bool is_address = kiv_inet_pton(KIV_INET, text, parsed) == 1;
        for (int family : {KIV_INET, KIV_UNSPEC}) {
            SCOPED_TRACE(family);
            kiv_sockaddr_t *sa = nullptr;
            const kiv_status_t rv = kiv_sockaddr_info_get(&sa, text, family, 80, 0, pool);
            if (!is_address) {
                EXPECT_NE(rv, KIV_SUCCESS) << "resolved to " << (sa != nullptr ? text_of(sa) : "?");
                continue;
            }
            ASSERT_KIV_OK(rv);
            ASSERT_EQ(sa->family, KIV_INET);
            EXPECT_EQ(std::memcmp(sa->ip, parsed, 4), 0) << text_of(sa);
        }
    }
    // The leading-zero forms are no addresses to the parser.
    unsigned char out[4];
    EXPECT_EQ(kiv_inet_pton(KIV_INET, "0177.0.0.1", out), 0);
    EXPECT_EQ(kiv_inet_pton(KIV_INET, "010.1.1.1", out), 0);
    kiv_sockaddr_t *sa = nullptr;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAHOST_NOT_FOUND),
                      kiv_sockaddr_info_get(&sa, "0177.0.0.1", KIV_INET, 0, 0, pool));
    EXPECT_EQ(sa, nullptr);
}

// A preference flag goes with a host and an unspecified family; the first two requests each lack
// one of these.
TEST_F(ResolveTest, BadRequestsAndFailures) {
    // A non-null start value, so that the check below proves that a failed call clears the result.
    kiv_sockaddr_t *sa = reinterpret_cast<kiv_sockaddr_t *>(1);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_sockaddr_info_get(&sa, nullptr, KIV_UNSPEC, 0, KIV_IPV4_ADDR_OK, pool));
    EXPECT_EQ(sa, nullptr);
    EXPECT_KIV_STATUS(KIV_EINVAL,
                      kiv_sockaddr_info_get(&sa, "localhost", KIV_INET, 0, KIV_IPV4_ADDR_OK, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_sockaddr_info_get(&sa, "localhost", KIV_UNSPEC, 0, 3, pool));
    // (No failing lookup of a name here: it could leave this machine for a
    // name server.)
}

TEST_F(ResolveTest, ReverseLookup) {
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, 0, 0, pool));
    char *name = nullptr;
    // NI_NUMERICHOST asks for the address as text, so no name has to be found.
    ASSERT_KIV_OK(kiv_getnameinfo(&name, sa, NI_NUMERICHOST));
    EXPECT_STREQ(name, "127.0.0.1");
    // The record keeps the very string that was handed out.
    EXPECT_EQ(sa->hostname, name);

    // A mapped address is looked up as the IPv4 address it carries.
    auto *mapped = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    mapped->pool = pool;
    kiv_sockaddr_vars_set(mapped, KIV_INET6, 0);
    ASSERT_EQ(kiv_inet_pton(KIV_INET6, "::ffff:127.0.0.1", mapped->ip), 1);
    ASSERT_KIV_OK(kiv_getnameinfo(&name, mapped, NI_NUMERICHOST));
    EXPECT_STREQ(name, "127.0.0.1");
}

// A lookup that fails leaves port and service untouched; one that succeeds sets both.
TEST_F(ResolveTest, Services) {
    kiv_sockaddr_t *sa = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_info_get(&sa, "127.0.0.1", KIV_INET, 0, 0, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_getservbyname(sa, nullptr));
    EXPECT_KIV_STATUS(KIV_ENOENT, kiv_getservbyname(sa, "no-such-service-here"));
    EXPECT_EQ(sa->port, 0);
    EXPECT_EQ(sa->service, nullptr);
    // The status is kept so that a missing entry can be told from a real failure.
    const kiv_status_t rv = kiv_getservbyname(sa, "http");
    if (rv == KIV_ENOENT) {
        GTEST_SKIP() << "this system's services database has no \"http\"";
    }
    ASSERT_KIV_OK(rv);
    // The port has to reach both places, the host-order field and the native address.
    EXPECT_EQ(sa->port, 80);
    EXPECT_EQ(sa->addr.in4.port, htons(80));
    EXPECT_STREQ(sa->service, "http");
}

TEST_F(ResolveTest, HostName) {
    char buf[256];
    ASSERT_KIV_OK(kiv_gethostname(buf, sizeof buf, pool));
    EXPECT_GT(std::strlen(buf), 0u);
    char one[1] = {'x'};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gethostname(one, 0, pool));
    EXPECT_EQ(one[0], 'x');  // nothing written
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_gethostname(one, -5, pool));
    EXPECT_EQ(one[0], 'x');
    // Too small, by one byte or by all but one: KIV_ENAMETOOLONG, as the
    // header says, and an empty text.
    const std::size_t n = std::strlen(buf);
    for (const std::size_t size : {std::size_t{1}, n}) {
        SCOPED_TRACE(size);
        std::string small(size, 'x');
        EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_gethostname(small.data(), static_cast<int>(size), pool));
        EXPECT_EQ(small[0], '\0');
    }
    // Exactly enough room, the terminator included.
    std::string exact(n + 1, 'x');
    ASSERT_KIV_OK(kiv_gethostname(exact.data(), static_cast<int>(n + 1), pool));
    EXPECT_STREQ(exact.c_str(), buf);
}

}  // namespace
