#include "search/web_results.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;

std::string Fixture() {
  std::ifstream in(TOVRIK_SOURCE_DIR "/src/search/testdata/ddg_results.html");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParseDuckDuckGoResultsTest, HandWrittenResultPage) {
  auto results = parseDuckDuckGoResults(Fixture(), 10);
  ASSERT_EQ(results.size(), 6u);
  struct Want {
    const char* title;
    const char* url;
    const char* snippet;
  } want[] = {
      {"Example One", "https://example.com/one?a=1 b", "First & best 'one\" with a bold word"},
      {"Two", "https://example.org/two", "Se cond hit"},  // the no-break space is trimmed
      {"Thr ee", "//duckduckgo.com/l/?kh=-1&rut=x", ""},
      {"Four", "https://four.test/?q=a b", "Fourth snippet"},
      {"Five", "https://five.test/", "Fifth snippet"},
      {"Six", "https://six.test/", ""},
  };
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].title, want[i].title);
    EXPECT_EQ(results[i].url, want[i].url);
    EXPECT_EQ(results[i].snippet, want[i].snippet);
  }
}

TEST(ParseDuckDuckGoResultsTest, StopsAtTheLimitCountingOnlyBlocksWithTitles) {
  auto results = parseDuckDuckGoResults(Fixture(), 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].title, "Thr ee");
  EXPECT_TRUE(parseDuckDuckGoResults("<html>nothing here</html>", 10).empty());
}

TEST(NormalizeDuckDuckGoURLTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.test%2Fa%2520b%2Bc&rut=1", "https://x.test/a b c"},
      {"/l/?rut=1&uddg=https%3A%2F%2Fx.test%2F&uddg=second", "https://x.test/"},
      {"//duckduckgo.com/l/?rut=1", "//duckduckgo.com/l/?rut=1"},
      {"https://plain.test/page", "https://plain.test/page"},
      {"/l/?uddg=", "/l/?uddg="},
      {"/l/?uddg=%zz&uddg=ok", "ok"},              // a malformed pair is dropped
      {"/l/?uddg=100%2525", "100%"},
      {"/l/?uddg=100%25zz", "100%zz"},             // second decoding fails: once decoded
      {"http://a b/?uddg=x", "http://a b/?uddg=x"},  // does not parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeDuckDuckGoURL(c.in), c.want);
  }
}

class SearchWebTest : public ::testing::Test {
 protected:
  FetchOptions optionsFor(const LoopbackServer& server) {
    FetchOptions options;
    options.address.blocked = [](const IP&) { return false; };
    options.results_endpoint = server.url("/html/");
    return options;
  }
};

TEST_F(SearchWebTest, SendsTheEscapedQueryAndNumbersTheHits) {
  std::string page = Fixture();
  LoopbackServer server([&](const Received&, Connection& conn) { conn.Send(Response("200 OK", page)); });
  auto text = searchWeb("a b&c", 3, optionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "3 web results for \"a b&c\":\n"
            "1. Example One\nhttps://example.com/one?a=1 b\nFirst & best 'one\" with a bold word\n"
            "2. Two\nhttps://example.org/two\nSe cond hit\n"
            "3. Thr ee\n//duckduckgo.com/l/?kh=-1&rut=x");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/html/?q=a+b%26c");
  EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; tovrik-mcp/1.0)");
}

TEST_F(SearchWebTest, NoHitsIsAResult) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("200 OK", "<html><body>No results.</body></html>"));
  });
  auto text = searchWeb("caf\xc3\xa9 \"x\"", 5, optionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "No web results found for \"caf\xc3\xa9 \\\"x\\\"\".");
}

// A throttled client gets 202 and an empty page: that is a failure.
TEST_F(SearchWebTest, AcceptedMeansThrottled) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("202 Accepted", "")); });
  auto text = searchWeb("q", 5, optionsFor(server));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "website returned 202 Accepted");
}

TEST_F(SearchWebTest, FetchErrorsPassUnchanged) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("503 Service Unavailable", "busy"));
  });
  auto text = searchWeb("q", 5, optionsFor(server));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "website returned 503 Service Unavailable");
  // The real check applies to the endpoint as to any URL.
  FetchOptions real;
  real.results_endpoint = server.url("/html/");
  text = searchWeb("q", 5, real);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\"");
}

}  // namespace
}  // namespace search
