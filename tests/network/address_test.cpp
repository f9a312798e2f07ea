// Address texts both ways, host:port splitting, comparisons, subnets and
// the "%pI" text: pure logic, also run natively under the sanitizers.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

// Runs the kiv address functions over tables of literal cases and compares status, bytes and text
// with expected values. The plain tests work on raw byte arrays, while those on the fixture get
// address records from addr(), which takes them from the fixture's pool and fills them through
// kiv_inet_pton. A fault in that parser therefore shows in the record tests as well, so read the
// InetPton results first. hex() and ntop6() turn results into text, so that a failed comparison
// prints something readable. Output buffers are often filled with a marker beforehand, which shows
// whether a refused call wrote to them.
class AddressTest : public kiv_test::PoolTest {
protected:
    // A record for a numeric address text, made without the resolver. The
    // addresses in these tests are only parsed and printed; nothing is sent.
    kiv_sockaddr_t *addr(const char *text, kiv_port_t port = 0) {
        auto *sa = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
        sa->pool = pool;
        const int family = std::strchr(text, ':') != nullptr ? KIV_INET6 : KIV_INET;
        // This has to come before the parse: it points sa->ip at the address bytes for the family,
        // and kiv_inet_pton writes through that pointer.
        kiv_sockaddr_vars_set(sa, family, port);
        // An ASSERT cannot be used here, since it returns without a value. A bad text is reported
        // as a failure and the record is still handed back.
        EXPECT_EQ(kiv_inet_pton(family, text, sa->ip), 1) << text;
        return sa;
    }
};

// Gives two lower-case digits per byte, high half first, so {0x0a, 0x01} becomes "0a01". Expected
// strings in the tables must be lower case and 2 * n characters long.
std::string hex(const unsigned char *b, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// The vector must hold at least eight groups, because words[0] to words[7] are read without a
// check. Each group is split high byte first: 0x2001 becomes 0x20, 0x01.
std::string ntop6(const std::vector<unsigned> &words) {
    unsigned char b[16];
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<unsigned char>(words[i] >> 8);
        b[2 * i + 1] = static_cast<unsigned char>(words[i]);
    }
    char buf[KIV_INET6_ADDRSTRLEN];
    const char *s = kiv_inet_ntop(KIV_INET6, b, buf, sizeof buf);
    // A null result is replaced by a text because building a std::string from a null pointer is
    // undefined. The string also copies buf, which ends with this function.
    return s != nullptr ? s : "(fail)";
}

TEST(InetNtop, IPv6Compression) {
    struct Case {
        std::vector<unsigned> words;
        const char *text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},     // the first of two equal runs
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},  // a single zero group stays
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0x2, 0x1}, "2001:db8::2:1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0xfe80, 0, 0, 0, 0x200, 0x5eff, 0xfe00, 0x5213}, "fe80::200:5eff:fe00:5213"},
        {{0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0xFFFF}, "abcd:ef01::ffff"},  // lower case
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
        {{0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}, "::fffe:102:304"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ntop6(c.words), c.text);
    }
}

