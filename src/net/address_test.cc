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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AddressText(boost::asio::ip::make_address(c.in)), c.want);
  }
}

TEST(JoinHostPortTest, BracketsAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("example.test", "443"), "example.test:443");
  EXPECT_EQ(JoinHostPort("::1", "9"), "[::1]:9");
  EXPECT_EQ(JoinHostPort("", "1"), ":1");
}

}  // namespace
}  // namespace net
