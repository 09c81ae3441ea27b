// The guarded fetch: every request of the web_search tool goes through here.
// A URL is fetched only when it is http or https and its host resolves to
// public addresses alone, none of them this machine's own (fetch_guard.h);
// the connection goes to exactly the addresses that were checked. Redirects
// are followed by hand (at most four, each target checked before any request
// reaches it), one deadline covers the whole fetch, its lookups included, and
// closes the connection when it passes however fast the server sends; a stop
// request ends it at once, only 2xx answers count, the body is cut at 2 MiB
// and all that is read for one answer is bounded. Every descriptor a fetch
// opens is closed in a child the program starts meanwhile.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/url.h"
#include "search/bot_check.h"
#include "search/fetch_guard.h"

namespace search {

inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;
// All that may be read for one answer: the body's 2 MiB, 1 MiB for its head
// (the most one head may take), and 1 MiB for interim answers, chunk framing
// and trailers and, over https, the TLS records and handshake.
inline constexpr size_t kMaxResponseBytes = kMaxBodyBytes + 2 * 1024 * 1024;

// What a fetch consults. The defaults are the real ones and the only ones the
// program uses; tests point them at their own loopback servers.
struct FetchOptions {
  AddressPolicy address;
  // DuckDuckGo's HTML result page; the query becomes its query string.
  net::URL results_endpoint = [] {
    net::URL url;
    url.scheme = "https";
    url.host = "html.duckduckgo.com";
    url.path = "/html/";
    return url;
  }();
  // Keeps calls off the result page for a while after a bot check.
  BotCheckPause* bot_check_pause = &BotCheckPause::Process();
  // Covers every lookup, connecting, every redirect and reading the body.
  std::chrono::milliseconds timeout{12000};
  // The bound on what is read from the connection for one answer; past it the
  // fetch fails with "response exceeded N bytes".
  size_t max_response_bytes = kMaxResponseBytes;
  // PEM certificates trusted beside the system's store; empty in the program,
  // set by tests that serve https on loopback.
  std::string extra_roots_pem;
  // A stop request (the client cancelled the call) ends the fetch at once,
  // whatever it is waiting for, with the error `Get "URL": context canceled`,
  // URL the one of the request under way; nothing reads what it would have
  // returned.
  std::stop_token stop;
};

// A prepared GET request.
struct Request {
  net::URL url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Page {
  net::URL final_url;       // the URL of the request that got the final answer
  std::string body;         // at most kMaxBodyBytes, bytes as received
  int status = 0;           // the final status code, 200 to 299
  std::string status_text;  // the status line after the version, e.g. "202 Accepted"
};

// Fetches `request` and returns the final answer: its body, its status and
// the URL that gave it. Fails with the address check's error (no traffic
// then), an exchange error `Get "URL": cause` (connection, TLS, deadline, a
// lookup the deadline cut, a stop, an answer past max_response_bytes before
// its body, a refused redirect: "too many redirects" or the check's message,
// quoting the Location value), "website returned 404 Not Found" for a final
// status outside 2xx, or a body read error (the deadline, the bound).
base::Result<Page> fetchHTTP(const Request& request, const FetchOptions& options = {});

// Fetches the page at `url` with the User-Agent "tovrik-mcp/1.0". Fails as
// fetchHTTP does, and also with "unsupported content type " and the header's
// value quoted as Go quotes it, unless the Content-Type is absent, empty, or
// holds text/html or text/plain.
base::Result<Page> fetchPage(const net::URL& url, const FetchOptions& options = {});

}  // namespace search
