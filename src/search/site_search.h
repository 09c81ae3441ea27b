// Site search: a page and the pages it links to, breadth first, up to a page
// limit, collecting the first snippet of the query from each page that has
// it. Also the link extraction it walks by.
//
// Pages are fetched several at a time but taken in queue order, so the
// answer is the one a walk of one page at a time gives, byte for byte.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "search/fetch.h"
#include "net/url.h"

namespace search {

// Fetches one page of a crawl; fetchPage in the program.
using PageFetch =
    std::function<base::Result<Page>(std::string_view url, const FetchOptions& options)>;

// How a crawl fetches its pages. The defaults are the program's; tests put a
// fake fetch in, and the benchmark walks one page at a time beside the
// default to compare.
struct CrawlOptions {
  // Pages fetched at once, at most: only pages already queued and not yet
  // visited, and never more in all than the page limit. 1 fetches each page
  // on the calling thread when its turn comes.
  int lanes = 4;
  PageFetch fetch;  // empty: fetchPage
};

// Searches `start` and the pages reachable from it for `query`, visiting at
// most `max_pages` (1 to 12) pages and keeping at most `max_results` (1 to 10)
// matches. With `same_host_only` a link is followed only to the host of the
// page it stands on. Pages that cannot be fetched are skipped; the one
// failure is a stop request in `options.stop`, which ends the walk between
// two pages with an error meant for no one to read.
base::Result<std::string> searchSiteLinks(const net::URL& start, std::string_view query,
                                          int max_results, int max_pages, bool same_host_only,
                                          const FetchOptions& options = {},
                                          const CrawlOptions& crawl = {});

// The quoted href targets of `html` that normalizeLink keeps, resolved against
// `base`, each once, in order of first appearance.
std::vector<net::URL> extractLinks(std::string_view html, const net::URL& base);

// The links of a page one at a time, as extractLinks finds them but without
// its de-duplication: a walker that can queue only a few more links stops
// reading there and pays nothing for the rest of the page. `html` and `base`
// must outlive the scanner.
class LinkScanner {
 public:
  LinkScanner(std::string_view html, const net::URL& base) : rest_(html), base_(base) {}
  // The next link that normalizeLink keeps, resolved; nothing at the end.
  std::optional<net::URL> Next();

 private:
  std::string_view rest_;
  const net::URL& base_;
};

// `href` (as written in the page) resolved against `base`, without fragment.
// Nothing for empty and "#" links, mailto:, tel:, javascript:, data: and
// anything else that is not http or https; fails with the parse error of a
// malformed href.
base::Result<std::optional<net::URL>> normalizeLink(std::string_view href, const net::URL& base);

// Whether the two URLs name the same host (port and scheme aside), compared
// under Unicode simple case folding.
bool sameHost(const net::URL& a, const net::URL& b);

}  // namespace search
