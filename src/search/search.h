// Search: the web_search tool. Without a URL it reads DuckDuckGo's HTML
// result page; with one, the page itself, and with follow_links the pages it
// links to. Every request goes through the guarded fetch, which talks only
// to public addresses. It is no general HTTP client: GET only, no cookies, no
// caching, bodies cut at 2 MiB.
//
// A URL is parsed once, where the tool reads its arguments or where a page
// names it (a link, a redirect), and travels on as a net::URL: the fetch
// takes one and returns the one that answered, and the crawl queues links
// as URLs beside the text that names them.
//
//   search.h         the tool: its arguments and its result text (this file)
//   web_results.h    the result page: the query sent, the hits cut out
//   bot_check.h      the pause after the result page answers a bot check
//   site_search.h    a page and the pages it links to, breadth first
//   page_text.h      plain text out of HTML, and snippets around a query
//   html_scan.h      fast scanners that do what the page-text patterns do
//   html_entities.h  HTML character references decoded as HTML5 does
//   fetch.h          the guarded fetch: redirects, one deadline, the body cap
//   fetch_guard.h    which URLs may be fetched: the lookup, the address check
//                    and this machine's own addresses
//   *_internal.h     beside a header: the pieces its .cc shares only with its
//                    tests (and the fuzz target and benchmarks)
//
// Depends on net/ (URLs, addresses and the public-address rule, the TLS peer
// check), json/ (the tool's arguments) and base/. Used by mcp/ alone.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/value.h"
#include "search/fetch.h"

namespace search {

// Runs the tool with its arguments (none when absent), fetching as
// `options` says (the program passes the client's stop request; tests point
// the fetch at loopback servers). Returns the result text or the error whose
// text the tool call reports: "query is required", the URL's parse error,
// "only http and https URLs are allowed", "url must include a host", or the
// error of the fetch. Once `options.stop` is requested (the client cancelled
// the call) it fails at the next page with an error whose text no one is
// meant to read. A call that held a megabyte of pages or more hands the
// freed memory back to the system before it returns.
base::Result<std::string> SearchInternet(const std::optional<json::Object>& arguments,
                                         const FetchOptions& options = {});

}  // namespace search
