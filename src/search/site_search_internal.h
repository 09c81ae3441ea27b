// The links of a page as the site search (site_search.h) reads them, for its
// tests, the fuzz target and the benchmark.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace search {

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
