#include "search/site_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include "base/utf8.h"
#include "search/page_text.h"
#include "search/site_search_internal.h"
#include "support/base/allocations.h"
#include "support/net/loopback_server.h"

namespace search {
namespace {

using namespace std::chrono_literals;

using testkit::Connection;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::Response;

TEST(NormalizeLinkTest, Table) {
  auto base = net::ParseURL("https://site.test/dir/page.html");
  ASSERT_TRUE(base);
  struct Case {
    const char* href;
    const char* want;  // "" for nothing, "!" + message for an error
  } cases[] = {
      {"#top", ""},
      {"", ""},
      {"   ", ""},
      {"mailto:someone@site.test", ""},
      {"MAILTO:someone@site.test", ""},
      {"Tel:+123", ""},
      {"JavaScript:void(0)", ""},
      {"data:text/html,hi", ""},
      {"ftp://files.test/x", ""},
      {"other.html#frag", "https://site.test/dir/other.html"},
      {"//cdn.test/x", "https://cdn.test/x"},
      {"?page=2", "https://site.test/dir/page.html?page=2"},
      {"../up", "https://site.test/up"},
      {"&#47;abs", "https://site.test/abs"},
      {" /spaced ", "https://site.test/spaced"},
      {"/a?x=1&amp;y=2", "https://site.test/a?x=1&y=2"},
      {"HTTP://Other.Test/Path", "http://Other.Test/Path"},
      {"http://a b/", "!parse \"http://a b/\": invalid character \" \" in host name"},
      // An absolute reference without "//" stays as written (opaque), as RFC
      // 3986 resolution gives it; fetching it fails later for want of a host.
      {"https:foo", "https:foo"},
      {"http:", "http:"},
      {"HTTPS:Bar#f", "https:Bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto got = normalizeLink(c.href, *base);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want + 1);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.want[0] == '\0') {
      EXPECT_FALSE(*got) << (*got)->String();
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->String(), c.want);
    }
  }
}

TEST(ExtractLinksTest, QuotedHrefsOnceInOrder) {
  auto base = net::ParseURL("http://site.test/");
  std::string html =
      "<a href=\"/one\">1</a> <A class=x HREF = '/two'>2</a> <a href=/unquoted>u</a>"
      "<a href=\"/one\">again</a> <a href=\"/one#frag\">frag</a> <a href=\"it's\">q</a>"
      "<a href=\"mailto:x@y\">m</a> <a href=\"http://bad host/\">b</a> <a\nhref=\"/three\">3</a>";
  std::vector<std::string> got;
  for (const net::URL& u : extractLinks(html, *base)) got.push_back(u.String());
  std::vector<std::string> want = {"http://site.test/one", "http://site.test/two",
                                   "http://site.test/it", "http://site.test/three"};
  EXPECT_EQ(got, want);
}

TEST(SameHostTest, IgnoresCasePortAndScheme) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://site.test/a", "https://SITE.test:8443/b", true},
      {"http://site.test/", "http://other.test/", false},
      {"http://[::1]:80/", "http://[::1]/", true},
      {"http://sub.site.test/", "http://site.test/", false},
      {"http://\xc3\x84.test/", "http://\xc3\xa4.test/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(sameHost(*net::ParseURL(c.a), *net::ParseURL(c.b)), c.same);
  }
}

// A loopback site: every *.test name resolves to the one server, which
// serves pages by host and path.
class SiteSearchTest : public ::testing::Test {
 protected:
  SiteSearchTest()
      : server_([this](const Received& r, Connection& conn) {
          std::string host = r.header("host");
          host = host.substr(0, host.find(':'));
          for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto it = pages_.find(host + r.target);
          if (it == pages_.end()) {
            conn.Send(Response("404 Not Found", "gone"));
          } else if (it->second.starts_with("REDIRECT ")) {
            conn.Send(Response("302 Found", "", "Location: " + it->second.substr(9) + "\r\n"));
          } else {
            conn.Send(Response("200 OK", it->second));
          }
        }) {
    options_.address.blocked = [](const net::IP&) { return false; };
    options_.address.resolve = [](const std::string&) -> base::Result<std::vector<net::IP>> {
      return std::vector<net::IP>{*net::ParseIP("127.0.0.1")};
    };
  }