TEST(InetNtop, ShortBuffers) {
    const unsigned char v4[4] = {1, 2, 3, 4};
    char buf[64];
    // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(kiv_inet_ntop(KIV_INET, v4, buf, 15), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(kiv_inet_ntop(KIV_INET, v4, buf, 16), "1.2.3.4");

    // The initializer leaves the other twelve bytes zero, which gives the run that "::" stands
    // for.
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;  // 2001:db8::1, 11 characters
    errno = 0;
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kiv_inet_ntop(KIV_INET6, v6, buf, 11), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(buf[0], 'x');  // nothing written
    EXPECT_STREQ(kiv_inet_ntop(KIV_INET6, v6, buf, 12), "2001:db8::1");

    errno = 0;
    // The buffer is large enough here, so the null comes from the family, and errno tells this
    // apart from ENOSPC.
    EXPECT_EQ(kiv_inet_ntop(99, v4, buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, 10047);
}

TEST(InetPton, IPv4) {
    struct Case {
        const char *text;
        int result;
        // Null marks a refused text, for which the output must keep its old bytes.
        const char *bytes;
    };
    const Case cases[] = {
        {"1.2.3.4", 1, "01020304"},
        // A leading zero is refused: other readers take "010" for octal.
        {"01.2.3.4", 0, nullptr},
        {"010.0.0.255", 0, nullptr},
        {"0177.0.0.1", 0, nullptr},
        {"1.2.3.00", 0, nullptr},
        {"00.0.0.0", 0, nullptr},
        {"10.0.0.0", 1, "0a000000"},
        {"100.200.0.9", 1, "64c80009"},
        {"255.255.255.255", 1, "ffffffff"},
        {"0.0.0.0", 1, "00000000"},
        {"1.2.3", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"256.1.1.1", 0, nullptr},
        {"1..2.3", 0, nullptr},
        {".1.2.3", 0, nullptr},
        {"1.2.3.", 0, nullptr},
        {"1.2.3.4 ", 0, nullptr},
        {"1.2.3.-4", 0, nullptr},
        {"0x1.2.3.4", 0, nullptr},
        {"", 0, nullptr},
        {"1000.1.1.1", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        EXPECT_EQ(kiv_inet_pton(KIV_INET, c.text, out), c.result);
        EXPECT_EQ(hex(out, 4), c.bytes != nullptr ? c.bytes : "aaaaaaaa");
    }
}

TEST(InetPton, IPv6) {
    struct Case {
        const char *text;
        const char *bytes;  // null: refused
    };
    // "::" must stand for at least one group: with seven groups written it fills the eighth, with
    // eight written it is refused. A dotted tail counts as two groups, so six may precede it but
    // not seven. Leading zeros are fine in a hexadecimal group of up to four digits, unlike in a
    // decimal part.
    const Case cases[] = {
        {"::", "00000000000000000000000000000000"},
        {"::1", "00000000000000000000000000000001"},
        {"1::", "00010000000000000000000000000000"},
        {"FFFF::1", "ffff0000000000000000000000000001"},
        {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
        {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
        {"0001:00:0::0", "00010000000000000000000000000000"},
        {"fe80::1:2", "fe800000000000000000000000010002"},
        {":1::", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7:8:", nullptr},  // a trailing single colon
        {"1::2:", nullptr},
        {"1:", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {"1:2:3:4::5:6:7:8", nullptr},  // "::" with all eight groups present
        {"::1:2:3:4:5:6:7:8", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"::1.2.3", nullptr},
        {"::1.2.3.4:1", nullptr},
        {"::ffff:010.1.1.1", nullptr},  // the dotted tail follows the IPv4 rule
        {"::ffff:1.2.3.04", nullptr},
        {"g::", nullptr},
        {"", nullptr},
        {"[::1]", nullptr},
        {"fe80::1%eth0", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        std::memset(out, 0xaa, sizeof out);
        EXPECT_EQ(kiv_inet_pton(KIV_INET6, c.text, out), c.bytes != nullptr ? 1 : 0);
        // Sixteen untouched 0xaa bytes print as 32 times the letter a, so a refusal must leave the
        // whole output alone.
        EXPECT_EQ(hex(out, 16), c.bytes != nullptr ? c.bytes : std::string(32, 'a'));
    }
    errno = 0;
    unsigned char out[16];
    // An unknown family gives -1 with errno set, while a malformed text gives 0, so callers should
    // compare the result with 1 and not just test it for non-zero.
    EXPECT_EQ(kiv_inet_pton(7, "::", out), -1);
    EXPECT_EQ(errno, 10047);
}

// Only texts in the printer's own form belong in this list: "0:0::1" parses, but would come back
// as "::1".
TEST(InetPton, TextsComeBackAsWritten) {
    // Canonical texts survive a round trip unchanged.
    for (const char *text : {"::", "::1", "1::", "2001:db8::2:1", "1:0:0:2::3", "1::2:0:0:3:4",
                             "fe80::200:5eff:fe00:5213", "::ffff:10.0.0.1", "::1.2.3.4", "1:2:3:4:5:6:7:8"}) {
        SCOPED_TRACE(text);
        unsigned char b[16];
        char buf[KIV_INET6_ADDRSTRLEN];
        // Stops at a refusal, since b would then be printed without having been set.
        ASSERT_EQ(kiv_inet_pton(KIV_INET6, text, b), 1);
        EXPECT_STREQ(kiv_inet_ntop(KIV_INET6, b, buf, sizeof buf), text);
    }
}

// Digits alone are a port, not a host. A written port must lie in 1 to 65535, so a port of 0 with
// KIV_SUCCESS means that none was given. In "host:" no digits follow the colon, and it stays part
// of the host. Brackets must hold an IPv6 address, and what follows "%" inside them comes back as
// the scope, which may not be empty.
TEST_F(AddressTest, ParseAddrPort) {
    struct Case {
        const char *text;
        kiv_status_t status;
        const char *addr;
        const char *scope;
        kiv_port_t port;
    };
    const Case cases[] = {
        {"80", KIV_SUCCESS, nullptr, nullptr, 80},
        {"65535", KIV_SUCCESS, nullptr, nullptr, 65535},
        {"0", KIV_EINVAL, nullptr, nullptr, 0},
        {"65536", KIV_EINVAL, nullptr, nullptr, 0},
        {"99999999999999999999", KIV_EINVAL, nullptr, nullptr, 0},
        {"", KIV_EINVAL, nullptr, nullptr, 0},
        {":80", KIV_EINVAL, nullptr, nullptr, 0},
        {"host:", KIV_SUCCESS, "host:", nullptr, 0},
        {"host", KIV_SUCCESS, "host", nullptr, 0},
        {"host:0", KIV_EINVAL, nullptr, nullptr, 0},
        {"1.2.3.4:80", KIV_SUCCESS, "1.2.3.4", nullptr, 80},
        {"www.example.com:8080", KIV_SUCCESS, "www.example.com", nullptr, 8080},
        {"[::1]:443", KIV_SUCCESS, "::1", nullptr, 443},
        {"[::1]", KIV_SUCCESS, "::1", nullptr, 0},
        {"[fe80::1%eth0]", KIV_SUCCESS, "fe80::1", "eth0", 0},
        {"[fe80::1%3]:22", KIV_SUCCESS, "fe80::1", "3", 22},
        {"[fe80::1%]", KIV_EINVAL, nullptr, nullptr, 0},
        {"[fe80::1%]:80", KIV_EINVAL, nullptr, nullptr, 0},
        {"[::1", KIV_EINVAL, nullptr, nullptr, 0},
        {"[::1]x:80", KIV_EINVAL, nullptr, nullptr, 0},
        {"[zz]", KIV_EINVAL, nullptr, nullptr, 0},
        {"[zz]:80", KIV_EINVAL, nullptr, nullptr, 0},
        {"[1.2.3.4]", KIV_EINVAL, nullptr, nullptr, 0},
        {"::1", KIV_SUCCESS, ":", nullptr, 1},  // unbracketed: split at the last colon
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // These start values are neither null nor a usable result, so the call has to set all
        // three outputs, on failure too. The checks below read a and scope as strings whenever
        // they are not null.
        char *a = reinterpret_cast<char *>(1);
        char *scope = reinterpret_cast<char *>(1);
        kiv_port_t port = 7;
        EXPECT_KIV_STATUS(c.status, kiv_parse_addr_port(&a, &scope, &port, c.text, pool));
        // The placeholder keeps a null pointer distinct from an empty text and avoids building a
        // string from null.
        EXPECT_EQ(a != nullptr ? std::string(a) : "(none)", c.addr != nullptr ? c.addr : "(none)");
        EXPECT_EQ(scope != nullptr ? std::string(scope) : "(none)", c.scope != nullptr ? c.scope : "(none)");
        EXPECT_EQ(port, c.port);
    }
}

TEST_F(AddressTest, TextOfRecords) {
    // Room is judged by the text written (an IPv4-mapped address is written
    // dotted), and the buffer is terminated whatever the outcome.
    struct Case {
        const char *address;
        kiv_size_t size;
        const char *text;  // null: KIV_ENOSPC, and the empty text
    };
    const Case cases[] = {
        {"::ffff:1.2.3.4", 64, "1.2.3.4"},
        {"::ffff:1.2.3.4", 8, "1.2.3.4"},
        {"::ffff:1.2.3.4", 7, nullptr},
        {"::ffff:10.1.2.3", 9, "10.1.2.3"},
        {"::ffff:10.1.2.3", 8, nullptr},
        {"2001:db8::1", 64, "2001:db8::1"},
        {"2001:db8::1", 12, "2001:db8::1"},
        {"2001:db8::1", 11, nullptr},
        {"10.0.0.1", 16, "10.0.0.1"},
        {"10.0.0.1", 9, "10.0.0.1"},
        {"10.0.0.1", 8, nullptr},
        {"10.0.0.1", 1, nullptr},
        {"255.255.255.255", 16, "255.255.255.255"},
        {"255.255.255.255", 15, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " into " + std::to_string(c.size));
        char buf[80];
        // buf is larger than the biggest size in the table (64), so buf[c.size] below is inside
        // the array and still holds the marker unless the call wrote too far.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_KIV_STATUS(c.text != nullptr ? KIV_SUCCESS : KIV_ENOSPC,
                          kiv_sockaddr_ip_getbuf(buf, c.size, addr(c.address)));
        EXPECT_STREQ(buf, c.text != nullptr ? c.text : "");
        EXPECT_EQ(buf[c.size], 'x') << "nothing past the buffer";
    }
    char buf[64];
    buf[0] = 'x';
    EXPECT_KIV_STATUS(KIV_ENOSPC, kiv_sockaddr_ip_getbuf(buf, 0, addr("10.0.0.1")));
    EXPECT_EQ(buf[0], 'x') << "a size of 0 writes nothing";
    char *text = nullptr;
    ASSERT_KIV_OK(kiv_sockaddr_ip_get(&text, addr("192.168.100.200")));
    EXPECT_STREQ(text, "192.168.100.200");

    // A fresh record has no family: no text, never a crash.
    auto *fresh = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    fresh->pool = pool;
    // The whole buffer is offered, so KIV_ENOSPC here reports a record without a text and not a
    // lack of room.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_KIV_STATUS(KIV_ENOSPC, kiv_sockaddr_ip_getbuf(buf, sizeof buf, fresh));
    EXPECT_STREQ(buf, "");
}

// Only the address counts: ports 80 and 443 do not make two records differ, and neither does the
// spelling. An IPv4 address equals its ::ffff: form with the arguments in either order.
TEST_F(AddressTest, EqualAndWildcard) {
    EXPECT_TRUE(kiv_sockaddr_equal(addr("1.2.3.4", 80), addr("::ffff:1.2.3.4", 443)));
    EXPECT_TRUE(kiv_sockaddr_equal(addr("::ffff:1.2.3.4"), addr("1.2.3.4")));
    EXPECT_TRUE(kiv_sockaddr_equal(addr("::1"), addr("0:0::1")));
    EXPECT_FALSE(kiv_sockaddr_equal(addr("1.2.3.4"), addr("1.2.3.5")));
    EXPECT_FALSE(kiv_sockaddr_equal(addr("1.2.3.4"), addr("::1.2.3.4")));  // compatible is not mapped
    EXPECT_TRUE(kiv_sockaddr_is_wildcard(addr("0.0.0.0")));
    EXPECT_TRUE(kiv_sockaddr_is_wildcard(addr("::")));
    // This address has two ff bytes, so looking for sixteen zero bytes would miss it; only the
    // embedded IPv4 part decides.
    EXPECT_TRUE(kiv_sockaddr_is_wildcard(addr("::ffff:0.0.0.0")));
    EXPECT_FALSE(kiv_sockaddr_is_wildcard(addr("::1")));
    EXPECT_FALSE(kiv_sockaddr_is_wildcard(addr("127.0.0.1")));
}

// A port of 0 means "leave the port as it is", so this call cannot reset a port to 0. The family,
// lengths and ip pointer are set anew each time.
TEST_F(AddressTest, VarsSetKeepsPortZero) {
    kiv_sockaddr_t *sa = addr("1.2.3.4", 8080);
    EXPECT_EQ(sa->port, 8080);
    // 8080 is 0x1f90, and with its bytes swapped 0x901f. The record holds the port twice, in host
    // order in port and in network order in the socket address, so code that changes one must
    // change the other.
    EXPECT_EQ(sa->addr.in4.port, (8080 >> 8 | (8080 & 0xff) << 8));  // network order
    kiv_sockaddr_vars_set(sa, KIV_INET, 0);
    EXPECT_EQ(sa->port, 8080);
    EXPECT_EQ(sa->addr_len, 16);
    // Room for the longest dotted text, 15 characters, and its terminator.
    EXPECT_EQ(sa->ip_text_size, 16);
    kiv_sockaddr_vars_set(sa, KIV_INET6, 0);
    EXPECT_EQ(sa->addr_len, 28);
    EXPECT_EQ(sa->ip_len, 16);
    // ip points into the record itself, so a plain byte copy of a record would still point at the
    // address in the old one.
    EXPECT_EQ(sa->ip, static_cast<void *>(sa->addr.in6.addr));
    EXPECT_EQ(sa->addr.in6.family, KIV_INET6);
}

TEST_F(AddressTest, Subnets) {
    struct Case {
        const char *ip;
        const char *mask;
        kiv_status_t status;
        // Compared only for rows that expect KIV_SUCCESS; in the other rows its value has no
        // effect.
        int family;
        const char *network;  // hex of the 16 network bytes (IPv4: first 4)
        const char *maskhex;
    };
    const Case cases[] = {
        {"10.1", nullptr, KIV_SUCCESS, KIV_INET, "0a010000", "ffff0000"},
        {"10.1.", nullptr, KIV_SUCCESS, KIV_INET, "0a010000", "ffff0000"},
        {"10.1.2.3", "8", KIV_SUCCESS, KIV_INET, "0a000000", "ff000000"},
        // A leading zero is refused here too, in the full and in the short
        // form and in a dotted mask.
        {"010.1.1.1", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"010.1.1.1", "8", KIV_EBADIP, 0, nullptr, nullptr},
        {"010.1", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"10.01", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"10.0", nullptr, KIV_SUCCESS, KIV_INET, "0a000000", "ffff0000"},
        {"10.1.2.3", "255.255.00.0", KIV_EBADMASK, KIV_INET, nullptr, nullptr},
        {"10.1.2.3", "255.255.0.0", KIV_SUCCESS, KIV_INET, "0a010000", "ffff0000"},
        {"10.1.2.3", "255.0.255.0", KIV_SUCCESS, KIV_INET, "0a000200", "ff00ff00"},
        {"10.1.2.3", "32", KIV_SUCCESS, KIV_INET, "0a010203", "ffffffff"},
        {"10.1.2.3", "33", KIV_EBADMASK, KIV_INET, nullptr, nullptr},
        {"10.1.2.3", "0", KIV_EBADMASK, KIV_INET, nullptr, nullptr},
        {"10.1.2.3", "8x", KIV_EBADMASK, KIV_INET, nullptr, nullptr},
        {"10.1.2.3", "", KIV_EBADMASK, KIV_INET, nullptr, nullptr},
        {"fe80::", "10", KIV_SUCCESS, KIV_INET6, "fe800000000000000000000000000000",
         "ffc00000000000000000000000000000"},
        {"2001:db8::1", "64", KIV_SUCCESS, KIV_INET6, "20010db8000000000000000000000000",
         "ffffffffffffffff0000000000000000"},
        {"2001:db8::1", "128", KIV_SUCCESS, KIV_INET6, "20010db8000000000000000000000001",
         "ffffffffffffffffffffffffffffffff"},
        {"::ffff:1.2.3.4", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"fe80::1", "255.255.0.0", KIV_EBADMASK, KIV_INET6, nullptr, nullptr},
        {"fe80::1", "129", KIV_EBADMASK, KIV_INET6, nullptr, nullptr},
        {"www", nullptr, KIV_EINVAL, 0, nullptr, nullptr},
        {"1.2.3.4.5", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"1..2", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"256.1", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        {"10.1", "16", KIV_EBADIP, 0, nullptr, nullptr},  // the short form only without a mask
        {"1.2.3.4.5.6.7.8.9", nullptr, KIV_EBADIP, 0, nullptr, nullptr},
        // The empty text is a subnet of every IPv4 address (kept as it is:
        // callers may rely on it).
        {"", nullptr, KIV_SUCCESS, KIV_INET, "00000000", "00000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " / " + (c.mask != nullptr ? c.mask : "(none)"));
        kiv_ipsubnet_t *sub = nullptr;
        EXPECT_KIV_STATUS(c.status, kiv_ipsubnet_create(&sub, c.ip, c.mask, pool));
        // After a refusal only the status is checked; sub is not read.
        if (c.status != KIV_SUCCESS) {
            continue;
        }
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->family, c.family);
        // An IPv4 subnet is checked in its first four bytes only. Reading network and mask as
        // bytes compares them in memory order, which is the order of the address text.
        const int n = c.family == KIV_INET ? 4 : 16;
        EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(sub->network), n), c.network);
        EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(sub->mask), n), c.maskhex);
    }
}

TEST_F(AddressTest, SubnetTest) {
    kiv_ipsubnet_t *v4 = nullptr;
    ASSERT_KIV_OK(kiv_ipsubnet_create(&v4, "10.1.0.0", "16", pool));
    EXPECT_TRUE(kiv_ipsubnet_test(v4, addr("10.1.200.3")));
    EXPECT_FALSE(kiv_ipsubnet_test(v4, addr("10.2.0.1")));
    EXPECT_TRUE(kiv_ipsubnet_test(v4, addr("::ffff:10.1.2.3")));  // the embedded IPv4 address
    EXPECT_FALSE(kiv_ipsubnet_test(v4, addr("::ffff:10.2.2.3")));
    EXPECT_FALSE(kiv_ipsubnet_test(v4, addr("2001:db8::1")));

    kiv_ipsubnet_t *v6 = nullptr;
    ASSERT_KIV_OK(kiv_ipsubnet_create(&v6, "2001:db8::", "32", pool));
    EXPECT_TRUE(kiv_ipsubnet_test(v6, addr("2001:db8:1234::5")));
    // db8 and db9 differ only in the last bit of the second group, bit 32 of the address, so this
    // fails if the mask is even one bit short.
    EXPECT_FALSE(kiv_ipsubnet_test(v6, addr("2001:db9::5")));
    EXPECT_FALSE(kiv_ipsubnet_test(v6, addr("10.1.2.3")));

    // With a zero mask every IPv4 address is masked to 0, which equals the zero network.
    kiv_ipsubnet_t *all = nullptr;
    ASSERT_KIV_OK(kiv_ipsubnet_create(&all, "", nullptr, pool));
    EXPECT_TRUE(kiv_ipsubnet_test(all, addr("203.0.113.9")));
}

TEST_F(AddressTest, FormatterText) {
    char buf[128];
    struct Case {
        const char *format;
        kiv_sockaddr_t *sa;
        const char *text;
    };
    const Case cases[] = {
        {"%pI", addr("1.2.3.4", 80), "1.2.3.4:80"},
        {"%pI", addr("::1", 443), "[::1]:443"},
        {"%pI", addr("2001:db8::17", 65535), "[2001:db8::17]:65535"},
        {"%pI", addr("::ffff:10.0.0.1", 8080), "10.0.0.1:8080"},  // mapped: no brackets
        {"%pI", addr("0.0.0.0"), "0.0.0.0:0"},
        {"%.7pI", addr("1.2.3.4", 80), "1.2.3.4"},
        {"%14pI|", addr("1.2.3.4", 80), "    1.2.3.4:80|"},
        {"%-14pI|", addr("1.2.3.4", 80), "1.2.3.4:80    |"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        kiv_snprintf(buf, sizeof buf, c.format, c.sa);
        EXPECT_STREQ(buf, c.text);
    }
    // A record without an address text: "?" and the port.
    auto *fresh = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    // Only the host-order port is set, not the one in the socket address, so the 99 in the output
    // shows which of the two is printed.
    fresh->port = 99;
    kiv_snprintf(buf, sizeof buf, "%pI", static_cast<void *>(fresh));
    EXPECT_STREQ(buf, "?:99");
    // A precision on "%p" is the library's own (it keeps at most that many
    // characters); the compilers' format check knows none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    kiv_snprintf(buf, sizeof buf, "%.2pI|%d", static_cast<void *>(nullptr), 5);
#pragma GCC diagnostic pop
    // A null record prints whole, not cut to the two characters the precision allows. The 5 after
    // it shows that the null used up just its own argument.
    EXPECT_STREQ(buf, "(null)|5");
}

}  // namespace
