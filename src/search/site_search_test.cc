#include "search/site_search.h"

#include <gtest/gtest.h>

#include <map>

#include "support/net/loopback_server.h"

namespace search {
namespace {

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
    options_.address.blocked = [](const IP&) { return false; };
    options_.address.resolve = [](const std::string&) -> base::Result<std::vector<IP>> {
      return std::vector<IP>{IP{127, 0, 0, 1}};
    };
  }

  std::string url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }
  std::string search(const std::string& start, const std::string& query, int results, int pages,
                     bool same_host) {
    return searchSiteLinks(*net::ParseURL(start), query, results, pages, same_host, options_);
  }
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const Received& r : server_.requests()) {
      out.push_back(r.header("host").substr(0, r.header("host").find(':')) + r.target);
    }
    return out;
  }

  std::map<std::string, std::string> pages_;
  LoopbackServer server_;
  FetchOptions options_;
};

TEST_F(SiteSearchTest, BreadthFirstOverTheSameHost) {
  pages_["site.test/"] =
      "<p>start</p><a href=\"/a\">a</a><a href='/b'>b</a><a href=\"/a\">a</a>"
      "<a href=\"" + url("other.test", "/o") + "\">o</a><a href=\"" + url("SITE.test", "/c") + "\">c</a>";
  pages_["site.test/a"] = "<p>A Needle here</p><a href=\"/b\">b</a><a href=\"/\">home</a>";
  pages_["site.test/b"] = "<p>the NEEDLE</p>";
  pages_["site.test/c"] = "<p>needle c</p>";
  pages_["other.test/o"] = "<p>needle o</p>";
  std::string start = url("site.test", "/");
  EXPECT_EQ(search(start, "needle", 10, 12, true),
            "3 matches for \"needle\" in 4 visited pages from " + start + ":\n"
            "1. " + url("site.test", "/a") + "\nA Needle here b home\n"
            "2. " + url("site.test", "/b") + "\nthe NEEDLE\n"
            "3. " + url("SITE.test", "/c") + "\nneedle c");
  // /b was queued twice and fetched once; other.test never.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"site.test/", "site.test/a", "site.test/b",
                                                 "SITE.test/c"}));
}

TEST_F(SiteSearchTest, OtherHostsWhenAllowed) {
  pages_["site.test/"] = "<a href=\"" + url("other.test", "/o") + "\">o</a>";
  pages_["other.test/o"] = "<p>needle o</p>";
  std::string start = url("site.test", "/");
  EXPECT_EQ(search(start, "needle", 5, 5, false),
            "1 matches for \"needle\" in 2 visited pages from " + start + ":\n1. " +
                url("other.test", "/o") + "\nneedle o");
}

TEST_F(SiteSearchTest, LimitsStopTheWalk) {
  pages_["site.test/"] = "needle <a href=\"/a\">a</a>";
  pages_["site.test/a"] = "needle";
  std::string start = url("site.test", "/");
  // One page only: its links are not even looked at.
  EXPECT_EQ(search(start, "missing", 5, 1, true),
            "No matches for \"missing\" found in 1 visited pages from " + start + ".");
  EXPECT_EQ(fetched().size(), 1u);
  // One result: the walk ends at the first match.
  EXPECT_EQ(search(start, "needle", 1, 5, true),
            "1 matches for \"needle\" in 1 visited pages from " + start + ":\n1. " + start +
                "\nneedle a");
}

TEST_F(SiteSearchTest, AFailingStartPageCountsAsVisited) {
  std::string start = url("site.test", "/nothing-here");
  EXPECT_EQ(search(start, "x", 5, 5, true),
            "No matches for \"x\" found in 1 visited pages from " + start + ".");
}

TEST_F(SiteSearchTest, VisitsAtMostThePageLimit) {
  std::string links;
  for (int i = 0; i < 60; ++i) links += "<a href=\"/p" + std::to_string(i) + "\">x</a>";
  pages_["site.test/"] = links;
  for (int i = 0; i < 60; ++i) pages_["site.test/p" + std::to_string(i)] = links;
  std::string start = url("site.test", "/");
  EXPECT_EQ(search(start, "needle", 5, 12, true),
            "No matches for \"needle\" found in 12 visited pages from " + start + ".");
  EXPECT_EQ(fetched().size(), 12u);
}

// Links are compared with the host the page redirected to, and a match is
// listed under the URL that was queued.
TEST_F(SiteSearchTest, HostRuleAfterRedirects) {
  pages_["site.test/"] = "REDIRECT " + url("other.test", "/landing");
  pages_["other.test/landing"] =
      "needle <a href=\"/x\">x</a><a href=\"" + url("site.test", "/y") + "\">y</a>";
  pages_["other.test/x"] = "needle x";
  pages_["site.test/y"] = "needle y";
  std::string start = url("site.test", "/");
  EXPECT_EQ(search(start, "needle", 5, 5, true),
            "2 matches for \"needle\" in 2 visited pages from " + start + ":\n1. " + start +
                "\nneedle x y\n2. " + url("other.test", "/x") + "\nneedle x");
}

}  // namespace
}  // namespace search
