/*
 * Pins down the observable behaviour of URL parsing, write-back, reference resolution, query
 * coding and the host and port helpers. The tests are mostly tables of literal inputs with the
 * exact text expected back, so a change of wording, escaping or case shows up as a failing row.
 * Text goes through ParseURL first, and the parsed value or its error is then fed to String,
 * RFC3986Text, ResolveReference or ParseError. The default grammar and the stricter RFC 3986 one
 * are tested apart, since the same text may pass one and fail the other. The tests share no state,
 * so they can run in any order.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// One table row for the tests that need only an input and the text expected from it. Tests that
// compare more than one result declare their own row type.
struct Case {
  const char* in;
  const char* want;
};

// The fault and its piece come back apart; ParseError puts them in Go's
// words around the quoted text.
TEST(ParseURLTest, ErrorsReadLikeGoNetURL) {
  // Rows differ in where the reading stops. "1a:b" cannot have a scheme because it starts with a
  // digit, so its colon falls in the first path segment, while ":foo" has an empty scheme. The
  // piece after "[::1]" is reported as a port even without a colon. "%41" is well formed but
  // refused in a host, since it stands for the ASCII letter "A".
  const struct {
    const char* in;
    URLFault fault;
    // Empty for the faults that name no piece of the text; the comparison below still runs, so
    // such a fault must not carry one.
    const char* arg;
    const char* want;
  } cases[] = {
      {"http://a b.com/", URLFault::kInvalidHostCharacter, " ",
       "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {":foo", URLFault::kMissingScheme, "", "parse \":foo\": missing protocol scheme"},
      {"1a:b", URLFault::kColonInFirstSegment, "",
       "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://[::1", URLFault::kMissingBracket, "", "parse \"http://[::1\": missing ']' in host"},
      {"http://x:port/", URLFault::kInvalidPort, ":port",
       "parse \"http://x:port/\": invalid port \":port\" after host"},
      {"http://[::1]x/", URLFault::kInvalidPort, "x",
       "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://x/%zz", URLFault::kInvalidEscape, "%zz",
       "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", URLFault::kInvalidEscape, "%4", "parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://x/#%zz", URLFault::kInvalidEscape, "%zz",
       "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      {"http://a%41.com/", URLFault::kInvalidEscape, "%41",
       "parse \"http://a%41.com/\": invalid URL escape \"%41\""},
      {"http://x/\x7f", URLFault::kControlCharacter, "",
       "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {"http://x/\n", URLFault::kControlCharacter, "",
       "parse \"http://x/\\n\": net/url: invalid control character in URL"},
      {"http://us er@x/", URLFault::kInvalidUserinfo, "",
       "parse \"http://us er@x/\": net/url: invalid userinfo"},
      {"http://x{y}/", URLFault::kInvalidHostCharacter, "{",
       "parse \"http://x{y}/\": invalid character \"{\" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // The streamed text is evaluated only when the assertion fails, that is when `u` does hold a
    // URL, so the dereference is valid there. A failed ASSERT leaves the whole test, and later
    // rows are then not run.
    ASSERT_FALSE(u) << u->String();
    EXPECT_EQ(u.error().fault, c.fault);
    EXPECT_EQ(u.error().arg, c.arg);
    // The raw text is passed in again because the error holds only the fault and its piece.
    base::Error e = ParseError(c.in, u.error());
    EXPECT_EQ(e.message(), c.want);
    // Must stay fatal: the next line dereferences the cause.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), u.error().Reason());
  }
}

TEST(ParseURLTest, WritesBackWhatItRead) {
  const Case cases[] = {
      {"HTTP://Example.COM/a?b#c", "http://Example.COM/a?b#c"},
      {"http://x/a b", "http://x/a%20b"},
      {"http://x/a%20b", "http://x/a%20b"},
      {"http://x?q=a b", "http://x?q=a b"},
      {"http://x/\xc3\xbc", "http://x/%C3%BC"},
      {"http://x/a;b=c,d!$'()*+:@[]", "http://x/a;b=c,d!$'()*+:@[]"},
      {"//host/l/?uddg=1", "//host/l/?uddg=1"},
      {"mailto:a@b", "mailto:a@b"},
      {"http://x/path?", "http://x/path?"},
      {"http:///path", "http:///path"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"/rel/path", "/rel/path"},
      {"?q", "?q"},
      {"", ""},
      {"http://x/#", "http://x/"},
      {"http://user:pw@x/", "http://user:pw@x/"},
      {"http://x", "http://x"},
      {"http://x:80", "http://x:80"},
      {"https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com&rut=1",
       "https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com&rut=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().Reason();
    EXPECT_EQ(u->String(), c.want);
  }
}

TEST(ParseURLTest, Parts) {
  // The upper-case scheme, userinfo, bracketed host, port, query and fragment are all present at
  // once, so a part that swallows its neighbour is noticed. RequestURI must leave out the
  // fragment.
  auto u = ParseURL("HTTPS://user@[::1]:8443/p?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/p?q=1");
  EXPECT_EQ(u->fragment, "f");

  // With no path the request line still needs "/", and Hostname does not fold case, so a caller
  // comparing names has to do that itself.
  u = ParseURL("http://Docs.LocalHost:8080");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "Docs.LocalHost");
  EXPECT_EQ(u->RequestURI(), "/");

  u = ParseURL("http://ex%C3%A4mple.com/");  // a host is percent-decoded
  ASSERT_TRUE(u);
  // The literal is the two UTF-8 bytes of the decoded character. A hex escape in C++ takes in each
  // hex digit that follows it, so this works only because "m" is not one.
  EXPECT_EQ(u->Hostname(), "ex\xc3\xa4mple.com");
  EXPECT_EQ(u->String(), "http://ex%C3%A4mple.com/");

  u = ParseURL("http://x/a b?c d|e");
  ASSERT_TRUE(u);
  // RequestURI escapes the space and "|" in the query, unlike String, which leaves a query's space
  // as written.
  EXPECT_EQ(u->RequestURI(), "/a%20b?c%20d%7Ce");
}

// RFC 3986 section 5.4: every normal and abnormal example.
TEST(ResolveReferenceTest, RFC3986Examples) {
  // The merged path drops the base's last segment: "g;x=1/../y" becomes "/b/c/g;x=1/../y" and then
  // "/b/c/y". Surplus ".." steps stop at the root, and dots in a query or fragment are plain text.
  // "http:g" stays as it is, because a reference with its own scheme is not taken as relative even
  // when the schemes match.
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  // The base has a parameter in its last segment and a query, which shows when each is kept: ""
  // keeps both, "?y" replaces only the query, and "g" replaces both.
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ref = ParseURL(c.in);
    ASSERT_TRUE(ref) << ref.error().Reason();
    auto got = ResolveReference(*base, *ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(ResolveReferenceTest, PageLinks) {
  // Cases beyond the RFC's list: a base with an empty path must still gain a "/" before "about", a
  // "//" reference takes only the scheme from the base, and a query-only reference keeps the port
  // and path.
  const struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://site.test", "about", "https://site.test/about"},
      {"https://site.test/a/b.html", "//cdn.test/x", "https://cdn.test/x"},
      {"http://site.test/a/", "b c.html", "http://site.test/a/b%20c.html"},
      {"http://site.test:8080/a", "?page=2", "http://site.test:8080/a?page=2"},
      // An IPv6 host keeps the form it was written in, wherever it comes from.
      {"http://site.test/", "http://[::1]/x", "http://[::1]/x"},
      {"http://site.test/", "//[fe80::A:1]:8080/x", "http://[fe80::A:1]:8080/x"},
      {"http://[2001:db8::1]:81/a/b", "../c", "http://[2001:db8::1]:81/c"},
      {"http://[::ffff:10.0.0.1]/a", "b", "http://[::ffff:10.0.0.1]/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = ResolveReference(*ParseURL(c.base), *ParseURL(c.ref));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->String(), c.want);
  }
}

TEST(QueryTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(QueryEscape("\xc3\xbc~-_.*/"), "%C3%BC~-_.%2A%2F");
  // Decoding is a single pass: "%25" gives "%", and the "20" after it must not be read as part of
  // a new escape.
  EXPECT_EQ(*QueryUnescape("%2520"), "%20");
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  // The piece reported is at most three bytes, cut short at the end of the text, and shown as
  // written: "%a+" keeps its "+" instead of a space.
  const Case bad[] = {{"%zz", "invalid URL escape \"%zz\""},
                      {"ab%", "invalid URL escape \"%\""},
                      {"%a", "invalid URL escape \"%a\""},
                      {"%a+b", "invalid URL escape \"%a+\""}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = QueryUnescape(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(QueryTest, ParseQueryDropsMalformedPairs) {
  // Of the seven pieces, "b=%zz" and "c=3;x" are dropped whole and the empty one is skipped.
  // Repeated keys stay as separate pairs in order, and "flag" without "=" gets an empty value.
  auto pairs = ParseQuery("a=1&b=%zz&c=3;x&&uddg=x+y&uddg=2&flag");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"uddg", "x y"}, {"uddg", "2"}, {"flag", ""}};
  EXPECT_EQ(pairs, want);
}

