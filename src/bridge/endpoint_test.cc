/*
 * Runs xiaoZhiEndpoint over tables of URL texts and pins the outcome of each row. A text can fail
 * at two levels: the outer Result refuses it at start-up, while the Result in Endpoint::address
 * lets the start pass and holds the error for the dial. The tables cover the refusals and their
 * order, the length limit, the rewritten URL, and the address parts taken from it. The rows share
 * no state, so one can be added or moved freely. Many use the word secret as the token, so that a
 * leak into an error text can be searched for.
 */
#include "bridge/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bridge {
namespace {

// These repeat constants that endpoint.cc keeps in its unnamed namespace, where a test cannot
// reach them. A change of wording there has to be made here too, and in the last table below,
// which spells the messages out in full.
constexpr const char* kMissing =
    "missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws";
constexpr const char* kScheme = "XiaoZhi MCP URL must start with ws:// or wss://";
constexpr const char* kToken = "XiaoZhi MCP URL must be the full Android app URL including token";

// Each refused URL gets its check's message, which never repeats the URL.
TEST(XiaoZhiEndpointTest, RefusesWithTheFirstFailingCheck) {
  // The rows follow the order of the checks: empty text, parser faults, scheme, token. Three
  // spaces are not the empty case, because xiaoZhiEndpoint does not trim; they get through the
  // parser without a scheme and fail on that. RunBridge trims before it calls, so there a blank
  // URL ends as a missing one.
  struct Case {
    // The \x7f row is written as two literals because the c of cret is a hex digit and would
    // otherwise be read as part of the escape.
    const char* raw;
    // The token rows show what counts as a token. The name is case-sensitive, so Token is not it.
    // The first value decides, so an empty one is refused even when token=secret follows. A pair
    // holding a semicolon or a broken escape such as %zz does not count, and neither does text
    // after #, which is the fragment and not the query.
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
    // PrintToString escapes control bytes, so a row with a line break in it still shows as one
    // readable line when it fails.
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    auto got = xiaoZhiEndpoint(c.raw);
    // An ASSERT rather than an EXPECT, because error() below may be read only when the result
    // holds no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // The exact match above already rules out a leak for the texts listed here; this states the
    // rule on its own, so it still holds if a row's wanted text is edited carelessly.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

// A URL of up to 8 KiB is taken; one byte more is refused before it is
// parsed, whatever else is wrong with it, and only an empty text comes first.
TEST(XiaoZhiEndpointTest, RefusesAURLLongerThan8KiB) {
  // Ends in a complete token, so the padded URL passes each check but possibly the length.
  const std::string head = "wss://h/mcp?token=secret";
  // head is 24 bytes and "&pad=" is 5, so 8192 - 24 - 5 = 8163 letters fill the URL up to exactly
  // the limit. The assertion below guards this sum if head is changed.
  const std::string longest = head + "&pad=" + std::string(8192 - head.size() - 5, 'x');
  ASSERT_EQ(longest.size(), 8192u);
  auto taken = xiaoZhiEndpoint(longest);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  // Nothing in this URL needs escaping, so it comes back byte for byte. The limit applies to the
  // text as given, before escaping could lengthen it.
  EXPECT_EQ(taken->url, longest);

  const std::string too_long = "XiaoZhi MCP URL is longer than 8 KiB";
  // The first text is the longest accepted URL plus one byte, 8193 in all, so length is its only
  // fault. The second is 9 + 8192 = 8201 bytes with a wrong scheme, and the third is 64 MiB with
  // no scheme and no token. Both would get another message if the length were not checked first.
  for (const std::string& raw : {longest + "x", "http://h/" + std::string(8192, ' '),
                                 std::string(64 * 1024 * 1024, 'x')}) {
    // Traces the size and not the text, since a failure would otherwise print up to 64 MiB.
    SCOPED_TRACE(raw.size());
    auto got = xiaoZhiEndpoint(raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), too_long);
  }
}

// The URL to dial is the given one with its scheme in lower case and loose characters escaped.
// Host case, existing escapes such as %3D, a plus sign and the fragment stay as written.
TEST(XiaoZhiEndpointTest, ReturnsTheCanonicalURL) {
  struct Case {
    const char* raw;
    // A broken escape is treated differently by place. In the query %zz is kept as text by
    // escaping its percent sign, giving %25zz, while in a path the same bytes are refused as an
    // invalid escape. In the row with token=ab&token= the first value decides, so the empty second
    // one does no harm.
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
    // Streams the error only on failure, when there is one to read; on success the message
    // expression is not evaluated.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->url, c.want);
  }
}

// Every verdict of the start-up check and of the dial's split, on odd hosts,
// brackets, ports, userinfo, escapes, spaces, control bytes, fragments and
// opaque forms. The refused get their check's text; the taken, the URL to
// dial and what the dial makes of it, or the text every dial fails with: the
// start-up check lets those through, but no dial can use them.
TEST(XiaoZhiEndpointTest, KeepsEveryVerdict) {
  // A row is filled in as far as its outcome needs. A refused URL gives three values, one that
  // only the dial refuses gives four, and a usable one gives all of them. The defaults cover the
  // rest, and the loop below stops before comparing fields that such a row leaves out.
  struct Case {
    // A string_view and not a C string, because one row has a NUL byte inside the query and passes
    // its length explicitly. Read as a C string it would end at token=x, which is a valid URL, and
    // the row would test nothing.
    std::string_view raw;
    bool taken;
    const char* text;              // the URL to dial, or the start-up error
    const char* dial_error = "";   // what the dial fails with, if it does
    // True for wss. It also picks the port when the URL names none: 443 if true, 80 if false.
    bool secure = false;
    const char* host = "";
    const char* port = "";
    // The authority as written, less the userinfo. It keeps what host and port lose: the brackets
    // of [::1]:9, and the bare colon of h:, to which no default port is added.
    const char* host_header = "";
    const char* target = "";
  } cases[] = {
      // What the dial needs, from the URLs the app hands out and their kin.
      {"wss://api.example.test/mcp/?token=x", true, "wss://api.example.test/mcp/?token=x", "",
       true, "api.example.test", "443", "api.example.test", "/mcp/?token=x"},
      {"ws://127.0.0.1:8080?token=x", true, "ws://127.0.0.1:8080?token=x", "", false, "127.0.0.1",
       "8080", "127.0.0.1:8080", "/?token=x"},
      {"ws://user:pw@h:81/p?token=x#f", true, "ws://user:pw@h:81/p?token=x#f", "", false, "h", "81",
       "h:81", "/p?token=x"},
      {"ws://[::1]:9/p?token=x", true, "ws://[::1]:9/p?token=x", "", false, "::1", "9", "[::1]:9",
       "/p?token=x"},
      {"ws://[::1]/p?token=x", true, "ws://[::1]/p?token=x", "", false, "::1", "80", "[::1]",
       "/p?token=x"},
      // A port is a number from 0 to 65535, never taken modulo 65536.
      {"ws:///p?token=secret", true, "ws:///p?token=secret", "malformed ws or wss URL"},
      {"wss:/127.0.0.1/?token=secret", true, "wss:/127.0.0.1/?token=secret",
       "malformed ws or wss URL"},
      {"ws:127.0.0.1/?token=secret", true, "ws:127.0.0.1/?token=secret", "malformed ws or wss URL"},
      {"ws://127.0.0.1:99999/mcp/?token=secret", true, "ws://127.0.0.1:99999/mcp/?token=secret",
       "dial tcp: address 99999: invalid port"},
      {"ws://127.0.0.1:65536/?token=secret", true, "ws://127.0.0.1:65536/?token=secret",
       "dial tcp: address 65536: invalid port"},
      {"wss://h:4294967377/?token=secret", true, "wss://h:4294967377/?token=secret",
       "dial tcp: address 4294967377: invalid port"},
      {"ws://[::1]:100000/?token=secret", true, "ws://[::1]:100000/?token=secret",
       "dial tcp: address 100000: invalid port"},
      {"ws://h:0/?token=x", true, "ws://h:0/?token=x", "", false, "h", "0", "h:0", "/?token=x"},
      {"ws://h:65535/?token=x", true, "ws://h:65535/?token=x", "", false, "h", "65535", "h:65535",
       "/?token=x"},
      {"ws://h:000080/?token=x", true, "ws://h:000080/?token=x", "", false, "h", "000080",
       "h:000080", "/?token=x"},
      // Odd URLs.
      {"wss://h/mcp?token=x", true, "wss://h/mcp?token=x", "", true, "h", "443", "h", "/mcp?token=x"},
      {"WSS://H/mcp?token=x", true, "wss://H/mcp?token=x", "", true, "H", "443", "H", "/mcp?token=x"},
      {"wS://h?token=x", true, "ws://h?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws:h?token=x", true, "ws:h?token=x", "malformed ws or wss URL"},
      {"ws:/h?token=x", true, "ws:/h?token=x", "malformed ws or wss URL"},
      {"ws:///h?token=x", true, "ws:///h?token=x", "malformed ws or wss URL"},
      {"ws://?token=x", true, "ws://?token=x", "malformed ws or wss URL"},
      {"ws://:80/?token=x", true, "ws://:80/?token=x", "malformed ws or wss URL"},
      {"ws://h:/?token=x", true, "ws://h:/?token=x", "", false, "h", "80", "h:", "/?token=x"},
      {"ws://h:80:81/?token=x", false, "invalid port after host"},
      {"ws://h:+80/?token=x", false, "invalid port after host"},
      {"ws://h:-1/?token=x", false, "invalid port after host"},
      {"ws://h:0080/?token=x", true, "ws://h:0080/?token=x", "", false, "h", "0080", "h:0080", "/?token=x"},
      {"ws://h:65535/?token=x", true, "ws://h:65535/?token=x", "", false, "h", "65535", "h:65535", "/?token=x"},
      {"ws://h:65536/?token=x", true, "ws://h:65536/?token=x", "dial tcp: address 65536: invalid port"},
      {"ws://h:4294967296/?token=x", true, "ws://h:4294967296/?token=x", "dial tcp: address 4294967296: invalid port"},
      {"ws://[::1]/?token=x", true, "ws://[::1]/?token=x", "", false, "::1", "80", "[::1]", "/?token=x"},
      {"ws://[::1]:443/?token=x", true, "ws://[::1]:443/?token=x", "", false, "::1", "443", "[::1]:443", "/?token=x"},
      {"ws://[::1]x/?token=x", false, "invalid character in host name"},
      {"ws://[::1]:x/?token=x", false, "invalid port after host"},
      {"ws://[::1/?token=x", false, "missing ']' in host"},
      {"ws://::1]/?token=x", false, "invalid port after host"},
      {"ws://[zz]/?token=x", false, "invalid character in host name"},
      {"ws://[v1.x]/?token=x", true, "ws://[v1.x]/?token=x", "", false, "v1.x", "80", "[v1.x]", "/?token=x"},
      {"ws://[fe80::1%25eth0]/?token=x", false, "invalid character in host name"},
      {"ws://[fe80::1%eth0]/?token=x", false, "invalid character in host name"},
      {"ws://[]/?token=x", false, "invalid character in host name"},
      {"ws://[::ffff:1.2.3.4]/?token=x", true, "ws://[::ffff:1.2.3.4]/?token=x", "", false, "::ffff:1.2.3.4", "80", "[::ffff:1.2.3.4]", "/?token=x"},
      {"ws://1.2.3.4/?token=x", true, "ws://1.2.3.4/?token=x", "", false, "1.2.3.4", "80", "1.2.3.4", "/?token=x"},
      {"ws://1.2.3.256/?token=x", true, "ws://1.2.3.256/?token=x", "", false, "1.2.3.256", "80", "1.2.3.256", "/?token=x"},
      {"ws://h_x/?token=x", true, "ws://h_x/?token=x", "", false, "h_x", "80", "h_x", "/?token=x"},
      {"ws://h~x/?token=x", true, "ws://h~x/?token=x", "", false, "h~x", "80", "h~x", "/?token=x"},
      {"ws://h!$&'()*+,;=/?token=x", true, "ws://h!$&'()*+,;=/?token=x", "", false, "h!$&'()*+,;=", "80", "h!$&'()*+,;=", "/?token=x"},
      {"ws://%41/?token=x", true, "ws://%41/?token=x", "", false, "%41", "80", "%41", "/?token=x"},
      {"ws://h%41/?token=x", true, "ws://h%41/?token=x", "", false, "h%41", "80", "h%41", "/?token=x"},
      {"ws://h%2/?token=x", false, "invalid character in host name"},
      {"ws://h%zz/?token=x", false, "invalid character in host name"},
      {"ws://h%c3%a9/?token=x", true, "ws://h%c3%a9/?token=x", "", false, "h%c3%a9", "80", "h%c3%a9", "/?token=x"},
      {"ws://h\xc3\xa9/?token=x", false, "invalid character in host name"},
      {"ws://h\"x/?token=x", false, "invalid character in host name"},
      {"ws://h<x/?token=x", false, "invalid character in host name"},
      {"ws://h{x/?token=x", false, "invalid character in host name"},
      {"ws://h`x/?token=x", false, "invalid character in host name"},
      {"ws://h^x/?token=x", false, "invalid character in host name"},
      {"ws://h|x/?token=x", false, "invalid character in host name"},
      {"ws://h\\x/?token=x", false, "invalid character in host name"},
      {"ws://h x/?token=x", false, "invalid character in host name"},
      {"ws://user@h/?token=x", true, "ws://user@h/?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws://user:pw@h/?token=x", true, "ws://user:pw@h/?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws://us er@h/?token=x", false, "net/url: invalid userinfo"},
      {"ws://us%zzer@h/?token=x", false, "net/url: invalid userinfo"},
      {"ws://us%41er@h/?token=x", true, "ws://us%41er@h/?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws://a@b@h/?token=x", false, "net/url: invalid userinfo"},
      {"ws://us/er@h/?token=x", true, "ws://us/er@h/?token=x", "", false, "us", "80", "us", "/er@h/?token=x"},
      {"ws://us[er@h/?token=x", false, "net/url: invalid userinfo"},
      {"ws://us\"er@h/?token=x", false, "net/url: invalid userinfo"},
      {"ws://@h/?token=x", true, "ws://@h/?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws://us:er:x@h:81/?token=x", true, "ws://us:er:x@h:81/?token=x", "", false, "h", "81", "h:81", "/?token=x"},
      {"ws://h/a b?token=x", true, "ws://h/a%20b?token=x", "", false, "h", "80", "h", "/a%20b?token=x"},
      {"ws://h/a%20b?token=x", true, "ws://h/a%20b?token=x", "", false, "h", "80", "h", "/a%20b?token=x"},
      {"ws://h/a%2?token=x", false, "invalid URL escape"},
      {"ws://h/a%zz?token=x", false, "invalid URL escape"},
      {"ws://h/a%?token=x", false, "invalid URL escape"},
      {"ws://h/a[b]?token=x", true, "ws://h/a%5Bb%5D?token=x", "", false, "h", "80", "h", "/a%5Bb%5D?token=x"},
      {"ws://h/a{b}|c\\d^e`f\"g<h>?token=x", true, "ws://h/a%7Bb%7D%7Cc%5Cd%5Ee%60f%22g%3Ch%3E?token=x", "", false, "h", "80", "h", "/a%7Bb%7D%7Cc%5Cd%5Ee%60f%22g%3Ch%3E?token=x"},
      {"ws://h/\xc3\xa9?token=x", true, "ws://h/%C3%A9?token=x", "", false, "h", "80", "h", "/%C3%A9?token=x"},
      {"ws://h/a:b?token=x", true, "ws://h/a:b?token=x", "", false, "h", "80", "h", "/a:b?token=x"},
      {"ws://h/a@b?token=x", true, "ws://h/a@b?token=x", "", false, "h", "80", "h", "/a@b?token=x"},
      {"ws://h/a?b?token=x", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://h/?token=x%", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://h/?token=x%2", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://h/?token=x%zz&token=y", true, "ws://h/?token=x%25zz&token=y", "", false, "h", "80", "h", "/?token=x%25zz&token=y"},
      {"ws://h/?token=%78", true, "ws://h/?token=%78", "", false, "h", "80", "h", "/?token=%78"},
      {"ws://h/?tok%65n=x", true, "ws://h/?tok%65n=x", "", false, "h", "80", "h", "/?tok%65n=x"},
      {"ws://h/?tok%65n=x&token=", true, "ws://h/?tok%65n=x&token=", "", false, "h", "80", "h", "/?tok%65n=x&token="},
      {"ws://h/?%74oken=x", true, "ws://h/?%74oken=x", "", false, "h", "80", "h", "/?%74oken=x"},
      {"ws://h/?token=x y", true, "ws://h/?token=x%20y", "", false, "h", "80", "h", "/?token=x%20y"},
      {"ws://h/?token=x+y", true, "ws://h/?token=x+y", "", false, "h", "80", "h", "/?token=x+y"},
      {"ws://h/?token=[x]", true, "ws://h/?token=%5Bx%5D", "", false, "h", "80", "h", "/?token=%5Bx%5D"},
      {"ws://h/?token={x}", true, "ws://h/?token=%7Bx%7D", "", false, "h", "80", "h", "/?token=%7Bx%7D"},
      {"ws://h/?token=\xc3\xa9", true, "ws://h/?token=%C3%A9", "", false, "h", "80", "h", "/?token=%C3%A9"},
      {"ws://h/?token=x#", true, "ws://h/?token=x#", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/?token=x#frag", true, "ws://h/?token=x#frag", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/?token=x#fr ag", true, "ws://h/?token=x#fr%20ag", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/?token=x#fr%zz", false, "invalid URL escape"},
      {"ws://h/?token=x#a#b", true, "ws://h/?token=x#a%23b", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/?token=x#[a]", true, "ws://h/?token=x#%5Ba%5D", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/#?token=x", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://h/?a=1&&token=x", true, "ws://h/?a=1&&token=x", "", false, "h", "80", "h", "/?a=1&&token=x"},
      {"ws://h/?a=1;b=2&token=x", true, "ws://h/?a=1;b=2&token=x", "", false, "h", "80", "h", "/?a=1;b=2&token=x"},
      {"ws://h/?token=x;y", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://h/?=x&token=y", true, "ws://h/?=x&token=y", "", false, "h", "80", "h", "/?=x&token=y"},
      {"ws://h?token=x", true, "ws://h?token=x", "", false, "h", "80", "h", "/?token=x"},
      {"ws://h/p/../q?token=x", true, "ws://h/p/../q?token=x", "", false, "h", "80", "h", "/p/../q?token=x"},
      {"ws:opaque?token=x", true, "ws:opaque?token=x", "malformed ws or wss URL"},
      {"wss:opaque/path?token=x", true, "wss:opaque/path?token=x", "malformed ws or wss URL"},
      {"ws:?token=x", true, "ws:?token=x", "malformed ws or wss URL"},
      {"ws:", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"ws://", false, "XiaoZhi MCP URL must be the full Android app URL including token"},
      {"wss", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"w s://h/?token=x", false, "invalid character in URL"},
      {"1ws://h/?token=x", false, "invalid character in URL"},
      {"ws+x://h/?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {":ws://h/?token=x", false, "missing protocol scheme"},
      {"//h/?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"/p?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"ws//h/?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"ws://h/?token=x\x09y", false, "net/url: invalid control character in URL"},
      {"ws://h/?token=xy", true, "ws://h/?token=xy", "", false, "h", "80", "h", "/?token=xy"},
      {" ws://h/?token=x", false, "invalid character in URL"},
      {"ws://h/?token=x ", true, "ws://h/?token=x%20", "", false, "h", "80", "h", "/?token=x%20"},
      {"ws://h:80x/?token=x", false, "invalid port after host"},
      {"ws://h:8 0/?token=x", false, "invalid port after host"},
      {"ws://h:/p?token=x", true, "ws://h:/p?token=x", "", false, "h", "80", "h:", "/p?token=x"},
      {"ws://[::1]:/?token=x", true, "ws://[::1]:/?token=x", "", false, "::1", "80", "[::1]:", "/?token=x"},
      {"ws://h:99999/?token=x", true, "ws://h:99999/?token=x", "dial tcp: address 99999: invalid port"},
      {"ws://h.example.test./?token=x", true, "ws://h.example.test./?token=x", "", false, "h.example.test.", "80", "h.example.test.", "/?token=x"},
      {"ws://-h-/?token=x", true, "ws://-h-/?token=x", "", false, "-h-", "80", "-h-", "/?token=x"},
      {"ws://h/?token=x&token=y", true, "ws://h/?token=x&token=y", "", false, "h", "80", "h", "/?token=x&token=y"},
      {"http://h/?token=x", false, "XiaoZhi MCP URL must start with ws:// or wss://"},
      {"ws://h/?token=x\x01y", false, "net/url: invalid control character in URL"},
      {"ws://h/?token=x\x7f", false, "net/url: invalid control character in URL"},
      {"ws://h/?token=x\ny", false, "net/url: invalid control character in URL"},
      {std::string_view("ws://h/?token=x\0y", 18), false, "net/url: invalid control character in URL"},
      {"ws://h\x01/?token=x", false, "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    // The trace goes through std::string so that the full length of the view is printed, including
    // bytes after a NUL.
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    auto got = xiaoZhiEndpoint(c.raw);
    // For a refused URL there is no Endpoint to look into, so its message is the whole outcome.
    // Some of these turn on how the query is split: in /a?b?token=x only the first question mark
    // starts it, so the name is b?token and no token is found.
    if (!c.taken) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Checked before the address, because a URL that no dial can use still has its rewritten text
    // returned.
    EXPECT_EQ(got->url, c.text);
    // Refers into got, which lives until the end of this pass of the loop.
    const auto& a = got->address;
    // Looks at the first character, so the default "" means that the address has to be usable.
    if (*c.dial_error != 0) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.dial_error);
      // The dial's error may quote the port, as in "address 99999", but nothing else of the URL.
      // The rows that use secret as their token make this search meaningful.
      EXPECT_EQ(a.error().message().find("secret"), std::string::npos);
      continue;
    }
    // Has to stop the test on failure, as the comparisons below read through a.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->host_header, c.host_header);
    // The target is built from the escaped URL, so a space in the path shows up here as %20, just
    // as it does in the URL compared above.
    EXPECT_EQ(a->target, c.target);
  }
}

}  // namespace
}  // namespace bridge
