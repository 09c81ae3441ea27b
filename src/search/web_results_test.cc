#include "search/web_results.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "search/web_results_internal.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;

std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(TOVRIK_SOURCE_DIR "/src/search/testdata/") + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hand-written: blocks of one nested div each.
std::string Fixture() { return ReadFixture("ddg_results.html"); }

// In the shape of the live page: two ads first, then hits whose title and
// snippet stand apart by a URL line (favicon link, shown URL, sometimes a
// date), each block closed after a clearing div.
std::string LiveFixture() { return ReadFixture("ddg_results_live.html"); }

struct WantHit {
  const char* title;
  const char* url;
  const char* snippet;
};

const WantHit kLiveHits[] = {
    {"How to Choose a Garden Hose & Reel",
     "https://garden.example/guides/hose-reels?page=1&sort=top",
     "A good hose & reel keep a yard tidy. Here's what to look for: length, diameter and "
     "couplings that won't leak."},
    {"Hose Reels - The Hardware Store", "https://www.hardware.example/c/hose-reels",
     "Get free shipping on qualified Hose Reels or buy online & pick up in store today."},
    {"Which reel & why? - Gardeners' Forum", "https://forum.example/t/which-reel-%26-why/4411",
     "I've had the cart reel for years & it's still fine."},
    {"Garden hose - Wiki", "https://wiki.example/wiki/Garden_hose", ""},
};

TEST(ParseDuckDuckGoResultsTest, HandWrittenResultPage) {
  auto results = parseDuckDuckGoResults(Fixture(), 10);
  ASSERT_EQ(results.size(), 6u);
  struct Want {
    const char* title;
    const char* url;
    const char* snippet;
  } want[] = {
      {"Example One", "https://example.com/one?a=1%20b", "First & best 'one\" with a bold word"},
      {"Two", "https://example.org/two", "Se cond hit"},  // the no-break space is trimmed
      {"Thr ee", "//duckduckgo.com/l/?kh=-1&rut=x", ""},
      {"Four", "https://four.test/?q=a+b", "Fourth snippet"},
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

// The URL line between title and snippet does not end the block, and the
// ads before the hits are neither hits nor counted toward the limit.
TEST(ParseDuckDuckGoResultsTest, LivePageShape) {
  for (int limit : {10, 4, 2}) {
    SCOPED_TRACE(limit);
    auto results = parseDuckDuckGoResults(LiveFixture(), limit);
    ASSERT_EQ(results.size(), static_cast<size_t>(std::min(limit, 4)));
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].title, kLiveHits[i].title);
      EXPECT_EQ(results[i].url, kLiveHits[i].url);
      EXPECT_EQ(results[i].snippet, kLiveHits[i].snippet);
    }
  }
}

