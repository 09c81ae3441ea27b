#include "net/url.h"

#include <uriparser/Uri.h>

#include <memory>

#include "base/quote.h"
#include "base/strings.h"

namespace net {
namespace {

enum class Mode { kPath, kHost, kQueryComponent, kFragment, kUserPassword };

using base::HexDigitValue;
using base::IsAsciiAlnum;
using base::IsHexDigit;

// Whether byte `c` must be percent-escaped in a part of kind `mode`.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAsciiAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Writes a part that was kept as written: bytes that may stand in such a
// part stay, valid escapes stay, the rest is escaped.
std::string EscapeWritten(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        out.push_back(c);
        continue;
      case '%':
        if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
          out.push_back(c);
        } else {
          AppendEscaped(out, c);
        }
        continue;
    }
    if (ShouldEscape(c, mode)) {
      AppendEscaped(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeHost(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, Mode::kHost)) {
      AppendEscaped(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class T>
using Parsed = std::expected<T, URLError>;

std::unexpected<URLError> Fault(URLFault fault, std::string_view arg = {}) {
  return std::unexpected(URLError{fault, std::string(arg)});
}

std::unexpected<URLError> EscapeFault(std::string_view s) {
  if (s.size() > 3) s = s.substr(0, 3);
  return Fault(URLFault::kInvalidEscape, s);
}

// Percent-decodes `s` for a part of kind `mode`, with the checks of that part.
Parsed<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return EscapeFault(s.substr(i));
      }
      if (mode == Mode::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeFault(s.substr(i, 3));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      if (mode == Mode::kHost && c < 0x80 && ShouldEscape(c, mode)) {
        return Fault(URLFault::kInvalidHostCharacter, s.substr(i, 1));
      }
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Parsed<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fault(URLFault::kMissingBracket);
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fault(URLFault::kInvalidPort, colon_port);
    }
    // An IPv6 zone ("%25eth0") may hold characters a host may not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kFragment);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fault(URLFault::kInvalidPort, colon_port);
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAsciiAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Parsed<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  if (raw.starts_with(':')) return Fault(URLFault::kMissingScheme);
  size_t end = SchemeEnd(raw);
  if (end == std::string_view::npos) return std::pair{std::string_view(), raw};
  return std::pair{raw.substr(0, end), raw.substr(end + 1)};
}

// Everything but the fragment, which the caller has cut off.
Parsed<URL> ParseWithoutFragment(std::string_view raw) {
  URL u;
  if (ContainsCTL(raw)) return Fault(URLFault::kControlCharacter);
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return std::unexpected(scheme.error());
  for (char c : scheme->first) {
    u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = scheme->second;
  if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fault(URLFault::kColonInFirstSegment);
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    // The query is cut off already, so the authority ends at a slash.
    size_t end = AuthorityEnd(rest, 2);
    std::string_view authority = rest.substr(2, end - 2);
    rest = rest.substr(end);
    std::string_view host_part = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fault(URLFault::kInvalidUserinfo);
      u.userinfo = std::string(userinfo);
      u.has_userinfo = true;
      host_part = authority.substr(at + 1);
    }
    auto host = ParseHost(host_part);
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
  }
  if (auto path = Unescape(rest, Mode::kPath); !path) return std::unexpected(path.error());
  u.path = std::string(rest);
  return u;
}

// Text that liburiparser accepts: every byte RFC 3986 does not allow in a
// part is escaped. Brackets survive only around an IPv6 host.
std::string StrictPart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool keep = IsAsciiAlnum(c);
    switch (c) {
      case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '@':
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=':
        keep = true;
        break;
      case '%':
        keep = i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
        break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string StrictText(const URL& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += StrictPart(u.opaque);
  } else {
    if ((!u.scheme.empty() || !u.host.empty() || u.has_userinfo) &&
        (!u.host.empty() || !u.path.empty() || u.has_userinfo)) {
      out += "//";
      if (u.has_userinfo) out += StrictPart(u.userinfo) + "@";
      std::string_view host = u.host;
      if (host.starts_with("[")) {
        size_t close = host.rfind(']');
        out += "[" + std::string(host.substr(1, close - 1)) + "]" +
               StrictPart(host.substr(close + 1));
      } else {
        out += StrictPart(host);
      }
    }
    std::string path = StrictPart(u.path);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + StrictPart(u.raw_query);
  if (u.has_fragment) out += "#" + StrictPart(u.fragment);
  return out;
}

struct UriDeleter {
  void operator()(UriUriA* uri) const {
    uriFreeUriMembersA(uri);
    delete uri;
  }
};
using UriPtr = std::unique_ptr<UriUriA, UriDeleter>;

UriPtr ParseStrict(const std::string& text) {
  auto* uri = new UriUriA{};
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(uri, text.c_str(), &error_pos) != URI_SUCCESS) {
    delete uri;
    return nullptr;
  }
  return UriPtr(uri);
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += EscapeHost(host);
    }
    std::string escaped = EscapeWritten(path, Mode::kPath);
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment && !fragment.empty()) out += "#" + EscapeWritten(fragment, Mode::kFragment);
  return out;
}

