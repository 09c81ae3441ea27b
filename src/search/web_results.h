// Web results search: the query goes to DuckDuckGo's HTML result page (the
// one that needs no scripts); the answer is cut into result blocks, each
// block's title link and snippet are found with regular expressions, and the
// hits, advertisements left out, are written as one numbered text. How a
// page is cut up is in web_results_internal.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "search/fetch.h"

namespace search {

// Searches for `query` (not empty) and writes at most `limit` (1 to 10) hits,
// or "No web results found for QUERY." (the query quoted as Go quotes it)
// when there are none. Fails with the fetch's error, and with "website
// returned 202 Accepted" when the result page answers 202: DuckDuckGo's way
// of turning away a client it throttles; and, once `options.stop` is
// requested, with an error meant for no one to read.
base::Result<std::string> searchWeb(std::string_view query, int limit,
                                    const FetchOptions& options = {});

}  // namespace search
