// Site search: a page and the pages it links to, breadth first, up to a page
// limit, collecting the first snippet of the query from each page that has
// it. Also the link extraction it walks by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "search/fetch.h"
#include "net/url.h"

namespace search {

// Searches `start` and the pages reachable from it for `query`, visiting at
// most `max_pages` (1 to 12) pages and keeping at most `max_results` (1 to 10)
// matches. With `same_host_only` a link is followed only to the host of the
// page it stands on. Never fails: pages that cannot be fetched are skipped.
std::string searchSiteLinks(const net::URL& start, std::string_view query, int max_results,
                            int max_pages, bool same_host_only, const FetchOptions& options = {});

// The quoted href targets of `html` that normalizeLink keeps, resolved against
// `base`, each once, in order of first appearance.
std::vector<net::URL> extractLinks(std::string_view html, const net::URL& base);

// `href` (as written in the page) resolved against `base`, without fragment.
// Nothing for empty and "#" links, mailto:, tel:, javascript:, data: and
// anything else that is not http or https; fails with the parse error of a
// malformed href.
base::Result<std::optional<net::URL>> normalizeLink(std::string_view href, const net::URL& base);

// Whether the two URLs name the same host (port and scheme aside), compared
// under Unicode simple case folding.
bool sameHost(const net::URL& a, const net::URL& b);

}  // namespace search
