/*
 * Tests the reading of a DuckDuckGo result page, from the single parsing steps up to a whole
 * searchWeb call. The parser tests run tables of markup or links against wanted values, and
 * fixture pages through parseDuckDuckGoResults. The searchWeb tests start a LoopbackServer that
 * answers with a chosen status and page, point the call at it through OptionsFor, and compare the
 * text or error that comes back. Time for the bot-check pause comes from clocks the tests hold, so
 * sixty seconds pass without sleeping. Handlers and clocks capture test variables by reference, so
 * those are declared first and outlive their users.
 */
#include "search/web_results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "search/bot_check.h"
#include "search/web_results_internal.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;

// The path is built on the source directory given at compile time, so the working directory does
// not matter. A file that cannot be opened gives an empty string, not a failure, and a wrong name
// shows only in the expectations that use the text.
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

// The fields are literals; EXPECT_EQ compares them by content because the other side is a
// std::string.
struct WantHit {
  const char* title;
  const char* url;
  const char* snippet;
};

// The hits in page order, as both live-page tests expect them. Character references are decoded in
// titles and snippets, but the "%26" in the forum URL stays an escape. The last hit must keep its
// empty snippet: SearchWebTest's LivePageShape relies on it when it trims the end of its wanted
// text.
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
  // The limit is above the six hits, so the end of the page stops the parse here, not the limit.
  auto results = parseDuckDuckGoResults(Fixture(), 10);
  ASSERT_EQ(results.size(), 6u);
  // The third link carries no "uddg" value, so its URL is wanted just as the page gives it,
  // without a scheme. Empty snippets stand for blocks that have none.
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
  // The size was asserted above, so the index stays inside `want`, which has six rows.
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
  // The third hit is the same one the parse with limit 10 gives, so a lower limit only cuts the
  // list and does not change what comes before the cut.
  EXPECT_EQ(results[2].title, "Thr ee");
  EXPECT_TRUE(parseDuckDuckGoResults("<html>nothing here</html>", 10).empty());
}

// The URL line between title and snippet does not end the block, and the
// ads before the hits are neither hits nor counted toward the limit.
TEST(ParseDuckDuckGoResultsTest, LivePageShape) {
  // The limits lie above, at and below the four hits, giving 4, 4 and 2 results. With limit 2 the
  // two leading ads would use up the whole limit if they were counted.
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
  // The extra class word "x" shows that a block is known by how its tag begins; what follows
  // "results_links" is free.
  const std::string open = "<div class=\"result results_links x\">";
  // `want` lists the pieces in page order and is empty when no block opens. A piece ends after the
  // bracket of the balancing "</div>", but right after "</div" when the bracket does not follow at
  // once, as in the two cases on closing tags.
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
    // Walks the page as a caller would, each search starting where the last block ended. In "runs
    // to the next block" the first piece is [0, 42): 36 characters of opening tag and 6 of
    // "<div>a". The second search starts at 42, exactly on the next opening, and so must accept a
    // block at `pos` itself.
    while (FindResultBlock(c.page, pos, &start, &end)) {
      // An empty block would leave `pos` where it was and the loop would not end, so this stops
      // the test at once.
      ASSERT_LT(start, end);
      // A block that began before `pos` would overlap the one before it.
      ASSERT_LE(pos, start);
      got.push_back(c.page.substr(start, end - start));
      pos = end;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(IsSponsoredTest, Table) {
  // The class word must match whole, in any letter case, and inside the opening tag. For the link,
  // the host must be duckduckgo.com or a subdomain, or be absent as in "/y.js", and the path
  // exactly "/y.js". A "y.js" inside the uddg value is part of the query and does not count.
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
  // The class word is enough alone, so an ad whose link does not parse is still recognised.
  EXPECT_TRUE(IsSponsored("<div class=\"result results_links result--ad\">", nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.href);
    auto href = net::ParseURL(c.href);
    // Guards the dereference below. The relative forms "//host/path" and "/path" have to parse
    // too, since some rows use them.
    ASSERT_TRUE(href);
    EXPECT_EQ(IsSponsored(c.block, &*href), c.ad);
  }
}

// An ad found only by its link is skipped all the same, and a page cut off
// inside its last block still gives that block.
TEST(ParseDuckDuckGoResultsTest, AdByLinkAndPageCutShort) {
  // Three blocks: an ad with no "result--ad" class word, a hit with a URL line between title and
  // snippet, and a hit that stops inside the "</a" of its snippet.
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
  // The added bracket completes the last closing tag, though the block's divs stay open. The
  // joined page is a temporary that ends with this statement; the results can be read afterwards
  // because they hold their own strings.
  auto results = parseDuckDuckGoResults(page + ">", 10);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].title, "Hit");
  EXPECT_EQ(results[0].snippet, "kept");
  EXPECT_EQ(results[1].url, "https://cut.test/");
  EXPECT_EQ(results[1].snippet, "short");
  // The same page without the bracket: the last block still counts as a hit for its title, and
  // only its snippet is lost.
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
       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.test%2Fa%2520b%2Bc&rut=1",
       "https://x.test/a%20b+c"},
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
      {"scheme without slashes: decoded again", "/l/?uddg=mailto%3Aa%2540b.test",
       "mailto:a@b.test"},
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

