/*
 * Drives the address check with tables of literals and URLs, comparing each verdict or error text
 * exactly. The blocking tests parse a literal with ParseIP and pass the bytes to blockedHTTPIP, so
 * they depend on both. The URL tests parse with net::ParseURL and swap only the policy's resolver,
 * leaving the default address test in force, which keeps them off the network. The last test alone
 * uses the real resolver. The tests share no state beyond the stateless FakeResolve, so their
 * order does not matter.
 */
#include "search/address.h"

#include <gtest/gtest.h>

namespace search {
namespace {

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
    // Must be fatal, since the next line dereferences `ip`. A literal that does not parse
    // therefore ends the whole test, later rows included.
    ASSERT_TRUE(ip);
    EXPECT_EQ(blockedHTTPIP(&*ip), c.blocked);
  }
  EXPECT_TRUE(blockedHTTPIP(nullptr));
  // Three bytes are neither an IPv4 nor an IPv6 address; such a value has to count as blocked, not
  // as public.
  IP odd{1, 2, 3};
  EXPECT_TRUE(blockedHTTPIP(&odd));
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

TEST(IPStringTest, DottedForIPv4AndRFC5952ForIPv6) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:192.168.1.1", "192.168.1.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(IPString(*ip), c.want);
  }
}

// A resolver that knows a few names and fails the rest.
base::Result<std::vector<IP>> FakeResolve(const std::string& host) {
  if (host == "public.example") return std::vector<IP>{IP{93, 184, 216, 34}};
  // The name starts with "localhost" but does not end in it, so the local host rule must let it
  // through.
  if (host == "localhost.example") return std::vector<IP>{IP{93, 184, 216, 35}};
  // The public address comes first, so a check that stopped at the first answer would wrongly
  // admit this host.
  if (host == "mixed.example") return std::vector<IP>{IP{93, 184, 216, 34}, IP{192, 168, 0, 7}};
  // A lookup that succeeds with no addresses, which must be refused separately from one that
  // fails.
  if (host == "empty.example") return std::vector<IP>{};
  if (host == "v6.example") return std::vector<IP>{*ParseIP("2606:2800::1"), *ParseIP("fd00::7")};
  return base::Fail("lookup " + host + ": no such host");
}

TEST(ValidatePublicHTTPURLTest, Table) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  struct Case {
    const char* url;
    const char* error;  // empty when admitted
  } cases[] = {
      {"http://public.example/x", ""},
      {"HTTP://public.example/", ""},
      {"https://public.example:8443/", ""},
      {"http://localhost.example/", ""},
      {"ftp://public.example/", "only http and https URLs are allowed"},
      {"mailto:a@public.example", "only http and https URLs are allowed"},
      {"//public.example/", "only http and https URLs are allowed"},
      {"http:///path", "url must include a host"},
      {"http://:80/", "url must include a host"},
      {"http://localhost/", "refusing to fetch local host \"localhost\""},
      {"http://localhost./", "refusing to fetch local host \"localhost.\""},
      {"http://Docs.LocalHost:8080/", "refusing to fetch local host \"Docs.LocalHost\""},
      {"http://a.b.localhost/", "refusing to fetch local host \"a.b.localhost\""},
      {"http://127.0.0.1/", "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\""},
      {"http://[::1]:8080/", "refusing to fetch private or local address ::1 for host \"::1\""},
      {"http://[::ffff:192.168.1.1]/",
       "refusing to fetch private or local address 192.168.1.1 for host \"::ffff:192.168.1.1\""},
      {"http://100.64.0.0/", "refusing to fetch private or local address 100.64.0.0 for host \"100.64.0.0\""},
      {"http://100.63.255.255/", ""},
      {"http://[::127.0.0.1]/",
       "refusing to fetch private or local address ::7f00:1 for host \"::127.0.0.1\""},
      {"http://[2002:7f00:1::]/",
       "refusing to fetch private or local address 2002:7f00:1:: for host \"2002:7f00:1::\""},
      {"http://0.0.0.0/", "refusing to fetch private or local address 0.0.0.0 for host \"0.0.0.0\""},
      {"http://mixed.example/",
       "refusing to fetch private or local address 192.168.0.7 for host \"mixed.example\""},
      {"http://v6.example/", "refusing to fetch private or local address fd00::7 for host \"v6.example\""},
      {"http://empty.example/", "resolve \"empty.example\": no addresses"},
      {"http://nowhere.invalid/", "resolve \"nowhere.invalid\": lookup nowhere.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::ParseURL(c.url);
    // Even the URLs without a scheme or host must parse, so that the refusal comes from the check
    // under test and not from the parser.
    ASSERT_TRUE(url) << url.error().Reason();
    auto ips = validatePublicHTTPURL(&*url, policy);
    if (*c.error == '\0') {
      EXPECT_TRUE(ips) << ips.error().message();
    } else {
      ASSERT_FALSE(ips);
      EXPECT_EQ(ips.error().message(), c.error);
    }
  }
  auto none = validatePublicHTTPURL(nullptr, policy);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "url is required");
}

TEST(ValidatePublicHTTPURLTest, ReturnsTheAddressesItChecked) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  auto url = net::ParseURL("http://public.example/");
  auto ips = validatePublicHTTPURL(&*url, policy);
  ASSERT_TRUE(ips);
  // Compares the whole list, because the fetch connects to the returned addresses in order without
  // resolving the host again.
  EXPECT_EQ(*ips, (std::vector<IP>{IP{93, 184, 216, 34}}));
}

TEST(ValidatePublicHTTPURLTest, ResolverErrorStaysAttached) {
  AddressPolicy policy;
  policy.resolve = FakeResolve;
  auto url = net::ParseURL("http://nowhere.invalid/");
  auto ips = validatePublicHTTPURL(&*url, policy);
  ASSERT_FALSE(ips);
  // The fetch recognises a lookup cut short by asking the error with Is(), so the resolver's error
  // has to remain in the chain and not merely be copied into the outer text.
  ASSERT_NE(ips.error().cause(), nullptr);
  EXPECT_EQ(ips.error().cause()->message(), "lookup nowhere.invalid: no such host");
}

// The system resolver reads the hosts file for localhost.
TEST(SystemResolveTest, LocalhostIsLoopback) {
  auto ips = SystemResolve("localhost");
  ASSERT_TRUE(ips) << ips.error().message();
  ASSERT_FALSE(ips->empty());
  for (const IP& ip : *ips) EXPECT_TRUE(blockedHTTPIP(&ip)) << IPString(ip);
}

}  // namespace
}  // namespace search
