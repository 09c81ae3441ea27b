// Site search: a page and the pages it links to, breadth first, up to a page
// limit, collecting the first snippet of the query from each page that has
// it. How a page's links are read is in site_search_internal.h.
//
// Pages are fetched several at a time but taken in queue order, so the
// answer is the one a walk of one page at a time gives, byte for byte. A
// page is queued as the URL its link resolved to and fetched as that URL;
// the text it writes back as names it in the queue, the visited set and the
// answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"
#include "search/fetch.h"

namespace search {

// Fetches one page of a crawl; fetchPage in the program.
using PageFetch = std::function<base::Result<Page>(const net::URL& url, const FetchOptions& options)>;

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

}  // namespace search
