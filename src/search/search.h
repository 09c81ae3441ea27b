// Search: the web_search tool. Without a URL it reads DuckDuckGo's HTML
// result page; with one, the page itself, and with follow_links the pages it
// links to. Every request goes through the guarded fetch, which talks only
// to public addresses. It is no general HTTP client: GET only, no cookies, no
// caching, bodies cut at 2 MiB.
//
//   search.h         the tool: its arguments and its result text (this file)
//   web_results.h    the result page: the query sent, the hits cut out
//   site_search.h    a page and the pages it links to, breadth first
//   page_text.h      plain text out of HTML, and snippets around a query
//   html_scan.h      fast scanners that do what the page-text patterns do
//   html_entities.h  HTML character references decoded as HTML5 does
//   fetch.h          the guarded fetch: redirects, one deadline, the body cap
//   address.h        which URLs and addresses may be fetched, and the lookup
//
// URLs, address texts and the TLS peer check come from net/.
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
// Once `options.stop` is requested (the client cancelled the call) it fails
// at the next page with an error whose text no one is meant to read. A call
// that held a megabyte of pages or more hands the freed memory back to the
// system before it returns.
base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments,
                                         const FetchOptions& options);

// The member `key` of `arguments` when it is a JSON number, truncated toward
// zero and saturated to the int64 range; else `fallback`.
int64_t numberArg(const std::optional<json::Object>& arguments, std::string_view key,
                  int64_t fallback);

// The member `key` of `arguments` when it is a JSON boolean; else `fallback`.
bool boolArg(const std::optional<json::Object>& arguments, std::string_view key, bool fallback);

}  // namespace search
