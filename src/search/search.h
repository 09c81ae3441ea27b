// The web_search tool: DuckDuckGo's HTML result page without a URL, the page
// itself with one, and the pages it links to with follow_links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"
#include "search/fetch.h"

namespace search {

// Runs the tool with its arguments (none when absent); returns the result
// text or the error whose text the tool call reports: "query is required",
// the URL's parse error, "only http and https URLs are allowed", "url must
// include a host", or the error of the fetch.
base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments);

// The same, fetching as `options` says (tests point it at loopback servers).
base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments,
                                         const FetchOptions& options);

// The member `key` of `arguments` when it is a JSON number, truncated toward
// zero and saturated to the int64 range; else `fallback`.
int64_t numberArg(const std::optional<json::Object>& arguments, std::string_view key,
                  int64_t fallback);

// The member `key` of `arguments` when it is a JSON boolean; else `fallback`.
bool boolArg(const std::optional<json::Object>& arguments, std::string_view key, bool fallback);

}  // namespace search