// Blocks as [start, end) pieces of the page: the opening tag as written
// through the closing div that balances it, the next opening, or the end.
TEST(FindResultBlockTest, Table) {
  const std::string open = "<div class=\"result results_links x\">";
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> want;
  } cases[] = {
      {"one nested div", "a" + open + "<div>t</div>\n </div></div>b",
       {open + "<div>t</div>\n </div>"}},
      {"two levels and a sibling",
       open + "<div><div>u</div></div><div class=\"clear\"></div></div>z</div>",
       {open + "<div><div>u</div></div><div class=\"clear\"></div></div>"}},
      {"letter case of tags", "<DIV CLASS=\"RESULT RESULTS_LINKS\"><Div>s</DIV></dIv>x",
       {"<DIV CLASS=\"RESULT RESULTS_LINKS\"><Div>s</DIV></dIv>"}},
      {"runs to the next block", open + "<div>a" + open + "b</div></div>",
       {open + "<div>a", open + "b</div>"}},
      {"runs to the end of the page", open + "<div>cut sh", {open + "<div>cut sh"}},
      {"a closing tag without its bracket", open + "x</div", {open + "x</div"}},
      {"a closing tag with blanks", open + "x</div >y", {open + "x</div"}},
      {"not a block: class not first", "<div id=a class=\"result results_links\">x</div>", {}},
      {"not a block: other class", "<div class=\"results\"><div>x</div></div>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    size_t pos = 0, start = 0, end = 0;
    while (FindResultBlock(c.page, pos, &start, &end)) {
      ASSERT_LT(start, end);
      ASSERT_LE(pos, start);
      got.push_back(c.page.substr(start, end - start));
      pos = end;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(IsSponsoredTest, Table) {
  struct Case {
    const char* block;
    const char* href;
    bool ad;
  } cases[] = {
      {"<div class=\"result results_links result--ad \">", "https://x.test/", true},
      {"<div class=\"result results_links\tRESULT--AD\">", "https://x.test/", true},
      {"<div class=\"result results_links result--ad--small\">", "https://x.test/", false},
      {"<div class=\"result results_links\"> result--ad", "https://x.test/", false},
      {"<div class=\"result results_links\">", "https://duckduckgo.com/y.js?ad_domain=a.test", true},
      {"<div class=\"result results_links\">", "//duckduckgo.com/y.js?u3=x", true},
      {"<div class=\"result results_links\">", "https://DuckDuckGo.com:443/y.js", true},
      {"<div class=\"result results_links\">", "https://html.duckduckgo.com/y.js", true},
      {"<div class=\"result results_links\">", "/y.js?ad_domain=a.test", true},
      {"<div class=\"result results_links\">", "https://shop.test/y.js", false},
      {"<div class=\"result results_links\">", "https://notduckduckgo.com/y.js", false},
      {"<div class=\"result results_links\">", "https://duckduckgo.com/y.jsx", false},
      {"<div class=\"result results_links\">", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.test%2Fy.js", false},
  };
  // A link that does not parse is no ad by its link.
  EXPECT_FALSE(IsSponsored("<div class=\"result results_links\">", nullptr));
  EXPECT_TRUE(IsSponsored("<div class=\"result results_links result--ad\">", nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.href);
    auto href = net::ParseURL(c.href);
    ASSERT_TRUE(href);
    EXPECT_EQ(IsSponsored(c.block, &*href), c.ad);
  }
}

// An ad found only by its link is skipped all the same, and a page cut off
// inside its last block still gives that block.
TEST(ParseDuckDuckGoResultsTest, AdByLinkAndPageCutShort) {
  std::string page =
      "<div class=\"result results_links\"><div>"
      "<a class=\"result__a\" href=\"//duckduckgo.com/y.js?ad_domain=a.test&amp;x=1\">Ad</a>"
      "<a class=\"result__snippet\" href=\"#\">buy</a></div></div>"
      "<div class=\"result results_links\"><div>"
      "<a class=\"result__a\" href=\"https://hit.test/\">Hit</a><div><span>hit.test</span></div>"
      "<a class=\"result__snippet\" href=\"#\">kept</a></div></div>"
      "<div class=\"result results_links\"><div>"
      "<a class=\"result__a\" href=\"https://cut.test/\">Cut</a>"
      "<a class=\"result__snippet\" href=\"#\">short</a";
  auto results = parseDuckDuckGoResults(page + ">", 10);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].title, "Hit");
  EXPECT_EQ(results[0].snippet, "kept");
  EXPECT_EQ(results[1].url, "https://cut.test/");
  EXPECT_EQ(results[1].snippet, "short");
  results = parseDuckDuckGoResults(page, 10);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].snippet, "");  // the snippet's closing tag never came
}

// The uddg value is the target encoded once: decoded once it is the target,
// its own escapes kept. Only a value that is not yet an absolute URL then
// (a target encoded twice) is decoded again.
TEST(NormalizeDuckDuckGoURLTest, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"escaped space and plus kept",
       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.test%2Fa%2520b%2Bc&rut=1", "https://x.test/a%20b+c"},
      {"escaped ampersand kept in a query value",
       "/l/?uddg=https%3A%2F%2Fx.test%2F%3Fq%3Da%2526b%26c%3D1", "https://x.test/?q=a%26b&c=1"},
      {"escaped number sign kept", "/l/?uddg=https%3A%2F%2Fx.test%2Fc%2523", "https://x.test/c%23"},
      {"escaped slash kept", "/l/?uddg=https%3A%2F%2Fx.test%2Fa%252Fb", "https://x.test/a%2Fb"},
      {"plus kept", "/l/?uddg=https%3A%2F%2Fx.test%2F%3Fq%3Da%2Bb", "https://x.test/?q=a+b"},
      {"any scheme counts", "/l/?uddg=ftp%3A%2F%2Fx.test%2Fa%2520b", "ftp://x.test/a%20b"},
      {"encoded twice", "/l/?uddg=https%253A%252F%252Fx.test%252Fp%253Fq%253Da%252Bb",
       "https://x.test/p?q=a+b"},
      {"encoded twice, an escape of its own",
       "/l/?uddg=https%253A%252F%252Fx.test%252Fa%252520b", "https://x.test/a%20b"},
      {"no scheme: decoded again", "/l/?uddg=%2F%2Fx.test%2Fa%2520b", "//x.test/a b"},
      {"scheme without slashes: decoded again", "/l/?uddg=mailto%3Aa%2540b.test", "mailto:a@b.test"},
      {"first value only", "/l/?rut=1&uddg=https%3A%2F%2Fx.test%2F&uddg=second", "https://x.test/"},
      {"no uddg", "//duckduckgo.com/l/?rut=1", "//duckduckgo.com/l/?rut=1"},
      {"no query", "https://plain.test/page", "https://plain.test/page"},
      {"empty uddg", "/l/?uddg=", "/l/?uddg="},
      {"a malformed pair is dropped", "/l/?uddg=%zz&uddg=ok", "ok"},
      {"decoded twice", "/l/?uddg=100%2525", "100%"},
      {"second decoding fails: once decoded", "/l/?uddg=100%25zz", "100%zz"},
      {"absolute with a stray percent: once decoded",
       "/l/?uddg=https%3A%2F%2Fx.test%2F100%25zz", "https://x.test/100%zz"},
      {"does not parse", "http://a b/?uddg=x", "http://a b/?uddg=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeDuckDuckGoURL(c.in), c.want);
  }
}