TEST(QueryTest, QueryValueIsTheFirstKeptValue) {
  // Dropped pairs do not count as the first: "a=1;token=x" goes as a whole, so "y" wins. An empty
  // value does count, so "token=&token=b" gives "". Keys are compared after decoding ("tok%65n" is
  // "token") and with their case.
  const struct {
    const char* query;
    const char* want;
  } cases[] = {
      {"token=a&token=b", "a"},
      {"token=&token=b", ""},
      {"a=1;token=x&token=y", "y"},
      {"token=%zz&token=ok", "ok"},
      {"x=1&tok%65n=a+b%21", "a b!"},
      {"Token=x", ""},
      {"token", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValue(c.query, "token"), c.want);
  }
}

TEST(URLTextTest, SchemeAndAuthorityEnds) {
  // The refused rows each break one rule: an empty scheme, a leading digit, an underscore, or no
  // colon at all.
  const struct {
    const char* text;
    size_t scheme_end;
  } schemes[] = {
      {"wss://h/", 3}, {"a+b-c.d:x", 7}, {"A1:", 2}, {":x", std::string_view::npos},
      {"1a:x", std::string_view::npos}, {"a_b:x", std::string_view::npos},
      {"abc", std::string_view::npos}, {"", std::string_view::npos},
  };
  for (const auto& c : schemes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SchemeEnd(c.text), c.scheme_end);
  }
}

