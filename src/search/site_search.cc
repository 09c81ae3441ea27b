#include "search/site_search.h"

#include <re2/re2.h>

#include <deque>
#include <unordered_set>

#include "base/quote.h"
#include "base/utf8.h"
#include "search/html_entities.h"
#include "search/page_text.h"

namespace search {
namespace {

// Queued plus visited URLs stay below this many times the page limit.
constexpr size_t kQueueFactor = 4;

const RE2& LinkPattern() {
  static const RE2 re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2("(?is)<a[^>]+href\\s*=\\s*[\"']([^\"']+)[\"']", options);
  }();
  return re;
}

}  // namespace

bool sameHost(const net::URL& a, const net::URL& b) { return base::EqualFold(a.Hostname(), b.Hostname()); }

base::Result<std::optional<net::URL>> normalizeLink(std::string_view href, const net::URL& base) {
  std::string decoded = UnescapeHTML(href, RefContext::kAttribute);
  std::string_view link = base::TrimSpace(decoded);
  if (link.empty() || link[0] == '#') return std::nullopt;
  std::string lower = base::ToLower(link);
  for (std::string_view skipped : {"mailto:", "tel:", "javascript:", "data:"}) {
    if (lower.starts_with(skipped)) return std::nullopt;
  }
  auto ref = net::ParseURL(link);
  if (!ref) return base::Fail(ref.error());
  auto resolved = net::ResolveReference(base, *ref);
  if (!resolved) return base::Fail(resolved.error());
  if (resolved->scheme != "http" && resolved->scheme != "https") return std::nullopt;
  resolved->fragment.clear();
  resolved->has_fragment = false;
  return std::optional<net::URL>(std::move(*resolved));
}

std::vector<net::URL> extractLinks(std::string_view html, const net::URL& base) {
  std::vector<net::URL> links;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece href;
  while (RE2::FindAndConsume(&input, LinkPattern(), &href)) {
    auto link = normalizeLink(std::string_view(href.data(), href.size()), base);
    if (!link || !*link) continue;
    if (!seen.insert((*link)->String()).second) continue;
    links.push_back(std::move(**link));
  }
  return links;
}

std::string searchSiteLinks(const net::URL& start, std::string_view query, int max_results,
                            int max_pages, bool same_host_only, const FetchOptions& options) {
  struct PageMatch {
    std::string url;
    std::string snippet;
  };
  const std::string start_text = start.String();
  const size_t page_limit = static_cast<size_t>(max_pages);
  const size_t result_limit = static_cast<size_t>(max_results);
  std::deque<std::string> queue{start_text};
  std::unordered_set<std::string> visited;
  std::vector<PageMatch> matches;

  while (!queue.empty() && visited.size() < page_limit && matches.size() < result_limit) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(current).second) continue;
    auto page = fetchPage(current, options);
    if (!page) continue;
    std::vector<std::string> snippets =
        findSnippets(pageText(page->body), query, static_cast<int>(result_limit - matches.size()));
    if (!snippets.empty()) matches.push_back({current, std::move(snippets.front())});
    if (visited.size() >= page_limit || matches.size() >= result_limit) break;
    auto final_url = net::ParseURL(page->final_url);
    if (!final_url) continue;
    for (const net::URL& link : extractLinks(page->body, *final_url)) {
      if (visited.size() + queue.size() >= kQueueFactor * page_limit) break;
      if (same_host_only && !sameHost(*final_url, link)) continue;
      std::string text = link.String();
      if (visited.contains(text)) continue;
      queue.push_back(std::move(text));
    }
  }

  if (matches.empty()) {
    return "No matches for " + base::Quote(query) + " found in " + std::to_string(visited.size()) +
           " visited pages from " + start_text + ".";
  }
  std::string out = std::to_string(matches.size()) + " matches for " + base::Quote(query) +
                    " in " + std::to_string(visited.size()) + " visited pages from " + start_text +
                    ":\n";
  for (size_t i = 0; i < matches.size(); ++i) {
    out += std::to_string(i + 1) + ". " + matches[i].url + "\n" + matches[i].snippet + "\n";
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace search