// The program's endpoint, and the request URL it makes of a query: the very
// URL its text parses to.
TEST(ResultPageEndpointTest, IsTheOneItsTextNames) {
  net::URL endpoint = FetchOptions{}.results_endpoint;
  EXPECT_EQ(endpoint.String(), "https://html.duckduckgo.com/html/");
  endpoint.raw_query = "q=" + net::QueryEscape("a b&c");
  auto parsed = net::ParseURL("https://html.duckduckgo.com/html/?q=a+b%26c");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(endpoint.String(), parsed->String());
  EXPECT_EQ(endpoint.host, parsed->host);
  EXPECT_EQ(endpoint.path, parsed->path);
  EXPECT_EQ(endpoint.raw_query, parsed->raw_query);
  EXPECT_EQ(endpoint.RequestURI(), "/html/?q=a+b%26c");
}

class SearchWebTest : public ::testing::Test {
 protected:
  FetchOptions OptionsFor(const LoopbackServer& server) {
    FetchOptions options;
    options.address.blocked = [](const net::IP&) { return false; };
    options.results_endpoint = *net::ParseURL(server.url("/html/"));
    return options;
  }
};

TEST_F(SearchWebTest, SendsTheEscapedQueryAndNumbersTheHits) {
  std::string page = Fixture();
  LoopbackServer server([&](const Received&, Connection& conn) { conn.Send(Response("200 OK", page)); });
  auto text = searchWeb("a b&c", 3, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "3 web results for \"a b&c\":\n"
            "1. Example One\nhttps://example.com/one?a=1%20b\nFirst & best 'one\" with a bold word\n"
            "2. Two\nhttps://example.org/two\nSe cond hit\n"
            "3. Thr ee\n//duckduckgo.com/l/?kh=-1&rut=x");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/html/?q=a+b%26c");
  EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; tovrik-mcp/1.0)");
}

TEST_F(SearchWebTest, LivePageShape) {
  std::string page = LiveFixture();
  LoopbackServer server([&](const Received&, Connection& conn) { conn.Send(Response("200 OK", page)); });
  auto text = searchWeb("garden hose & reel", 10, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  std::string want = "4 web results for \"garden hose & reel\":\n";
  for (size_t i = 0; i < 4; ++i) {
    want += std::to_string(i + 1) + ". " + kLiveHits[i].title + "\n" + kLiveHits[i].url + "\n" +
            kLiveHits[i].snippet + "\n";
  }
  want.resize(want.size() - 2);  // the trim takes the last hit's empty snippet line
  EXPECT_EQ(*text, want);
}

TEST_F(SearchWebTest, NoHitsIsAResult) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("200 OK", "<html><body>No results.</body></html>"));
  });
  auto text = searchWeb("caf\xc3\xa9 \"x\"", 5, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "No web results found for \"caf\xc3\xa9 \\\"x\\\"\".");
}

// A throttled client gets 202 and an empty page: that is a failure.
TEST_F(SearchWebTest, AcceptedMeansThrottled) {
  LoopbackServer server([](const Received&, Connection& conn) { conn.Send(Response("202 Accepted", "")); });
  auto text = searchWeb("q", 5, OptionsFor(server));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "website returned 202 Accepted");
}

TEST_F(SearchWebTest, FetchErrorsPassUnchanged) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("503 Service Unavailable", "busy"));
  });
  auto text = searchWeb("q", 5, OptionsFor(server));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "website returned 503 Service Unavailable");
  // The real check applies to the endpoint as to any URL.
  FetchOptions real;
  real.results_endpoint = *net::ParseURL(server.url("/html/"));
  text = searchWeb("q", 5, real);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\"");
}

}  // namespace
}  // namespace search
