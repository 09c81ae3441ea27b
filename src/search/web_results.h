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
// when there are none. Fails with the fetch's error; with kBotCheckMessage
// (bot_check.h) when the result page answers a bot check, whatever its 2xx
// status, which starts `options.bot_check_pause`, and at once, sending
// nothing, while that pause runs; with "website returned 202 Accepted" when
// the page answers 202 without a bot check: DuckDuckGo's way of turning away
// a client it throttles; and, once `options.stop` is requested, with an error
// meant for no one to read.
base::Result<std::string> searchWeb(std::string_view query, int limit,
                                    const FetchOptions& options = {});

}  // namespace search
