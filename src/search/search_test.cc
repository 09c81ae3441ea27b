#include "search/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <sstream>

#include "search/bot_check.h"
#include "search/search_internal.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;

json::Object Args(const std::string& text) {
  auto v = json::Parse(text, json::Numbers::Double);
  EXPECT_TRUE(v) << text;
  return v->as_object();
}

TEST(NumberArgTest, TruncatesAndSaturates) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"{\"n\":0}", 0},
      {"{\"n\":-3}", -3},
      {"{\"n\":25}", 25},
      {"{\"n\":2.9}", 2},
      {"{\"n\":-2.9}", -2},
      {"{\"n\":1e300}", INT64_MAX},
      {"{\"n\":-1e300}", INT64_MIN},
      {"{\"n\":\"3\"}", 5},
      {"{\"n\":null}", 5},
      {"{\"m\":3}", 5},
      {"{\"n\":1,\"n\":7}", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(numberArg(Args(c.json), "n", 5), c.want);
  }
  EXPECT_EQ(numberArg(std::nullopt, "n", 5), 5);
  EXPECT_TRUE(boolArg(Args("{\"b\":\"false\"}"), "b", true));
  EXPECT_FALSE(boolArg(Args("{\"b\":false}"), "b", true));
  EXPECT_FALSE(boolArg(std::nullopt, "b", false));
}

TEST(SearchInternetTest, ArgumentErrors) {
  struct Case {
    const char* json;  // nullptr: no arguments at all
    const char* error;
  } cases[] = {
      {nullptr, "query is required"},
      {"{}", "query is required"},
      {"{\"query\":\" \\t \",\"url\":\"http://example.com\"}", "query is required"},
      {"{\"query\":5}", "query is required"},
      {"{\"query\":\"x\",\"url\":\"ftp://example.com/\"}", "only http and https URLs are allowed"},
      {"{\"query\":\"x\",\"url\":\"example.com\"}", "only http and https URLs are allowed"},
      {"{\"query\":\"x\",\"url\":\"http:///path\"}", "url must include a host"},
      {"{\"query\":\"x\",\"url\":\"http:example.com\"}", "url must include a host"},
      {"{\"query\":\"x\",\"url\":\"http://a b/\"}",
       "parse \"http://a b/\": invalid character \" \" in host name"},
      {"{\"query\":\"x\",\"url\":\"  http://localhost:8080/  \"}",
       "refusing to fetch local host \"localhost\""},
      {"{\"query\":\"x\",\"url\":\"http://10.0.0.1/\"}",
       "refusing to fetch private or local address 10.0.0.1 for host \"10.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(none)");
    std::optional<json::Object> a;
    if (c.json) a = Args(c.json);
    auto r = SearchInternet(a);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

class SearchInternetLoopbackTest : public ::testing::Test {
 protected:
  SearchInternetLoopbackTest()
      : server_([this](const Received& r, Connection& conn) {
          if (r.target.starts_with("/html/")) {
            conn.Send(Response("200 OK", results_));
          } else if (r.target == "/page") {
            conn.Send(Response("200 OK", page_));
          } else if (r.target == "/moved") {
            conn.Send(Response("301 Moved Permanently", "", "Location: /page\r\n"));
          } else {
            conn.Send(Response("404 Not Found", ""));
          }
        }) {
    options_.address.blocked = [](const net::IP&) { return false; };
    options_.results_endpoint = *net::ParseURL(server_.url("/html/"));
    std::ifstream in(TOVRIK_SOURCE_DIR "/src/search/testdata/ddg_results.html");
    std::stringstream s;
    s << in.rdbuf();
    results_ = s.str();
  }

  base::Result<std::string> Run(const std::string& json) {
    return SearchInternet(Args(json), options_);
  }

  std::string results_;
  std::string page_ = "<html><head><script>Needle in a script</script></head>"
                      "<body><h1>Title</h1><p>One needle, two NEEDLE.</p></body></html>";
  LoopbackServer server_;
  FetchOptions options_;
};

TEST_F(SearchInternetLoopbackTest, WithoutURLSearchesTheWeb) {
  // follow_links plays no part without a URL; the limit is clamped.
  auto r = Run("{\"query\":\"  x  \",\"follow_links\":true,\"max_results\":0}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("1 web results for \"x\":\n1. Example One\n")) << *r;
  r = Run("{\"query\":\"x\",\"max_results\":25}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("6 web results for \"x\":\n")) << *r;
  EXPECT_EQ(server_.requests().at(0).target, "/html/?q=x");
}

TEST_F(SearchInternetLoopbackTest, OnePage) {
  std::string url = server_.url("/page");
  auto r = Run("{\"query\":\"needle\",\"url\":\" " + url + " \"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "2 matches for \"needle\" on " + url +
                    ":\n1. Title One needle, two NEEDLE.\n2. Title One needle, two NEEDLE.");
  r = Run("{\"query\":\"needle\",\"max_results\":1.9,\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "1 matches for \"needle\" on " + url + ":\n1. Title One needle, two NEEDLE.");
  r = Run("{\"query\":\"script\",\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "No matches for \"script\" found on " + url + ".");
}

// The URL shown is the one asked for, not where a redirect led.
TEST_F(SearchInternetLoopbackTest, ShowsTheRequestedURL) {
  std::string url = server_.url("/moved");
  auto r = Run("{\"query\":\"title\",\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "1 matches for \"title\" on " + url + ":\n1. Title One needle, two NEEDLE.");
}

TEST_F(SearchInternetLoopbackTest, SinglePageFailureIsAnErrorSiteSearchIsNot) {
  std::string url = server_.url("/missing");
  auto r = Run("{\"query\":\"x\",\"url\":\"" + url + "\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "website returned 404 Not Found");
  r = Run("{\"query\":\"x\",\"follow_links\":true,\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "No matches for \"x\" found in 1 visited pages from " + url + ".");
}

// While the result page is left alone after a bot check, a search without
// URL fails at once, and page and site search go on.
TEST_F(SearchInternetLoopbackTest, BotCheckPauseHoldsOnlyTheResultPage) {
  BotCheckPause pause([] { return std::chrono::steady_clock::time_point(); });
  pause.Start();
  options_.bot_check_pause = &pause;
  auto r = Run("{\"query\":\"needle\"}");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message(),
            "DuckDuckGo answered with a bot check instead of results; try again in a few minutes");
  EXPECT_EQ(server_.connections(), 0u);
  std::string url = server_.url("/page");
  r = Run("{\"query\":\"needle\",\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("2 matches for \"needle\"")) << *r;
  r = Run("{\"query\":\"needle\",\"follow_links\":true,\"url\":\"" + url + "\"}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with("1 matches for \"needle\" in 1 visited pages from " + url)) << *r;
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/page");
}

// A call whose client has gone (its stop requested) ends with an error on
// every path, and asks nothing of the network.
TEST_F(SearchInternetLoopbackTest, AStoppedCallFailsWithoutFetching) {
  std::stop_source stop;
  stop.request_stop();
  options_.stop = stop.get_token();
  std::string url = server_.url("/page");
  for (std::string args : {std::string("{\"query\":\"needle\"}"),
                           "{\"query\":\"needle\",\"url\":\"" + url + "\"}",
                           "{\"query\":\"needle\",\"follow_links\":true,\"url\":\"" + url + "\"}"}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(Run(args));
  }
  EXPECT_EQ(server_.connections(), 0u);
}

}  // namespace
}  // namespace search
