// The result page taken apart: what searchWeb (web_results.h) reads out of
// DuckDuckGo's answer. Only web_results.cc, its tests, the fuzz target and
// the benchmark use these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace search {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // empty when the block has none
};

// At most `limit` hits of a result page, in page order; blocks without a
// title link and sponsored blocks are skipped and do not count.
std::vector<SearchResult> parseDuckDuckGoResults(std::string_view html, int limit);

// The first result block at or after `pos`, as [*start, *end); false when
// none opens there. A block opens with `<div class="result results_links`
// (any letter case) and runs to the closing div that balances it ("<div" and
// "</div" counted in any letter case), to where the next block opens, or to
// the end of the page, whichever comes first.
bool FindResultBlock(std::string_view html, size_t pos, size_t* start, size_t* end);

// Whether the block is an advertisement: the class word "result--ad" in its
// opening tag, or a title link to DuckDuckGo's "/y.js", through which every
// ad click goes. `href` is the title link parsed (its references decoded),
// null when it does not parse.
bool IsSponsored(std::string_view block, const net::URL* href);

// The target of a result link: the "uddg" query value, decoded once as
// form data; when that is not yet an absolute URL (a scheme and "://"), it
// is decoded a second time, and kept as decoded once if that fails on a
// malformed escape. The link unchanged when it does not parse or carries no
// such value.
std::string normalizeDuckDuckGoURL(std::string_view link);

// Whether `html` is DuckDuckGo's bot check in place of results: it holds an
// element with a class word that begins with "anomaly-modal" (the modal that
// tells the visitor it was taken for a bot), or a form with the id
// "challenge-form" whose action posts to "/anomaly.js". Only markup counts:
// the same words in a result's text are escaped there and do not.
bool IsBotCheck(std::string_view html);

}  // namespace search
