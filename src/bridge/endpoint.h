// The XiaoZhi MCP endpoint URL: the WebSocket URL from XiaoZhi's Android app,
// which carries the user's token in its query. The checks here never put the
// URL, or any piece of it, into an error text: the token must not leak into
// a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge {

// The longest endpoint URL taken. The app's URLs are a few hundred bytes; a
// longer text is a mistake, or a keyring entry that is not a URL at all.
inline constexpr size_t kMaxEndpointURLBytes = 8 * 1024;

// What the dial needs of an endpoint URL.
struct EndpointAddress {
  bool secure = false;      // wss
  std::string host;         // name or address to connect to, without brackets
  std::string port;         // "80"/"443" unless the URL names one
  uint16_t port_number = 0; // port, as read by the check
  std::string host_header;  // host and port exactly as in the URL
  std::string target;       // path and query; "/" when the path is empty
};

// An endpoint URL that passed the start-up check, taken apart once for every
// dial of the run.
struct Endpoint {
  std::string url;  // the URL as dialled: scheme lower-cased, loose characters escaped
  // What the dial needs, or why no dial can use the URL: "malformed ws or wss
  // URL" when it names no host, "dial tcp: address PORT: invalid port" for a
  // port past 65535. Neither stops the start; the first dial fails with it,
  // and no wait mends it.
  base::Result<EndpointAddress> address;
};

// The endpoint to dial. Fails with the missing-URL message for "", "XiaoZhi
// MCP URL is longer than 8 KiB" past kMaxEndpointURLBytes, with the parser's
// fault (never quoting the URL) when it does not parse, when the scheme is
// not ws or wss, and when the first "token" query value is missing or empty.
base::Result<Endpoint> xiaoZhiEndpoint(std::string_view raw);

// The endpoint URL stored in the keyring, or "" when the keyring answered
// and holds none. Fails when secret-tool is missing, or the keyring could not
// be read (secret-tool's own words, redacted) or did not answer in time.
base::Result<std::string> loadStoredXiaoZhiURL();

}  // namespace bridge