  std::string URLAt(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }
  std::string Search(const std::string& start, const std::string& query, int results, int pages,
                     bool same_host) {
    auto text = searchSiteLinks(*net::ParseURL(start), query, results, pages, same_host, options_);
    EXPECT_TRUE(text) << text.error().message();
    return text.value_or("");
  }
  // Pages are fetched several at a time, so they reach the server in any
  // order: sorted here.
  std::vector<std::string> Fetched() {
    std::vector<std::string> out;
    for (const Received& r : server_.requests()) {
      out.push_back(r.header("host").substr(0, r.header("host").find(':')) + r.target);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, std::string> pages_;
  LoopbackServer server_;
  FetchOptions options_;
};

TEST_F(SiteSearchTest, BreadthFirstOverTheSameHost) {
  pages_["site.test/"] =
      "<p>start</p><a href=\"/a\">a</a><a href='/b'>b</a><a href=\"/a\">a</a>"
      "<a href=\"" + URLAt("other.test", "/o") + "\">o</a><a href=\"" + URLAt("SITE.test", "/c") + "\">c</a>";
  pages_["site.test/a"] = "<p>A Needle here</p><a href=\"/b\">b</a><a href=\"/\">home</a>";
  pages_["site.test/b"] = "<p>the NEEDLE</p>";
  pages_["site.test/c"] = "<p>needle c</p>";
  pages_["other.test/o"] = "<p>needle o</p>";
  std::string start = URLAt("site.test", "/");
  EXPECT_EQ(Search(start, "needle", 10, 12, true),
            "3 matches for \"needle\" in 4 visited pages from " + start + ":\n"
            "1. " + URLAt("site.test", "/a") + "\nA Needle here b home\n"
            "2. " + URLAt("site.test", "/b") + "\nthe NEEDLE\n"
            "3. " + URLAt("SITE.test", "/c") + "\nneedle c");
  // /b was queued twice and fetched once; other.test never.
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"SITE.test/c", "site.test/", "site.test/a",
                                                 "site.test/b"}));
}

TEST_F(SiteSearchTest, OtherHostsWhenAllowed) {
  pages_["site.test/"] = "<a href=\"" + URLAt("other.test", "/o") + "\">o</a>";
  pages_["other.test/o"] = "<p>needle o</p>";
  std::string start = URLAt("site.test", "/");
  EXPECT_EQ(Search(start, "needle", 5, 5, false),
            "1 matches for \"needle\" in 2 visited pages from " + start + ":\n1. " +
                URLAt("other.test", "/o") + "\nneedle o");
}

TEST_F(SiteSearchTest, LimitsStopTheWalk) {
  pages_["site.test/"] = "needle <a href=\"/a\">a</a>";
  pages_["site.test/a"] = "needle";
  std::string start = URLAt("site.test", "/");
  // One page only: its links are not even looked at.
  EXPECT_EQ(Search(start, "missing", 5, 1, true),
            "No matches for \"missing\" found in 1 visited pages from " + start + ".");
  EXPECT_EQ(Fetched().size(), 1u);
  // One result: the walk ends at the first match.
  EXPECT_EQ(Search(start, "needle", 1, 5, true),
            "1 matches for \"needle\" in 1 visited pages from " + start + ":\n1. " + start +
                "\nneedle a");
}

TEST_F(SiteSearchTest, AFailingStartPageCountsAsVisited) {
  std::string start = URLAt("site.test", "/nothing-here");
  EXPECT_EQ(Search(start, "x", 5, 5, true),
            "No matches for \"x\" found in 1 visited pages from " + start + ".");
}