// Pages and pieces of pages that are the bot check, or only look like it.
TEST(IsBotCheckTest, Table) {
  // The rows fix what the check compares: class words by their beginning, the form's id as a
  // whole, and the action by its path, so a query after "/anomaly.js" is allowed. Quoting, letter
  // case and the order of attributes make no difference, and a form tag cut off before its bracket
  // still counts.
  struct Case {
    const char* name;
    std::string page;
    bool want;
  } cases[] = {
      {"the challenge page", ReadFixture("ddg_bot_check.html"), true},
      {"the no-results page", ReadFixture("ddg_no_results.html"), false},
      {"a result page", ReadFixture("ddg_results.html"), false},
      {"a live result page", ReadFixture("ddg_results_live.html"), false},
      {"the modal alone", "<div class=\"anomaly-modal__mask\"><p>bots</p></div>", true},
      {"a later class word", "<DIV id=m CLASS='x anomaly-modal__modal'>", true},
      {"unquoted class", "<section\nclass=anomaly-modal>", true},
      {"a word that only holds it", "<div class=\"my-anomaly-modal\">", false},
      {"another attribute", "<div data-class=\"anomaly-modal\">", false},
      {"text, not markup", "<p>&lt;div class=\"anomaly-modal__mask\"&gt; anomaly-modal</p>", false},
      {"the form alone",
       "<form method=post id=\"challenge-form\" action=\"//duckduckgo.com/anomaly.js?sv=html\">",
       true},
      {"the form, action first",
       "<FORM action='/anomaly.js' ID='challenge-form'><button>Submit</button></FORM>", true},
      {"the form cut off", "<form id=challenge-form action=/anomaly.js", true},
      {"the form posting elsewhere", "<form id=\"challenge-form\" action=\"/html/\">", false},
      {"another script", "<form id=\"challenge-form\" action=\"/anomaly.jsx\">", false},
      {"another form posting there", "<form id=\"search\" action=\"/anomaly.js\">", false},
      {"a longer id", "<form id=\"challenge-form-2\" action=\"/anomaly.js\">", false},
      {"the id on another element",
       "<div id=\"challenge-form\"></div><form action=\"/anomaly.js\">", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBotCheck(c.page), c.want);
  }
}

// A started pause runs 60 seconds from its latest start, on its own clock.
TEST(BotCheckPauseTest, RunsSixtySecondsFromTheLatestStart) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::chrono::steady_clock::time_point now{seconds(1000)};
  // The clock reads `now` by reference, so adding to `now` is all it takes to move the pause's
  // time.
  BotCheckPause pause([&] { return now; });
  // A pause that was never started does not run, so it holds back no first call.
  EXPECT_FALSE(pause.Running());
  pause.Start();
  EXPECT_TRUE(pause.Running());
  // 59.999 s after the start, the last millisecond inside the pause.
  now += seconds(59) + milliseconds(999);
  EXPECT_TRUE(pause.Running());
  // At exactly 60 s the pause is over: the end itself no longer belongs to it.
  now += milliseconds(1);
  EXPECT_FALSE(pause.Running());
  pause.Start();  // t = 60 s: runs to 120 s
  now += seconds(30);
  pause.Start();  // t = 90 s: runs to 150 s
  // t = 149 s: past the 120 s of the second start, so only the third start can keep the pause
  // running, up to but not including 150 s.
  now += seconds(59);
  EXPECT_TRUE(pause.Running());
  now += seconds(1);
  EXPECT_FALSE(pause.Running());
}

// The program's endpoint, and the request URL it makes of a query: the very
// URL its text parses to.
TEST(ResultPageEndpointTest, IsTheOneItsTextNames) {
  net::URL endpoint = FetchOptions{}.results_endpoint;
  EXPECT_EQ(endpoint.String(), "https://html.duckduckgo.com/html/");
  // raw_query takes the text already escaped; QueryEscape turns "a b&c" into "a+b%26c", with the
  // space as a plus sign.
  endpoint.raw_query = "q=" + net::QueryEscape("a b&c");
  auto parsed = net::ParseURL("https://html.duckduckgo.com/html/?q=a+b%26c");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(endpoint.String(), parsed->String());
  // Equal text could still come from parts split differently, so the parts are compared one by one
  // as well.
  EXPECT_EQ(endpoint.host, parsed->host);
  EXPECT_EQ(endpoint.path, parsed->path);
  EXPECT_EQ(endpoint.raw_query, parsed->raw_query);
  EXPECT_EQ(endpoint.RequestURI(), "/html/?q=a+b%26c");
}

