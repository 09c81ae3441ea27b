#include "bridge/endpoint.h"

#include "net/url.h"
#include "redact/redact.h"
#include "secretstore/secretstore.h"

namespace bridge {
namespace {

constexpr const char* kMissingURL =
    "missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws";
constexpr const char* kBadScheme = "XiaoZhi MCP URL must start with ws:// or wss://";
constexpr const char* kNoToken =
    "XiaoZhi MCP URL must be the full Android app URL including token";
constexpr const char* kTooLong = "XiaoZhi MCP URL is longer than 8 KiB";

// What the dial needs of a URL that passed the check.
base::Result<EndpointAddress> AddressOf(const net::URL& url) {
  if (!url.has_authority) return base::Fail("malformed ws or wss URL");
  EndpointAddress a;
  a.secure = url.scheme == "wss";
  a.host_header = url.raw_host;
  net::HostPort split = net::SplitHostPort(url.raw_host);
  if (split.host.empty()) return base::Fail("malformed ws or wss URL");
  a.host = std::string(split.host);
  a.port = split.port.empty() ? (a.secure ? "443" : "80") : std::string(split.port);
  auto port = net::PortNumber(a.port);
  if (!port) return base::Fail(port.error());
  a.port_number = *port;
  a.target = url.RequestURI();
  return a;
}

}  // namespace

base::Result<Endpoint> xiaoZhiEndpoint(std::string_view raw) {
  if (raw.empty()) return base::Fail(kMissingURL);
  // Before any parsing: a text of many megabytes is neither copied nor
  // escaped, and what the keyring or a flag held is refused as it is.
  if (raw.size() > kMaxEndpointURLBytes) return base::Fail(kTooLong);
  // RFC 3986's rules, as the app's URLs follow them; the fault is named
  // without the piece of the URL it concerns.
  auto url = net::ParseURL(raw, net::URLGrammar::kRFC3986);
  if (!url) return base::Fail(url.error().UnquotedReason());
  if (url->scheme != "ws" && url->scheme != "wss") return base::Fail(kBadScheme);
  // The token is looked for in the query as written.
  if (net::QueryValue(url->raw_query, "token").empty()) return base::Fail(kNoToken);
  return Endpoint{net::RFC3986Text(*url), AddressOf(*url)};
}

base::Result<std::string> loadStoredXiaoZhiURL() {
  // A keyring that could not be read is named in secret-tool's own words,
  // which may hold a path or a credential: redacted like every line we show.
  secretstore::Options options;
  options.redact = redact::Redactor::FromEnvironment().StringFunction();
  auto stored = secretstore::Lookup(secretstore::XiaoZhiURLAttributes(), options);
  if (stored) return *stored;
  if (stored.error().Is(&secretstore::kNotFoundIdentity)) return std::string();
  return base::Fail(stored.error());
}

}  // namespace bridge
