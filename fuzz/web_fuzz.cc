// Any bytes as a web page: page text, snippets, links, result-page parsing
// and character references never crash, every snippet is a piece of the
// page text cut at character boundaries, and result blocks follow one
// another through the page without overlapping. A crawl fetches a start URL
// and every link as parsed, naming them by their text: the text of each
// must parse to a URL that fetches the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"
#include "search/html_entities.h"
#include "search/page_text.h"
#include "search/site_search_internal.h"
#include "search/web_results_internal.h"

namespace {

// `again`, parsed from the text of `url`, makes the same request, Host
// header, lookup, error texts and Referer.
void CheckFetchedAlike(const net::URL& url) {
  auto again = net::ParseURL(url.String());
  if (!again || again->String() != url.String() || again->RequestURI() != url.RequestURI() ||
      again->scheme != url.scheme || again->host != url.host || again->userinfo != url.userinfo ||
      again->has_userinfo != url.has_userinfo) {
    abort();
  }
}

// The snippet without its dots must stand in the text.
void CheckSnippet(const std::string& text, std::string s) {
  if (s.rfind("...", 0) == 0) s.erase(0, 3);
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "...") == 0) s.resize(s.size() - 3);
  if (!s.empty() && text.find(s) == std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  // The first line is the query, the rest the page.
  size_t nl = html.find('\n');
  std::string_view query = nl == std::string_view::npos ? std::string_view("a") : html.substr(0, nl);
  std::string_view page = nl == std::string_view::npos ? html : html.substr(nl + 1);

  std::string text = search::pageText(std::string(page));
  if (!query.empty()) {
    for (const std::string& s : search::findSnippets(text, query, 10)) CheckSnippet(text, s);
  }
  (void)search::cleanupHTML(page);
  (void)search::UnescapeHTML(page);
  (void)search::UnescapeHTML(page, search::RefContext::kAttribute);
  size_t pos = 0, start = 0, end = 0;
  while (search::FindResultBlock(page, pos, &start, &end)) {
    if (start < pos || end <= start || end > page.size()) abort();
    pos = end;
  }
  for (const auto& r : search::parseDuckDuckGoResults(page, 10)) {
    (void)search::normalizeDuckDuckGoURL(r.url);
  }
  (void)search::normalizeDuckDuckGoURL(page);
  (void)search::IsBotCheck(page);
  static const net::URL base = *net::ParseURL("https://example.com/a/b?q=1#f");
  // Only http and https links come out, without fragments. An opaque one
  // ("https:x") is kept as the resolution gives it; fetching it fails later.
  for (const net::URL& u : search::extractLinks(page, base)) {
    if (u.scheme != "http" && u.scheme != "https") abort();
    if (u.has_fragment || u.String().rfind(u.scheme + ":", 0) != 0) abort();
    CheckFetchedAlike(u);
  }
  // The query line as a start URL: the tool walks only http and https URLs
  // with a host.
  if (auto u = net::ParseURL(query)) {
    if ((u->scheme == "http" || u->scheme == "https") && !u->host.empty()) CheckFetchedAlike(*u);
  }
  return 0;
}
