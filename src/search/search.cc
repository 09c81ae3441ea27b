/*
 * Answers one search call described by JSON arguments. Without a url the query goes to searchWeb;
 * with one, the page is either the start of a link crawl or is fetched alone and cut into
 * snippets. Search does this work and reports the page bytes through `fetched`, which
 * SearchInternet uses to decide whether to trim the heap. Absent or wrongly typed arguments fall
 * back to defaults instead of failing the call.
 */
#include "search/search.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/quote.h"
#include "base/utf8.h"
#include "net/url.h"
#include "search/fetch_guard.h"
#include "search/page_text.h"
#include "search/search_internal.h"
#include "search/site_search.h"
#include "search/web_results.h"

namespace search {
namespace {

constexpr int64_t kDefaultResults = 5;
constexpr int64_t kMaxResults = 10;
constexpr int64_t kDefaultPages = 5;
constexpr int64_t kMaxPages = 12;

const char* const kStopped = "page search stopped";

// Absent, non-string and blank values all come back as "", so callers need only one test for
// empty.
std::string StringArg(const std::optional<json::Object>& arguments, std::string_view key) {
  if (!arguments) return "";
  const json::Value* v = arguments->find(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->as_string()));
}

// Clamps before narrowing, so a huge number becomes `high` rather than a truncated int; 0 and
// negatives become 1.
int Clamp(int64_t n, int64_t high) { return static_cast<int>(std::clamp<int64_t>(n, 1, high)); }

// Pages of this many bytes in all leave so much freed memory in the
// allocator's arenas (one per thread that fetched) that it is handed back
// to the system once the call is over; smaller calls are not worth the walk.
constexpr size_t kTrimAfterBytes = 1 << 20;

// The tool's work; `fetched` adds up the page bytes it held.
base::Result<std::string> Search(const std::optional<json::Object>& arguments,
                                 const FetchOptions& options, size_t* fetched) {
  std::string url_text = StringArg(arguments, "url");
  std::string query = StringArg(arguments, "query");
  int64_t max_results = numberArg(arguments, "max_results", kDefaultResults);
  bool follow_links = boolArg(arguments, "follow_links", false);
  int64_t max_pages = numberArg(arguments, "max_pages", kDefaultPages);
  bool same_host_only = boolArg(arguments, "same_host_only", true);

  if (query.empty()) return base::Fail("query is required");
  int result_limit = Clamp(max_results, kMaxResults);
  int page_limit = Clamp(max_pages, kMaxPages);
  // `*fetched` stays 0 on this path, so a web search never triggers the trim.
  if (url_text.empty()) return searchWeb(query, result_limit, options);

  auto url = net::ParseURL(url_text);
  if (!url) return base::Fail(net::ParseError(url_text, url.error()));
  if (auto checked = checkHTTPURL(*url); !checked) return base::Fail(checked.error());
  if (follow_links) {
    // Atomic, so fetches on several threads may add to it. The lambda holds it by reference, so it
    // must not be called after searchSiteLinks returns.
    std::atomic<size_t> bytes = 0;
    CrawlOptions crawl;
    crawl.fetch = [&bytes](const net::URL& page_url, const FetchOptions& o) {
      auto page = fetchPage(page_url, o);
      if (page) bytes += page->body.size();
      return page;
    };
    auto text = searchSiteLinks(*url, query, result_limit, page_limit, same_host_only, options, crawl);
    *fetched = bytes;
    return text;
  }

  std::string shown = url->String();
  if (options.stop.stop_requested()) return base::Fail(kStopped);
  auto page = fetchPage(*url, options);
  if (!page) return base::Fail(page.error());
  // Checked again because a stop may arrive during the fetch.
  if (options.stop.stop_requested()) return base::Fail(kStopped);
  *fetched = page->body.size();
  // Moving the body spares a copy of the page, which is why its size is read first. The snippets
  // own their text and outlive the temporary page text.
  std::vector<std::string> snippets = findSnippets(pageText(std::move(page->body)), query, result_limit);
  // Finding nothing is a successful result, not an error.
  if (snippets.empty()) return "No matches for " + base::Quote(query) + " found on " + shown + ".";
  std::string out = std::to_string(snippets.size()) + " matches for " + base::Quote(query) +
                    " on " + shown + ":\n";
  for (size_t i = 0; i < snippets.size(); ++i) {
    out += std::to_string(i + 1) + ". " + snippets[i] + "\n";
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace

int64_t numberArg(const std::optional<json::Object>& arguments, std::string_view key,
                  int64_t fallback) {
  if (!arguments) return fallback;
  const json::Value* v = arguments->find(key);
  if (v == nullptr || !v->is_number()) return fallback;
  // Fractions are cut toward zero: 2.9 gives 2.
  double d = std::trunc(v->as_double());
  // NaN fails both range tests below, so it has to be caught before the cast.
  if (std::isnan(d)) return fallback;
  // As a double this literal rounds up to 2^63, the first value too large for int64_t. Casting it
  // or infinity would be undefined, so both ends saturate.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Only a JSON boolean counts; the string "true" or the number 1 gives the fallback.
bool boolArg(const std::optional<json::Object>& arguments, std::string_view key, bool fallback) {
  if (!arguments) return fallback;
  const json::Value* v = arguments->find(key);
  if (v == nullptr || !v->is_bool()) return fallback;
  return v->as_bool();
}

base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments,
                                         const FetchOptions& options) {
  size_t fetched = 0;
  base::Result<std::string> result = Search(arguments, options, &fetched);
  // Runs after Search has returned, when its page and snippet buffers are already freed and can go
  // back to the system.
  if (fetched >= kTrimAfterBytes) malloc_trim(0);
  return result;
}

}  // namespace search
