// Web results search: the query goes to DuckDuckGo's HTML result page (the
// one that needs no scripts); the answer is cut into result blocks, each
// block's title link and snippet are found with regular expressions, and the
// hits, advertisements left out, are written as one numbered text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "search/fetch.h"

namespace search {

inline constexpr std::string_view kResultsUserAgent = "Mozilla/5.0 (compatible; tovrik-mcp/1.0)";

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;  // empty when the block has none
};

// Searches for `query` (not empty) and writes at most `limit` (1 to 10) hits,
// or "No web results found for QUERY." (the query quoted as Go quotes it)
// when there are none. Fails with the fetch's error, and with "website
// returned 202 Accepted" when the result page answers 202: DuckDuckGo's way
// of turning away a client it throttles; and, once `options.stop` is
// requested, with an error meant for no one to read.
base::Result<std::string> searchWeb(std::string_view query, int limit,
                                    const FetchOptions& options = {});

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
// opening tag, or a title link (`href`, references decoded) to DuckDuckGo's
// "/y.js", through which every ad click goes.
bool IsSponsored(std::string_view block, std::string_view href);

// The target of a result link: the "uddg" query value decoded twice, or the
// link unchanged when it does not parse or carries no such value.
std::string normalizeDuckDuckGoURL(std::string_view link);

}  // namespace search