std::string URL::Hostname() const { return std::string(SplitHostPort(host).host); }

std::string URL::Port() const { return std::string(SplitHostPort(host).port); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? StrictPart(path) : StrictPart(opaque);
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + StrictPart(raw_query);
  return out;
}

std::string URLError::Reason() const {
  switch (fault) {
    case URLFault::kMissingScheme: return "missing protocol scheme";
    case URLFault::kControlCharacter: return "net/url: invalid control character in URL";
    case URLFault::kColonInFirstSegment: return "first path segment in URL cannot contain colon";
    case URLFault::kInvalidUserinfo: return "net/url: invalid userinfo";
    case URLFault::kMissingBracket: return "missing ']' in host";
    case URLFault::kInvalidPort: return "invalid port " + base::Quote(arg) + " after host";
    case URLFault::kInvalidHostCharacter: return "invalid character " + base::Quote(arg) + " in host name";
    case URLFault::kInvalidEscape: return "invalid URL escape " + base::Quote(arg);
  }
  return "invalid URL";
}

base::Error ParseError(std::string_view raw, const URLError& error) {
  std::string reason = error.Reason();
  return base::Error::Wrap("parse " + base::Quote(raw) + ": " + reason, base::Error(reason));
}

std::expected<URL, URLError> ParseURL(std::string_view raw) {
  std::string_view before = raw;
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    before = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    has_fragment = true;
  }
  auto u = ParseWithoutFragment(before);
  if (!u) return u;
  if (has_fragment) {
    if (auto f = Unescape(fragment, Mode::kFragment); !f) return std::unexpected(f.error());
    u->fragment = std::string(fragment);
    u->has_fragment = true;
  }
  return u;
}

base::Result<URL> ResolveReference(const URL& base, const URL& ref) {
  // The parsed forms point into these texts, which must outlive them.
  const std::string base_text = StrictText(base);
  const std::string ref_text = StrictText(ref);
  UriPtr base_uri = ParseStrict(base_text);
  UriPtr ref_uri = ParseStrict(ref_text);
  if (!base_uri || !ref_uri) return base::Fail("cannot resolve " + base::Quote(ref.String()));
  UriUriA resolved{};
  if (uriAddBaseUriExA(&resolved, ref_uri.get(), base_uri.get(), URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS) {
    uriFreeUriMembersA(&resolved);
    return base::Fail("cannot resolve " + base::Quote(ref.String()));
  }
  int length = 0;
  std::string text;
  if (uriToStringCharsRequiredA(&resolved, &length) == URI_SUCCESS) {
    text.resize(length + 1);
    if (uriToStringA(text.data(), &resolved, length + 1, nullptr) != URI_SUCCESS) length = -1;
  } else {
    length = -1;
  }
  uriFreeUriMembersA(&resolved);
  if (length < 0) return base::Fail("cannot resolve " + base::Quote(ref.String()));
  text.resize(length);
  auto resolved_url = ParseURL(text);
  if (!resolved_url) return base::Fail(ParseError(text, resolved_url.error()));
  // liburiparser writes an IPv6 literal back in full (::1 becomes
  // 0000:...:0001). The authority is copied whole from the reference, when it
  // has one, or from the base, so put back the host as it was written there.
  const URL& authority = !ref.scheme.empty() || !ref.host.empty() || ref.has_userinfo ? ref : base;
  if (resolved_url->host.starts_with('[') && authority.host.starts_with('[')) {
    resolved_url->host = authority.host;
  }
  return std::move(*resolved_url);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ') {
      out.push_back('+');
    } else if (ShouldEscape(c, Mode::kQueryComponent)) {
      AppendEscaped(out, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  auto out = Unescape(s, Mode::kQueryComponent);
  if (!out) return base::Fail(out.error().Reason());
  return std::move(*out);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return std::move(v);
  }
  return std::string();
}

size_t SchemeEnd(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

size_t AuthorityEnd(std::string_view text, size_t start) {
  size_t end = text.find_first_of("/?#", start);
  return end == std::string_view::npos ? text.size() : end;
}

HostPort SplitHostPort(std::string_view hostport) {
  HostPort out{hostport, {}};
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hostport.substr(colon))) {
    out.host = hostport.substr(0, colon);
    out.port = hostport.substr(colon + 1);
  }
  if (out.host.starts_with('[') && out.host.ends_with(']')) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

std::optional<size_t> RFC3986FaultAt(const std::string& text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) == URI_SUCCESS) {
    uriFreeUriMembersA(&uri);
    return std::nullopt;
  }
  return error_pos != nullptr ? static_cast<size_t>(error_pos - text.c_str()) : 0;
}

}  // namespace net
