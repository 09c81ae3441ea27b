#include "net/address.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// inet_ntop, which asio's to_string uses, writes some IPv6 addresses with a
// dotted tail; the text must stay RFC 5952's all the same.
TEST(AddressTextTest, DottedForIPv4AndMappedRFC5952ForIPv6) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:192.168.1.1", "192.168.1.1"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::1", "::1"},
      {"::", "::"},
      {"::0.0.0.2", "::2"},
      {"::1.2.3.4", "::102:304"},
      {"::1:0", "::1:0"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(AddressText(*ip), c.want);
  }
}

// Only plain literals are addresses; a zone makes the host a name.
TEST(ParseIPTest, LiteralsOnly) {
  EXPECT_EQ(ParseIP("192.0.2.1"), IP(boost::asio::ip::make_address_v4("192.0.2.1")));
  EXPECT_EQ(ParseIP("::1"), IP(boost::asio::ip::address_v6::loopback()));
  for (const char* text : {"", "fe80::1%eth0", "[::1]", "1.2.3", "01.2.3.4", "example.test", "1.2.3.4 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIP(text));
  }
}

TEST(BlockedHTTPIPTest, Table) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.255.255", true}, {"::1", true},
      {"10.0.0.1", true},        {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"172.15.255.255", false}, {"192.168.1.1", true},
      {"fc00::1", true},         {"fdff::1", true},         {"fe00::1", false},
      {"169.254.1.1", true},     {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},        {"224.0.0.1", true},       {"ff02::1", true},
      {"ff12::1", true},         {"0.0.0.0", true},         {"::", true},
      {"239.255.255.255", true}, {"ff0e::1", true},         {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.63.255.255", false}, {"100.128.0.0", false},
      {"8.8.8.8", false},        {"2001:4860::8888", false}, {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.1.1", true}, {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(blockedHTTPIP(&*ip), c.blocked);
  }
  EXPECT_TRUE(blockedHTTPIP(nullptr));
}

// IPv4 ranges that are never public, and IPv6 forms that carry an IPv4
// address a packet may be delivered to: each is judged by what it carries.
// The documentation ranges stay public.
TEST(BlockedHTTPIPTest, ReservedRangesAndEmbeddedIPv4) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      // 0.0.0.0/8, 192.0.0.0/24, 198.18.0.0/15, 240.0.0.0/4 and their edges
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"192.0.0.8", true},
      {"192.0.1.0", false},
      {"191.255.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.0", false},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"223.255.255.255", false},
      // documentation ranges
      {"192.0.2.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"2001:db8::1", false},
      {"2001:db8::7f00:1", false},
      // IPv4-compatible ::/96
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::2", true},  // 0.0.0.2
      {"::8.8.8.8", false},
      {"::1:0:0:1", false},  // outside ::/96
      {"::ffff:0.1.2.3", true},
      // NAT64 64:ff9b::/96
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::192.168.1.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:0:0:1::7f00:1", false},  // not the /96 prefix
      // NAT64 64:ff9b:1::/48: bytes 6-7 and 9-10, byte 8 skipped
      {"64:ff9b:1:7f00:0:100::", true},      // 127.0.0.1
      {"64:ff9b:1:a9fe:a:fe00::", true},     // 169.254.10.254
      {"64:ff9b:1:808:8:800::", false},      // 8.8.8.8
      {"64:ff9b:1:c000:200:800::", true},    // 192.0.0.8, byte 8 = 0x02
      {"64:ff9b:1:c000:2:100::", false},     // 192.0.2.1, not 192.0.0.2
      // 6to4 2002::/16
      {"2002:7f00:1::", true},
      {"2002:a00:1::1", true},
      {"2002:c0a8:101::", true},
      {"2002:808:808::1", false},
      // Teredo 2001::/32: the client address inverted in the last four bytes
      {"2001::80ff:fffe", true},                 // 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // 8.8.8.8
      {"2001:1::80ff:fffe", false},  // outside 2001::/32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(blockedHTTPIP(&*ip), c.blocked);
  }
}

// Whether a connection goes to this machine: the address itself, or an IPv6
// form that carries it.
TEST(ReachesOwnAddressTest, Table) {
  std::vector<IP> own = {*ParseIP("192.0.2.1"), *ParseIP("2001:db8::1"), *ParseIP("127.0.0.1")};
  struct Case {
    const char* ip;
    bool own;
  } cases[] = {
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"::192.0.2.1", true},
      {"64:ff9b::c000:201", true},
      {"2002:c000:201::", true},
      {"192.0.2.2", false},
      {"2001:db8::2", false},
      {"::ffff:192.0.2.2", false},
      {"2001:db8::c000:201", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(ReachesOwnAddress(*ParseIP(c.ip), own), c.own);
  }
  EXPECT_FALSE(ReachesOwnAddress(*ParseIP("192.0.2.1"), {}));
}

TEST(JoinHostPortTest, BracketsAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("example.test", "443"), "example.test:443");
  EXPECT_EQ(JoinHostPort("::1", "9"), "[::1]:9");
  EXPECT_EQ(JoinHostPort("", "1"), ":1");
}

}  // namespace
}  // namespace net