// The fixture's calls share one bot-check pause, on a clock the test moves.
class SearchWebTest : public ::testing::Test {
 protected:
  FetchOptions OptionsFor(const LoopbackServer& server) {
    FetchOptions options;
    options.address.blocked = [](const net::IP&) { return false; };
    options.results_endpoint = *net::ParseURL(server.url("/html/"));
    // Only a pointer is handed over: all options made here lead to the fixture's one pause and
    // must not be used after the fixture is gone.
    options.bot_check_pause = &pause_;
    return options;
  }
  // The argument is converted to the steady clock's own duration on the way in, so count() is in
  // that clock's ticks whether the caller passes seconds or milliseconds.
  void Advance(std::chrono::steady_clock::duration d) { now_ += d.count(); }

  // Atomic because searchWeb may read the clock from several threads at once. Declared before
  // `pause_`, whose clock reads it, so that it is built first and destroyed last.
  std::atomic<std::chrono::steady_clock::rep> now_{0};
  BotCheckPause pause_{[this] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load()));
  }};
};

// Wanted both from the call that meets the check and from calls turned away while the pause runs.
constexpr const char* kBotCheckText =
    "DuckDuckGo answered with a bot check instead of results; try again in a few minutes";

TEST_F(SearchWebTest, SendsTheEscapedQueryAndNumbersTheHits) {
  std::string page = Fixture();
  LoopbackServer server([&](const Received&, Connection& conn) { conn.Send(Response("200 OK", page)); });
  auto text = searchWeb("a b&c", 3, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  // The third hit has no snippet, and the text ends with its URL, without a newline.
  EXPECT_EQ(*text,
            "3 web results for \"a b&c\":\n"
            "1. Example One\nhttps://example.com/one?a=1%20b\nFirst & best 'one\" with a bold word\n"
            "2. Two\nhttps://example.org/two\nSe cond hit\n"
            "3. Thr ee\n//duckduckgo.com/l/?kh=-1&rut=x");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // In the request the space is a plus sign and the ampersand is escaped; left bare, it would end
  // the value of q after "a b".
  EXPECT_EQ(requests[0].target, "/html/?q=a+b%26c");
  EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; tovrik-mcp/1.0)");
}

TEST_F(SearchWebTest, LivePageShape) {
  std::string page = LiveFixture();
  LoopbackServer server([&](const Received&, Connection& conn) { conn.Send(Response("200 OK", page)); });
  auto text = searchWeb("garden hose & reel", 10, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  std::string want = "4 web results for \"garden hose & reel\":\n";
  // Each hit is wanted as three lines, numbered from 1: title, URL and snippet, the last one
  // present even when empty.
  for (size_t i = 0; i < 4; ++i) {
    want += std::to_string(i + 1) + ". " + kLiveHits[i].title + "\n" + kLiveHits[i].url + "\n" +
            kLiveHits[i].snippet + "\n";
  }
  // Two characters go: the newline after the last URL and the one after the empty snippet.
  want.resize(want.size() - 2);  // the trim takes the last hit's empty snippet line
  EXPECT_EQ(*text, want);
}

TEST_F(SearchWebTest, NoHitsIsAResult) {
  LoopbackServer server([](const Received&, Connection& conn) {
    conn.Send(Response("200 OK", "<html><body>No results.</body></html>"));
  });
  auto text = searchWeb("caf\xc3\xa9 \"x\"", 5, OptionsFor(server));
  ASSERT_TRUE(text) << text.error().message();
  // The query is quoted with its own quotation marks escaped by a backslash, while the two bytes
  // of the é stay as they are.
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
  // These options keep the default address check that OptionsFor replaces. The server is up and
  // could answer, so the error can only come from the refusal.
  real.results_endpoint = *net::ParseURL(server.url("/html/"));
  text = searchWeb("q", 5, real);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "refusing to fetch private or local address 127.0.0.1 for host \"127.0.0.1\"");
}