TEST_F(SiteSearchTest, VisitsAtMostThePageLimit) {
  std::string links;
  for (int i = 0; i < 60; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">x</a>";
  pages_["site.test/"] = links;
  for (int i = 0; i < 60; ++i) pages_["site.test/p" + std::to_string(i)] = links;
  std::string start = URLAt("site.test", "/");
  EXPECT_EQ(Search(start, "needle", 5, 12, true),
            "No matches for \"needle\" found in 12 visited pages from " + start + ".");
  EXPECT_EQ(Fetched().size(), 12u);
}

// Links are compared with the host the page redirected to, and a match is
// listed under the URL that was queued.
TEST_F(SiteSearchTest, HostRuleAfterRedirects) {
  pages_["site.test/"] = "REDIRECT " + URLAt("other.test", "/landing");
  pages_["other.test/landing"] =
      "needle <a href=\"/x\">x</a><a href=\"" + URLAt("site.test", "/y") + "\">y</a>";
  pages_["other.test/x"] = "needle x";
  pages_["site.test/y"] = "needle y";
  std::string start = URLAt("site.test", "/");
  EXPECT_EQ(Search(start, "needle", 5, 5, true),
            "2 matches for \"needle\" in 2 visited pages from " + start + ":\n1. " + start +
                "\nneedle x y\n2. " + URLAt("other.test", "/x") + "\nneedle x");
}

// What a fetch makes of a URL: the request line, the Host header, the
// address it resolves and checks, the text its errors and Referer show, and
// where a relative redirect leads.
void ExpectFetchedAlike(const net::URL& got, const net::URL& want) {
  EXPECT_EQ(got.String(), want.String());
  EXPECT_EQ(got.RequestURI(), want.RequestURI());
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.Hostname(), want.Hostname());
  EXPECT_EQ(got.Port(), want.Port());
  EXPECT_EQ(got.userinfo, want.userinfo);
  EXPECT_EQ(got.has_userinfo, want.has_userinfo);
  for (const char* location : {"../next?x", "/abs", "//other.test/p", "?q"}) {
    auto ref = net::ParseURL(location);
    auto a = net::ResolveReference(got, *ref);
    auto b = net::ResolveReference(want, *ref);
    EXPECT_EQ(a.has_value(), b.has_value()) << location;
    if (a && b) {
      EXPECT_EQ(a->String(), b->String()) << location;
    }
  }
}

// A crawl fetches a page as the URL its link resolved to, where it once
// wrote that URL back as text and parsed the text again: for every URL the
// walk can meet (a start URL as the tool parses it, a link as normalizeLink
// resolves it), the fetch is the same.
TEST(CrawlURLTest, AQueuedURLFetchesAsItsTextWould) {
  const char* starts[] = {
      "http://site.test/a b/c?d e&f",   "https://SITE.test:8443/%7e/?",
      "http://site.test/#",             "http://user:pa%20ss@site.test/x#frag",
      "http://[fe80::1%25en0]:80/",     "http://%C3%A4.test/Ã¤?Ã¤",
      "http://site.test/a[b]{c}|d^e`f", "HTTP://Site.Test/./a/../b",
      "http://site.test/%zz",           "http://site.test/'!$&()*+,;=:@",
  };
  for (const char* start : starts) {
    SCOPED_TRACE(start);
    auto url = net::ParseURL(start);
    if (!url) continue;  // the tool refuses it before any walk
    auto again = net::ParseURL(url->String());
    ASSERT_TRUE(again) << url->String();
    ExpectFetchedAlike(*url, *again);
  }
  auto base = net::ParseURL("https://site.test/dir/page.html?q#f");
  const char* hrefs[] = {
      "other.html#frag", "//cdn.test/x y", "?page=2&amp;b=%41", "../up/%7e/", "a b/c d",
      "https:foo",       "http:",          "HTTPS:Bar?x#f",     "http://[::1]:8080/z",
      "http://[fe80::1%25en0]/", "http://%C3%A4.test/Ã¤", "/a[b]{c}|d^e`f",
      "http://u:p@h.test:81/?", "/&#x20;x",
  };
  for (const char* href : hrefs) {
    SCOPED_TRACE(href);
    auto link = normalizeLink(href, *base);
    if (!link || !*link) continue;  // never queued
    auto again = net::ParseURL((*link)->String());
    ASSERT_TRUE(again) << (*link)->String();
    ExpectFetchedAlike(**link, *again);
  }
}

