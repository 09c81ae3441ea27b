#include "bridge/endpoint.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

constexpr const char* kMissing =
    "missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws";
constexpr const char* kScheme = "XiaoZhi MCP URL must start with ws:// or wss://";
constexpr const char* kToken = "XiaoZhi MCP URL must be the full Android app URL including token";

// Each refused URL gets its check's message, which never repeats the URL.
TEST(XiaoZhiEndpointTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", kMissing},
      {"wss://h/mcp?token=se\ncret", "net/url: invalid control character in URL"},
      {"wss://h/mcp?token=se\x7f" "cret", "net/url: invalid control character in URL"},
      {"://h/?token=secret", "missing protocol scheme"},
      {"wss://ho st/?token=secret", "invalid character in host name"},
      {"wss://h:12ab/?token=secret", "invalid port after host"},
      {"wss://[::1/?token=secret", "missing ']' in host"},
      {"wss://h/a%zzb?token=secret", "invalid URL escape"},
      {"   ", kScheme},
      {"http://h/?token=secret", kScheme},
      {"https://h/?token=secret", kScheme},
      {"h/mcp?token=secret", kScheme},
      {"wss://h/mcp", kToken},
      {"wss://h/mcp?", kToken},
      {"wss://h/mcp?token=", kToken},
      {"wss://h/mcp?token", kToken},
      {"wss://h/mcp?Token=secret", kToken},
      {"wss://h/mcp?token=&token=secret", kToken},
      {"wss://h/mcp?a=1;token=secret", kToken},
      {"wss://h/mcp?token=%zz", kToken},
      {"wss://h/mcp#token=secret", kToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    auto got = xiaoZhiEndpoint(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

// A URL of up to 8 KiB is taken; one byte more is refused before it is
// parsed, whatever else is wrong with it, and only an empty text comes first.
TEST(XiaoZhiEndpointTest, RefusesAURLLongerThan8KiB) {
  const std::string head = "wss://h/mcp?token=secret";
  const std::string longest = head + "&pad=" + std::string(8192 - head.size() - 5, 'x');
  ASSERT_EQ(longest.size(), 8192u);
  auto taken = xiaoZhiEndpoint(longest);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(*taken, longest);

  const std::string too_long = "XiaoZhi MCP URL is longer than 8 KiB";
  for (const std::string& raw : {longest + "x", "http://h/" + std::string(8192, ' '),
                                 std::string(64 * 1024 * 1024, 'x')}) {
    SCOPED_TRACE(raw.size());
    auto got = xiaoZhiEndpoint(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), too_long);
  }
}

TEST(XiaoZhiEndpointTest, ReturnsTheCanonicalURL) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"wss://api.example.test/mcp/?token=abc.def", "wss://api.example.test/mcp/?token=abc.def"},
      {"WSS://Api.Example.Test/mcp?token=x", "wss://Api.Example.Test/mcp?token=x"},
      {"Ws://127.0.0.1:8080?token=x", "ws://127.0.0.1:8080?token=x"},
      {"ws://[::1]:9/p?a=1&token=x+y#frag", "ws://[::1]:9/p?a=1&token=x+y#frag"},
      {"wss://h/?token=a%3Db", "wss://h/?token=a%3Db"},
      {"wss://h/?token=ab&token=", "wss://h/?token=ab&token="},
      {"wss://h/a b?token=x", "wss://h/a%20b?token=x"},
      {"wss://h/?token=x y", "wss://h/?token=x%20y"},
      {"wss://h/?a=%zz&token=x", "wss://h/?a=%25zz&token=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = xiaoZhiEndpoint(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EndpointAddressTest, SplitsWhatTheDialNeeds) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"wss://api.example.test/mcp/?token=x", true, "api.example.test", "443", "api.example.test",
       "/mcp/?token=x"},
      {"ws://127.0.0.1:8080?token=x", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/?token=x"},
      {"ws://user:pw@h:81/p?token=x#f", false, "h", "81", "h:81", "/p?token=x"},
      {"ws://[::1]:9/p?token=x", false, "::1", "9", "[::1]:9", "/p?token=x"},
      {"ws://[::1]/p?token=x", false, "::1", "80", "[::1]", "/p?token=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = endpointAddress(c.url);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->host_header, c.host_header);
    EXPECT_EQ(a->target, c.target);
  }
}

// What the start-up check lets through but no dial can use. A port is a
// number from 0 to 65535, never taken modulo 65536.
TEST(EndpointAddressTest, RefusesWhatNoDialCanUse) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ws:///p?token=secret", "malformed ws or wss URL"},
      {"wss:/127.0.0.1/?token=secret", "malformed ws or wss URL"},
      {"ws:127.0.0.1/?token=secret", "malformed ws or wss URL"},
      {"ws://127.0.0.1:99999/mcp/?token=secret", "dial tcp: address 99999: invalid port"},
      {"ws://127.0.0.1:65536/?token=secret", "dial tcp: address 65536: invalid port"},
      {"wss://h:4294967377/?token=secret", "dial tcp: address 4294967377: invalid port"},
      {"ws://[::1]:100000/?token=secret", "dial tcp: address 100000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(xiaoZhiEndpoint(c.url).has_value());  // they pass the start-up check
    auto a = endpointAddress(c.url);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.want);
  }
  for (const char* url : {"ws://h:0/?token=x", "ws://h:65535/?token=x", "ws://h:000080/?token=x"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(endpointAddress(url).has_value());
  }
}

}  // namespace
}  // namespace bridge