// Pages without hits, told apart by their markup whatever the 2xx status:
// the challenge fails the call and starts the pause, a plain 202 fails as
// the fetch of any 202 would be reported, the no-results page is a result.
TEST_F(SearchWebTest, PagesWithoutHits) {
  struct Case {
    const char* name;
    const char* status;
    std::string page;
    const char* error;  // null: a result
    bool paused;
  } cases[] = {
      {"bot check, 200", "200 OK", ReadFixture("ddg_bot_check.html"), kBotCheckText, true},
      {"bot check, 202", "202 Accepted", ReadFixture("ddg_bot_check.html"), kBotCheckText, true},
      {"bot check, 203", "203 Non-Authoritative Information", ReadFixture("ddg_bot_check.html"),
       kBotCheckText, true},
      {"no results, 202", "202 Accepted", ReadFixture("ddg_no_results.html"),
       "website returned 202 Accepted", false},
      {"no results, 200", "200 OK", ReadFixture("ddg_no_results.html"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const Received&, Connection& conn) {
      conn.Send(Response(c.status, c.page));
    });
    // A pause of its own for each case, since one started by an earlier case would fail the later
    // ones with the bot-check text. Its clock stands still, so a pause once started is still
    // running when it is looked at below.
    BotCheckPause pause([] { return std::chrono::steady_clock::time_point(); });
    FetchOptions options = OptionsFor(server);
    options.bot_check_pause = &pause;
    auto text = searchWeb("qxzvbnm plorft", 5, options);
    if (c.error == nullptr) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, "No web results found for \"qxzvbnm plorft\".");
    } else {
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().message(), c.error);
    }
    EXPECT_EQ(pause.Running(), c.paused);
  }
}

// After a bot check no call reaches the result page for 60 seconds: each
// fails at once with the same text. Then the next one goes out.
TEST_F(SearchWebTest, NoRequestForSixtySecondsAfterABotCheck) {
  // Atomic because the test flips it while the server is up and the handler reads it.
  std::atomic<bool> challenge = true;
  const std::string check = ReadFixture("ddg_bot_check.html");
  const std::string results = Fixture();
  LoopbackServer server([&](const Received&, Connection& conn) {
    conn.Send(Response("200 OK", challenge ? check : results));
  });
  FetchOptions options = OptionsFor(server);
  auto text = searchWeb("q", 5, options);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), kBotCheckText);
  // From here on the server would answer with results, so further failures can only come from the
  // pause.
  challenge = false;
  // The steps add up: the calls go out at 0 ms, 30000 ms and 59999 ms after the check, the last
  // one a millisecond before the pause ends.
  for (auto step : {std::chrono::milliseconds(0), std::chrono::milliseconds(30000),
                    std::chrono::milliseconds(29999)}) {
    Advance(step);
    text = searchWeb("q", 5, options);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message(), kBotCheckText);
  }
  // Still the one connection of the first call: the three failed calls never reached the server.
  EXPECT_EQ(server.connections(), 1u);
  // Now 60000 ms after the check, the first moment at which a call may go out.
  Advance(std::chrono::milliseconds(1));
  text = searchWeb("q", 5, options);
  ASSERT_TRUE(text) << text.error().message();
  // The page holds six hits and the limit is 5, so the heading counts five.
  EXPECT_TRUE(text->starts_with("5 web results for \"q\":\n")) << *text;
  EXPECT_EQ(server.connections(), 2u);
}

// Calls running at once share the pause: every one that meets the check or
// comes after it fails with its text, and none goes out afterwards.
TEST_F(SearchWebTest, ConcurrentCallsShareThePause) {
  const std::string check = ReadFixture("ddg_bot_check.html");
  LoopbackServer server([&](const Received&, Connection& conn) {
    conn.Send(Response("202 Accepted", check));
  });
  FetchOptions options = OptionsFor(server);
  constexpr int kCalls = 6;
  // Sized beforehand so that each thread writes only its own element; the vector never grows while
  // they run, and no lock is needed.
  std::vector<std::string> errors(kCalls);
  {
    // The closing brace destroys the jthreads, which joins them, so `errors` and the connection
    // count are read only after every call has returned.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      calls.emplace_back([&, i] {
        auto text = searchWeb("q", 5, options);
        errors[i] = text ? "a result: " + *text : text.error().message();
      });
    }
  }
  for (const std::string& e : errors) EXPECT_EQ(e, kBotCheckText);
  // How many calls got out depends on timing: at least the one that met the check, at most all six
  // if they set out before any answer came back.
  size_t sent = server.connections();
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, static_cast<size_t>(kCalls));
  // The fixture's clock has not moved, so the pause is still running; the call fails and the
  // connection count below stays the same.
  EXPECT_FALSE(searchWeb("q", 5, options));
  EXPECT_EQ(server.connections(), sent);
}

}  // namespace
}  // namespace search