// A site in memory for crawls over a fake fetch: pages by URL text, each a
// body and the URL it ends at (another one when it redirects); every other
// URL fails to fetch. It records each fetch and how many ran at once, and
// may be fetched from many threads. Each URL it is handed must fetch as the
// parse of its own text does.
class FakeSite {
 public:
  struct Entry {
    std::string body;
    std::string final_url;  // empty: the URL asked for
  };

  explicit FakeSite(std::map<std::string, Entry> pages = {}) : pages_(std::move(pages)) {}

  // Runs inside each fetch, on the fetching thread, before it answers.
  std::function<void(const std::string& url, const FetchOptions& options)> during;

  void Add(const std::string& url, std::string body) { pages_[url] = {std::move(body), ""}; }

  PageFetch Fetch() {
    return [this](const net::URL& url, const FetchOptions& options) -> base::Result<Page> {
      std::string u = url.String();
      auto parsed = net::ParseURL(u);
      EXPECT_TRUE(parsed) << u;
      if (parsed) ExpectFetchedAlike(url, *parsed);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(u);
        most_ = std::max(most_, ++running_);
      }
      if (during) during(u, options);
      std::lock_guard lock(mu_);
      --running_;
      auto it = pages_.find(u);
      if (it == pages_.end()) return base::Fail("website returned 404 Not Found");
      const Entry& e = it->second;
      return Page{*net::ParseURL(e.final_url.empty() ? u : e.final_url), e.body, 200, "200 OK"};
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::map<std::string, Entry> pages_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int running_ = 0;
  int most_ = 0;
};

base::Result<std::string> Crawl(FakeSite& site, const std::string& start, int results, int pages,
                                bool same_host, int lanes, const FetchOptions& options = {}) {
  return searchSiteLinks(*net::ParseURL(start), "needle", results, pages, same_host, options,
                         CrawlOptions{lanes, site.Fetch()});
}

// The walk step by step as the tool is defined, one page at a time, every
// link of a page extracted before any is queued: the answer and the fetches
// that the walker must reproduce.
std::string ReferenceCrawl(FakeSite& site, const std::string& start, int results, int pages,
                           bool same_host) {
  PageFetch fetch = site.Fetch();
  std::deque<std::string> queue{start};
  std::set<std::string> visited;
  std::vector<std::pair<std::string, std::string>> matches;
  const size_t page_limit = pages, result_limit = results;
  while (!queue.empty() && visited.size() < page_limit && matches.size() < result_limit) {
    std::string current = queue.front();
    queue.pop_front();
    if (!visited.insert(current).second) continue;
    auto page = fetch(*net::ParseURL(current), {});
    if (!page) continue;
    auto snippets = findSnippets(pageText(page->body), "needle",
                                 static_cast<int>(result_limit - matches.size()));
    if (!snippets.empty()) matches.emplace_back(current, snippets.front());
    if (visited.size() >= page_limit || matches.size() >= result_limit) break;
    const net::URL* final_url = &page->final_url;
    for (const net::URL& link : extractLinks(page->body, *final_url)) {
      if (visited.size() + queue.size() >= 4 * page_limit) break;
      if (same_host && !sameHost(*final_url, link)) continue;
      if (visited.contains(link.String())) continue;
      queue.push_back(link.String());
    }
  }
  std::string n = std::to_string(visited.size());
  if (matches.empty()) return "No matches for \"needle\" found in " + n + " visited pages from " + start + ".";
  std::string out = std::to_string(matches.size()) + " matches for \"needle\" in " + n +
                    " visited pages from " + start + ":\n";
  for (size_t i = 0; i < matches.size(); ++i) {
    out += std::to_string(i + 1) + ". " + matches[i].first + "\n" + matches[i].second + "\n";
  }
  return std::string(base::TrimSpace(out));
}

// Two hosts of a few pages each, linked at random: links written relative,
// absolute, with fragments, with the host in capitals (another URL text),
// to pages that fail, to other schemes and not parsing at all; pages that
// link twice to the same page, redirect to the other host, or are missing.
std::map<std::string, FakeSite::Entry> RandomSite(std::mt19937& rng) {
  const int n = 3 + static_cast<int>(rng() % 16);
  auto url = [](int host, int k) {
    return std::string(host == 0 ? "http://a.test/" : "http://b.test/") + std::to_string(k);
  };
  std::map<std::string, FakeSite::Entry> pages;
  for (int host = 0; host < 2; ++host) {
    for (int k = 0; k < n; ++k) {
      if (k > 0 && rng() % 8 == 0) continue;
      FakeSite::Entry e;
      if (rng() % 3 == 0) e.body += "<p>a needle " + std::to_string(k) + "</p>";
      for (int i = static_cast<int>(rng() % 10); i > 0; --i) {
        int to_host = rng() % 4 == 0 ? 1 - host : host;
        std::string to = std::to_string(rng() % n);
        std::string href;
        switch (rng() % 8) {
          case 0: href = "/" + to; break;
          case 1: href = url(to_host, std::stoi(to)) + "#part"; break;
          case 2: href = std::string(to_host == 0 ? "HTTP://A.TEST/" : "HTTP://B.TEST/") + to; break;
          case 3: href = "mailto:x@a.test"; break;
          case 4: href = "http://a b/"; break;
          default: href = url(to_host, std::stoi(to));
        }
        e.body += "<a href=\"" + href + "\">x</a> ";
      }
      if (rng() % 10 == 0) e.final_url = url(1 - host, static_cast<int>(rng() % n));
      pages[url(host, k)] = std::move(e);
    }
  }
  return pages;
}

// Pages fetched several at a time give the answer of one page at a time,
// byte for byte, and fetch the same pages: more only when the result limit
// ends the walk with pages still in flight, never one twice, never more
// than the page limit, never more than four at once.
TEST(CrawlLanesTest, SameAnswerAsOnePageAtATime) {
  std::mt19937 rng(20260317);
  for (int round = 0; round < 300; ++round) {
    auto pages = RandomSite(rng);
    const int results = 1 + static_cast<int>(rng() % 10);
    const int page_limit = 1 + static_cast<int>(rng() % 12);
    const bool same_host = rng() % 3 != 0;
    const std::string start = "http://a.test/0";
    SCOPED_TRACE("round " + std::to_string(round) + ": results " + std::to_string(results) +
                 ", pages " + std::to_string(page_limit) + ", same host " +
                 std::to_string(same_host));

    FakeSite reference_site(pages);
    const std::string want = ReferenceCrawl(reference_site, start, results, page_limit, same_host);
    const std::vector<std::string> want_fetched = reference_site.calls();

    FakeSite one(pages);
    EXPECT_EQ(Crawl(one, start, results, page_limit, same_host, 1), want);
    EXPECT_EQ(one.calls(), want_fetched);

    FakeSite four(pages);
    unsigned seed = rng();
    four.during = [seed](const std::string& url, const FetchOptions&) {
      // Pages finish in an order of their own.
      std::this_thread::sleep_for(std::chrono::microseconds((seed + std::hash<std::string>()(url)) % 300));
    };
    EXPECT_EQ(Crawl(four, start, results, page_limit, same_host, 4), want);
    std::vector<std::string> got = four.calls();
    std::set<std::string> got_set(got.begin(), got.end());
    EXPECT_EQ(got_set.size(), got.size()) << "a page fetched twice";
    EXPECT_LE(got.size(), static_cast<size_t>(page_limit));
    EXPECT_LE(four.most(), 4);
    for (const std::string& u : want_fetched) EXPECT_TRUE(got_set.contains(u)) << u;
    if (got.size() > want_fetched.size()) {
      EXPECT_TRUE(want.starts_with(std::to_string(results) + " matches"))
          << "pages fetched beyond those of one page at a time, yet the result limit was not reached";
      EXPECT_LE(got.size() - want_fetched.size(), 3u);
    }
    if (HasFailure()) break;
  }
}

std::string At(int page) { return "http://site.test/" + std::to_string(page); }

// A start page at http://site.test/ that reads `start` and links to pages 1
// to `n`, each of which reads `page`.
void AddStar(FakeSite& site, int n, const std::string& start, const std::string& page) {
  std::string links;
  for (int i = 1; i <= n; ++i) {
    links += " <a href=\"/" + std::to_string(i) + "\">x</a>";
    site.Add(At(i), page);
  }
  site.Add("http://site.test/", start + links);
}

// A start page that links to eleven slow pages: four of them are fetched at
// once. (Each of the first four waits for the others; one page at a time
// they would wait in vain.)
TEST(CrawlLanesTest, FourPagesAtOnce) {
  FakeSite site;
  AddStar(site, 11, "start", "page");
  const std::set<std::string> first = {At(1), At(2), At(3), At(4)};
  site.during = [&site, &first](const std::string& url, const FetchOptions&) {
    if (!first.contains(url)) return;
    auto give_up = std::chrono::steady_clock::now() + 2s;
    while (site.most() < 4 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  };
  EXPECT_EQ(Crawl(site, "http://site.test/", 5, 12, true, 4),
            "No matches for \"needle\" found in 12 visited pages from http://site.test/.");
  EXPECT_EQ(site.most(), 4);
  EXPECT_EQ(site.calls().size(), 12u);
}

// When the result limit ends the walk, the pages still in flight are told to
// stop, and neither waited for to the end nor counted.
TEST(CrawlLanesTest, PagesInFlightAreAbandoned) {
  FakeSite site;
  AddStar(site, 4, "needle", "needle");
  std::atomic<int> stopped = 0;
  site.during = [&stopped](const std::string& url, const FetchOptions& options) {
    if (url == "http://site.test/" || url == At(1)) return;
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!options.stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    if (options.stop.stop_requested()) ++stopped;
  };
  EXPECT_EQ(Crawl(site, "http://site.test/", 2, 12, true, 4),
            "2 matches for \"needle\" in 2 visited pages from http://site.test/:\n"
            "1. http://site.test/\nneedle x x x x\n2. http://site.test/1\nneedle");
  EXPECT_EQ(site.calls().size(), 5u);
  EXPECT_EQ(stopped, 3);
}

// The caller's stop request ends the walk between two pages with an error;
// no page is started after it, and those in flight are told to stop.
TEST(CrawlLanesTest, AStopEndsTheWalk) {
  for (int lanes : {1, 4}) {
    SCOPED_TRACE(lanes);
    FakeSite site;
    AddStar(site, 8, "start", "needle");
    std::stop_source caller;
    site.during = [&caller](const std::string& url, const FetchOptions&) {
      // During the page the walk waits for next, so the stop comes before
      // the walk could start any page after the first four.
      if (url == At(1)) caller.request_stop();
    };
    FetchOptions options;
    options.stop = caller.get_token();
    auto text = Crawl(site, "http://site.test/", 10, 12, true, lanes, options);
    EXPECT_FALSE(text);
    for (const std::string& u : site.calls()) {
      for (int late = 5; late <= 8; ++late) EXPECT_NE(u, At(late)) << "fetched after the stop";
    }
  }
}

// A 2 MiB page of some 95,000 links, with room for seven more in the queue:
// the walker reads links until the seventh is queued and resolves none
// after it, so the call's work does not grow with the page's links.
TEST(CrawlCostTest, ALinkHeavyPageIsReadOnlyUpToTheQueueBound) {
  std::string page;
  int n = 0;
  while (page.size() + 32 < kMaxBodyBytes) page += "<a href=\"/" + std::to_string(n++) + "\">x</a>";
  FakeSite site;
  site.Add("http://big.test/", page);
  PageFetch fetch = site.Fetch();
  base::Result<std::string> text;
  // The work a crawl does shows in how often it asks for memory.
  size_t allocations = testkit::CountAllocations([&] {
    text = searchSiteLinks(*net::ParseURL("http://big.test/"), "needle", 5, 2, true, {},
                           CrawlOptions{1, fetch});
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "No matches for \"needle\" found in 2 visited pages from http://big.test/.");
  EXPECT_EQ(site.calls(), (std::vector<std::string>{"http://big.test/", "http://big.test/0"}));
  // A few hundred for the two pages and the queue; at least one a link when
  // every link is resolved.
  EXPECT_LT(allocations, 2000u) << n << " links";
}

}  // namespace
}  // namespace search