TEST(URLTextTest, SplitHostPort) {
  // Brackets are removed with or without a port, and a trailing colon is dropped with its empty
  // port. "h:x1" stays whole because what follows the colon is not all digits.
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"h", "h", ""},          {"h:81", "h", "81"},    {"h:", "h", ""},
      {"[::1]:9", "::1", "9"}, {"[::1]", "::1", ""},   {"[::1]:", "::1", ""},
      {"h:x1", "h:x1", ""},    {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    HostPort got = SplitHostPort(c.in);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
}

TEST(URLTextTest, PortNumber) {
  // 65535 and 65536 sit on either side of the limit. 4294967377 is 2^32 + 81, which would pass as
  // port 81 if the sum were kept in 32 bits and allowed to wrap.
  const struct {
    const char* text;
    // Wider than the uint16_t result, so that -1 cannot collide with a real port.
    int want;  // -1: refused
  } cases[] = {
      {"0", 0},   {"80", 80},  {"000080", 80}, {"65535", 65535}, {"65536", -1},
      {"99999", -1}, {"4294967377", -1}, {"", -1}, {"8a", -1},  {"+1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = PortNumber(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "dial tcp: address " + std::string(c.text) + ": invalid port");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// RFC 3986's grammar: what Go takes and RFC 3986 refuses gets the fault Go
// would name for it; what both take reads alike, with the host as written.
TEST(URLGrammarTest, RFC3986RefusesWhatGoTakes) {
  // The last rows are the ones taken: an escaped ASCII letter in the host, an IP literal of the
  // "v" form, an IPv6 address ending in dotted IPv4, an escape in the userinfo, and a port left
  // empty after its colon. A zone such as "%25eth0" is refused, as it is not part of an IPv6
  // address here.
  const struct {
    const char* raw;
    const char* want;  // the fault's reason without its piece; "" when taken
  } cases[] = {
      {"ws://a@b@h/", "net/url: invalid userinfo"},
      {"ws://us%zzer@h/", "net/url: invalid userinfo"},
      {"ws://h\"x/", "invalid character in host name"},
      {"ws://h<x/", "invalid character in host name"},
      {"ws://h\xc3\xa9/", "invalid character in host name"},
      {"ws://[]/", "invalid character in host name"},
      {"ws://[zz]/", "invalid character in host name"},
      {"ws://[fe80::1%25eth0]/", "invalid character in host name"},
      {"ws://[::1]x/", "invalid character in host name"},
      {"ws://h%zz/", "invalid character in host name"},
      {"ws://h%zz/a%zz", "invalid character in host name"},  // read from the left
      // A second colon: RFC 3986 reads on as userinfo and stops at the end,
      // past the last colon, or at a byte userinfo may not hold before it.
      {"ws://h:80:81/", "invalid port after host"},
      {"ws://::1]:9/", "invalid character in host name"},
      {"ws://[::1]:]/", "invalid port after host"},
      {"ws://::1]@[:9/", "missing ']' in host"},
      {"ws://u:%w@h:81/", "net/url: invalid userinfo"},
      {"ws://u@h:8~1/", "invalid port after host"},
      {"w s://h/", "invalid character in URL"},
      {"1ws://h/", "invalid character in URL"},
      {"a%zz:b", "invalid URL escape"},
      {"ws:a%zz", "invalid URL escape"},
      {"ws://h/#a\x01", "net/url: invalid control character in URL"},
      {"ws://%41/", ""},
      {"ws://[v1.x]:9/", ""},
      {"ws://[::ffff:1.2.3.4]/", ""},
      {"ws://us%41er:p@h:81/", ""},
      {"ws://h:/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseURL(c.raw, URLGrammar::kRFC3986);
    // An empty `want` marks a text that must parse; its first byte is then the terminating zero.
    if (*c.want == 0) {
      EXPECT_TRUE(got.has_value()) << got.error().Reason();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().UnquotedReason(), c.want);
    }
  }
  // Go's own grammar takes the first of those and refuses an escape of an
  // ASCII byte in a host.
  EXPECT_TRUE(ParseURL("ws://a@b@h/").has_value());
  EXPECT_FALSE(ParseURL("ws://%41/").has_value());
  // The table compares reasons without the piece, so this checks the piece too: of "h:80:81" it is
  // the part from the last colon, not the first.
  EXPECT_EQ(ParseURL("ws://h:80:81/", URLGrammar::kRFC3986).error().Reason(),
            "invalid port \":81\" after host");
}

TEST(URLGrammarTest, RFC3986TextKeepsWhatWasWritten) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"WS://User@H%41:81/a b?q=[x]%zz#f#g", "ws://User@H%41:81/a%20b?q=%5Bx%5D%25zz#f%23g"},
      {"ws://?q", "ws://?q"},
      {"ws:/h", "ws:/h"},
      {"ws:///h", "ws:///h"},
      {"ws://h/?q#", "ws://h/?q#"},
      {"ws:op\xc3\xa9?q", "ws:op%C3%A9?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseURL(c.raw, URLGrammar::kRFC3986);
    ASSERT_TRUE(got.has_value()) << got.error().Reason();
    EXPECT_EQ(RFC3986Text(*got), c.want);
  }
}

TEST(URLErrorTest, UnquotedReasonLeavesThePieceOut) {
  // The errors are built by hand, without parsing, and the first four carry a piece that must not
  // appear in the result. The last two have none, so their wording is simply the full reason.
  const struct {
    URLError error;
    const char* want;
  } cases[] = {
      {{URLFault::kInvalidPort, ":x"}, "invalid port after host"},
      {{URLFault::kInvalidHostCharacter, " "}, "invalid character in host name"},
      {{URLFault::kInvalidEscape, "%zz"}, "invalid URL escape"},
      {{URLFault::kInvalidCharacter, " "}, "invalid character in URL"},
      {{URLFault::kMissingBracket, ""}, "missing ']' in host"},
      {{URLFault::kInvalidUserinfo, ""}, "net/url: invalid userinfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.UnquotedReason(), c.want);
}

}  // namespace
}  // namespace net
