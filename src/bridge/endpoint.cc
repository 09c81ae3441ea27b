#include "bridge/endpoint.h"

#include "base/strings.h"
#include "base/utf8.h"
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

// The same leniency as Go's URL parser: characters that RFC 3986 forbids but
// browsers and Go accept in the path, query and fragment are percent-escaped
// (which is also how they must travel in the request line).
std::string EscapeLoose(std::string_view s, size_t from) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(s.substr(0, from));
  bool in_fragment = false;
  bool in_query = false;
  for (size_t i = from; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool escape = c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' ||
                  c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || c == '[' ||
                  c == ']' || (c == '#' && in_fragment);
    if (c == '#') in_fragment = true;
    if (c == '?' && !in_fragment) in_query = true;
    // A stray '%' in the query is taken as text, as Go's parser does; in the
    // path it stays a fault.
    if (c == '%' && in_query && !in_fragment &&
        !(i + 2 < s.size() && base::IsHexDigit(s[i + 1]) && base::IsHexDigit(s[i + 2]))) {
      escape = true;
    }
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Names what is wrong at `pos` of a text that uriparser refused, without
// repeating any of it.
std::string ParseFault(std::string_view s, size_t pos) {
  size_t scheme_end = net::SchemeEnd(s);
  size_t rest = scheme_end == std::string_view::npos ? 0 : scheme_end + 1;
  if (s.substr(rest).starts_with("//")) {
    size_t auth_start = rest + 2;
    size_t auth_end = net::AuthorityEnd(s, auth_start);
    if (pos <= auth_end) {
      std::string_view auth = s.substr(auth_start, auth_end - auth_start);
      size_t at = auth.rfind('@');
      std::string_view hostport = at == std::string_view::npos ? auth : auth.substr(at + 1);
      if (hostport.starts_with('[') && hostport.find(']') == std::string_view::npos) {
        return "missing ']' in host";
      }
      size_t host_start = auth_start + (at == std::string_view::npos ? 0 : at + 1);
      size_t colon = hostport.starts_with('[') ? hostport.find("]:") : hostport.rfind(':');
      if (colon != std::string_view::npos) {
        if (hostport.starts_with('[')) ++colon;
        if (pos > host_start + colon) return "invalid port after host";
      }
      if (at != std::string_view::npos && pos <= auth_start + at) return "net/url: invalid userinfo";
      return "invalid character in host name";
    }
  }
  for (size_t i = pos >= 2 ? pos - 2 : 0; i <= pos && i < s.size(); ++i) {
    if (s[i] == '%') return "invalid URL escape";
  }
  return "invalid character in URL";
}

// A port the system can dial: decimal digits (leading zeros allowed) for a
// number from 0 to 65535. The resolver would take 99999 as 34463.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned long n = 0;
  for (char c : port) {
    if (!base::IsAsciiDigit(c)) return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) return false;
  }
  return true;
}

// What the dial needs of a URL that passed the check: `rest` is where the
// text after the scheme starts and `tail` where the authority ends (both
// alike in `raw` and in `text`, the URL as dialled).
base::Result<EndpointAddress> AddressOf(std::string_view raw, bool secure, size_t rest,
                                        size_t tail, std::string_view text) {
  if (!raw.substr(rest).starts_with("//")) return base::Fail("malformed ws or wss URL");
  std::string_view auth = raw.substr(rest + 2, tail - rest - 2);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  EndpointAddress a;
  a.secure = secure;
  a.host_header = std::string(auth);
  if (auth.starts_with('[') && auth.find(']') == std::string_view::npos) {
    return base::Fail("missing ']' in host");
  }
  net::HostPort split = net::SplitHostPort(auth);
  if (split.host.empty()) return base::Fail("malformed ws or wss URL");
  a.host = std::string(split.host);
  a.port = split.port.empty() ? (secure ? "443" : "80") : std::string(split.port);
  if (!ValidPort(a.port)) return base::Fail("dial tcp: address " + a.port + ": invalid port");
  std::string_view target = text.substr(tail);
  target = target.substr(0, target.find('#'));
  a.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return a;
}

}  // namespace

base::Result<Endpoint> xiaoZhiEndpoint(std::string_view raw) {
  if (raw.empty()) return base::Fail(kMissingURL);
  // Before any parsing: a text of many megabytes is neither copied nor
  // escaped, and what the keyring or a flag held is refused as it is.
  if (raw.size() > kMaxEndpointURLBytes) return base::Fail(kTooLong);
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  if (raw.starts_with(':')) return base::Fail("missing protocol scheme");

  size_t scheme_end = net::SchemeEnd(raw);
  size_t rest = scheme_end == std::string_view::npos ? 0 : scheme_end + 1;
  size_t tail = rest;
  if (raw.substr(rest).starts_with("//")) tail = net::AuthorityEnd(raw, rest + 2);
  std::string text = EscapeLoose(raw, tail);
  if (scheme_end != std::string_view::npos) {
    text = base::ToLowerASCII(text.substr(0, scheme_end)) + text.substr(scheme_end);
  }

  if (std::optional<size_t> fault = net::RFC3986FaultAt(text)) {
    // The fault is named in terms of the text as given; before the escaped
    // tail both texts agree.
    return base::Fail(ParseFault(text, *fault));
  }
  // The token is looked for in the query as given, before any escaping.
  std::string_view query;
  size_t hash = raw.find('#', tail);
  if (size_t q = raw.find('?', tail); q < hash) {
    query = raw.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  }

  std::string scheme =
      scheme_end == std::string_view::npos ? std::string() : text.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "wss") return base::Fail(kBadScheme);
  if (net::QueryValue(query, "token").empty()) return base::Fail(kNoToken);
  base::Result<EndpointAddress> address = AddressOf(raw, scheme == "wss", rest, tail, text);
  return Endpoint{std::move(text), std::move(address)};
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
