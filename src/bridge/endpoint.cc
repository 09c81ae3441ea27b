#include "bridge/endpoint.h"

#include <uriparser/Uri.h>

#include <optional>

#include "base/utf8.h"

namespace bridge {
namespace {

constexpr const char* kMissingURL =
    "missing XiaoZhi MCP URL; run tovrik-mcp xiaozhi-store-url or pass --ws";
constexpr const char* kBadScheme = "XiaoZhi MCP URL must start with ws:// or wss://";
constexpr const char* kNoToken =
    "XiaoZhi MCP URL must be the full Android app URL including token";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Where the scheme ends (the index of its ':'), or npos when the text has
// no scheme, by RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
size_t SchemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

// The index where the authority ends (the first '/', '?' or '#' after it),
// given the index where it starts.
size_t AuthorityEnd(std::string_view s, size_t start) {
  size_t end = s.find_first_of("/?#", start);
  return end == std::string_view::npos ? s.size() : end;
}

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
        !(i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))) {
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
  size_t scheme_end = SchemeEnd(s);
  size_t rest = scheme_end == std::string_view::npos ? 0 : scheme_end + 1;
  if (s.substr(rest).starts_with("//")) {
    size_t auth_start = rest + 2;
    size_t auth_end = AuthorityEnd(s, auth_start);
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

// Go's QueryUnescape: "%XX" decoded, '+' as a space; nothing on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a raw query, as Go's url.Values.Get of
// ParseQuery gives it: pairs are split at '&'; pairs holding ';' or a bad
// escape are skipped.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> xiaoZhiEndpoint(std::string_view raw) {
  if (raw.empty()) return base::Fail(kMissingURL);
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  if (raw.starts_with(':')) return base::Fail("missing protocol scheme");

  size_t scheme_end = SchemeEnd(raw);
  size_t rest = scheme_end == std::string_view::npos ? 0 : scheme_end + 1;
  size_t tail = rest;
  if (raw.substr(rest).starts_with("//")) tail = AuthorityEnd(raw, rest + 2);
  std::string text = EscapeLoose(raw, tail);
  if (scheme_end != std::string_view::npos) {
    text = base::ToLowerASCII(text.substr(0, scheme_end)) + text.substr(scheme_end);
  }

  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) {
    size_t pos = error_pos != nullptr ? static_cast<size_t>(error_pos - text.c_str()) : 0;
    // The fault is named in terms of the text as given; before the escaped
    // tail both texts agree.
    return base::Fail(ParseFault(text, pos));
  }
  uriFreeUriMembersA(&uri);
  // The token is looked for in the query as given, before any escaping.
  std::string_view query;
  size_t hash = raw.find('#', tail);
  if (size_t q = raw.find('?', tail); q < hash) {
    query = raw.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  }

  std::string scheme =
      scheme_end == std::string_view::npos ? std::string() : text.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "wss") return base::Fail(kBadScheme);
  auto token = FirstQueryValue(query, "token");
  if (!token || token->empty()) return base::Fail(kNoToken);
  return text;
}

base::Result<EndpointAddress> endpointAddress(std::string_view url) {
  EndpointAddress a;
  size_t scheme_end = SchemeEnd(url);
  if (scheme_end == std::string_view::npos) return base::Fail("malformed ws or wss URL");
  std::string scheme = base::ToLowerASCII(url.substr(0, scheme_end));
  a.secure = scheme == "wss";
  std::string_view rest = url.substr(scheme_end + 1);
  if (!rest.starts_with("//")) return base::Fail("malformed ws or wss URL");
  size_t auth_end = AuthorityEnd(rest, 2);
  std::string_view auth = rest.substr(2, auth_end - 2);
  std::string_view after = rest.substr(auth_end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  a.host_header = std::string(auth);
  std::string_view host = auth;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    if (host.size() > close + 1 && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return base::Fail("malformed ws or wss URL");
  a.host = std::string(host);
  a.port = port.empty() ? (a.secure ? "443" : "80") : std::string(port);
  size_t hash = after.find('#');
  std::string_view target = after.substr(0, hash);
  a.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return a;
}

}  // namespace bridge
