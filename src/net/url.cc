/*
 * Splits a URL into parts, checks them, writes them back in several spellings, and resolves
 * references with liburiparser. ParseURL cuts off the fragment and ParseWithoutFragment takes
 * scheme, query and authority from the rest; the host is stored decoded, while path, userinfo,
 * query and fragment stay as written and are decoded again by whoever needs them. The grammar
 * argument chooses between Go's checks and RFC 3986's, whose left-to-right reading of an authority
 * is AuthorityStop. ResolveReference goes out through StrictText and comes back in through
 * ParseURL, so a resolved URL passes the same checks as a parsed one.
 */
#include "net/url.h"

#include <uriparser/Uri.h>

#include <memory>

#include "base/quote.h"
#include "base/strings.h"
#include "net/address.h"

namespace net {
namespace {

// The same byte may be plain in one part and need an escape in another: "?" is escaped in a path
// and stays in a fragment.
enum class Mode { kPath, kHost, kQueryComponent, kFragment, kUserPassword };

using base::HexDigitValue;
using base::IsAsciiAlnum;
using base::IsHexDigit;

// Whether byte `c` must be percent-escaped in a part of kind `mode`.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAsciiAlnum(c)) return false;
  // Brackets and the colon must pass here because a host is held together with its brackets and
  // port, as in "[::1]:80".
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
      // For kHost just "/", "?" and "@" arrive here; the other bytes of these cases have returned
      // above.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // Bytes from 0x80 up end here too, so UTF-8 text is escaped byte by byte.
  return true;
}

// Whether a valid escape "%XX" starts at `i` of `s`.
bool EscapeAt(std::string_view s, size_t i) {
  // `i` must lie inside `s`. The length test comes before the two digits are read, so a "%4" at
  // the end is no escape.
  return s[i] == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
}

// Taking `c` unsigned keeps `c >> 4` within 0 to 15; a negative char would index outside kHex. The
// byte 0x2F gives "%2F".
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
      // ShouldEscape would escape some of these, such as "!" and "[" in a path, and so change text
      // that was acceptable as written.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        out.push_back(c);
        continue;
      case '%':
        // The "%" alone is copied; its two hex digits are alphanumeric and pass in the next
        // rounds. "%2f" stays "%2f", while "%zz" becomes "%25zz".
        if (EscapeAt(s, i)) {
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

// The host is stored decoded, so a "%" in it is data and must be escaped again: "[fe80::1%eth0]"
// is written "[fe80::1%25eth0]".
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

// `arg` is copied into the error, so a view of text that goes away later will do.
std::unexpected<URLError> Fault(URLFault fault, std::string_view arg = {}) {
  return std::unexpected(URLError{fault, std::string(arg)});
}

// Reports at most three bytes from the "%" on: "%zz/a" gives "%zz", and a cut-off "%4" gives "%4".
std::unexpected<URLError> EscapeFault(std::string_view s) {
  if (s.size() > 3) s = s.substr(0, 3);
  return Fault(URLFault::kInvalidEscape, s);
}

// Percent-decodes `s` for a part of kind `mode`, with the checks of that part.
Parsed<std::string> Unescape(std::string_view s, Mode mode, URLGrammar grammar = URLGrammar::kGo) {
  // RFC 3986 allows an escape for any byte of a host; Go's grammar does not, which the test on the
  // first hex digit below enforces.
  const bool rfc_host = mode == Mode::kHost && grammar == URLGrammar::kRFC3986;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return EscapeFault(s.substr(i));
      }
      // A first digit below 8 means an ASCII byte. In Go's grammar "%41" in a host is refused,
      // "%C3" is decoded, and "%25" is the one ASCII escape let through.
      if (mode == Mode::kHost && !rfc_host && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeFault(s.substr(i, 3));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 3;
      continue;
    }
    // "+" stands for a space in a query component alone; in a path or fragment it is an ordinary
    // byte.
    if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      // Applies to bytes written plainly, in both grammars: "a b" fails with " " as the argument.
      // Bytes from 0x80 up pass undecoded.
      if (mode == Mode::kHost && c < 0x80 && ShouldEscape(c, mode)) {
        return Fault(URLFault::kInvalidHostCharacter, s.substr(i, 1));
      }
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

// `port` includes its colon. Both "" and ":" are valid, and the range is not looked at: ":99999"
// passes here and is refused by PortNumber.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns the host decoded but otherwise whole, with brackets and port still on it; SplitHostPort
// takes those apart later.
Parsed<std::string> ParseHost(std::string_view host, URLGrammar grammar) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fault(URLFault::kMissingBracket);
    // Whatever follows the last "]" must be a port, so "[::1]x" fails as an invalid port "x".
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fault(URLFault::kInvalidPort, colon_port);
    }
    // An IPv6 zone ("%25eth0") may hold characters a host may not.
    size_t zone = host.substr(0, i).find("%25");
    // "[fe80::1%25eth0]:80" is decoded in three pieces: "[fe80::1", "%25eth0" and "]:80". The
    // middle one is decoded as a fragment, which skips the host checks, so "%20" may stand in a
    // zone in Go's grammar too.
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost, grammar);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kFragment);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost, grammar);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Just the last colon is tested: "a:80b" fails with ":80b", while "a:b:80" passes.
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fault(URLFault::kInvalidPort, colon_port);
    }
  }
  return Unescape(host, Mode::kHost, grammar);
}

// "@" is allowed because the authority is split at its last "@": in "a@b@host" the userinfo is
// "a@b".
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

// Control bytes are 0x00 to 0x1F and 0x7F. A space is not one and is left to the checks of the
// part it stands in.
bool ContainsCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Parsed<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  // A leading colon is an error, unlike a text that merely has no scheme, which comes back whole
  // as the rest. Both views point into `raw`.
  if (raw.starts_with(':')) return Fault(URLFault::kMissingScheme);
  size_t end = SchemeEnd(raw);
  if (end == std::string_view::npos) return std::pair{std::string_view(), raw};
  return std::pair{raw.substr(0, end), raw.substr(end + 1)};
}

// Where the authority that starts at `start` ends: the first "/", "?" or "#"
// from there on, or the end of `text`.
size_t AuthorityEnd(std::string_view text, size_t start) {
  size_t end = text.find_first_of("/?#", start);
  return end == std::string_view::npos ? text.size() : end;
}

// The fault RFC 3986 names in a text with no scheme whose first segment
// holds a colon, read from the left: a "%" that starts no escape, or else the
// first byte that may not stand in a scheme.
std::unexpected<URLError> NoSchemeFault(std::string_view segment) {
  // `segment` must hold a colon, since both loops rely on it as their end.
  size_t colon = segment.find(':');
  for (size_t i = 0; i < colon; ++i) {
    if (segment[i] == '%' && !EscapeAt(segment, i)) {
      return EscapeFault(segment.substr(i));
    }
  }
  // SchemeEnd has already refused this text, so a byte that breaks the scheme rule stands before
  // the colon: "1a:b" reports "1", "a_b:c" reports "_".
  size_t i = 0;
  while (i < colon && (base::IsAsciiAlpha(segment[i]) ||
                       (i > 0 && (base::IsAsciiDigit(segment[i]) || segment[i] == '+' ||
                                  segment[i] == '-' || segment[i] == '.')))) {
    ++i;
  }
  return Fault(URLFault::kInvalidCharacter, segment.substr(i, 1));
}

// Everything but the fragment, which the caller has cut off.
Parsed<URL> ParseWithoutFragment(std::string_view raw, URLGrammar grammar) {
  URL u;
  if (ContainsCTL(raw)) return Fault(URLFault::kControlCharacter);
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return std::unexpected(scheme.error());
  // Schemes compare without regard to case, so they are stored in lower case: "HTTP" becomes
  // "http".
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
    // With a scheme and no slash after it, the rest is opaque: "mailto:a@b" has the opaque part
    // "a@b" and neither host nor path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      if (grammar == URLGrammar::kRFC3986) {
        if (std::optional<URLError> fault = RFC3986Fault(u)) return std::unexpected(*fault);
      }
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // A colon before the first slash could be taken for the end of a scheme. "a/b:c" is fine,
    // since its colon comes later.
    if (segment.find(':') != std::string_view::npos) {
      if (grammar == URLGrammar::kRFC3986) return NoSchemeFault(segment);
      return Fault(URLFault::kColonInFirstSegment);
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    // The query is cut off already, so the authority ends at a slash.
    size_t end = AuthorityEnd(rest, 2);
    std::string_view authority = rest.substr(2, end - 2);
    rest = rest.substr(end);
    u.has_authority = true;
    std::string_view host_part = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      host_part = authority.substr(at + 1);
    }
    // Kept undecoded for RFC3986Fault and RFC3986Text. This and the userinfo fields must be set
    // before the call below, which rebuilds the authority from them.
    u.raw_host = std::string(host_part);
    // RFC 3986 reads the authority from the left, before Go's checks.
    if (grammar == URLGrammar::kRFC3986) {
      if (std::optional<URLError> fault = RFC3986Fault(u)) return std::unexpected(*fault);
    }
    if (u.has_userinfo && !ValidUserinfo(u.userinfo)) return Fault(URLFault::kInvalidUserinfo);
    auto host = ParseHost(host_part, grammar);
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
  }
  // Decoded just to find a bad escape. The path is stored as written, so "/a%2Fb" keeps its
  // escaped slash apart from a real one.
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
        // Since valid escapes stay, running the result through StrictPart again changes nothing.
        keep = EscapeAt(s, i);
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

// Takes the same steps as URL::String but passes the parts through StrictPart, as liburiparser
// refuses bytes that String leaves alone.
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
      // StrictPart would turn the brackets into "%5B" and "%5D", so they are written by hand:
      // "[::1]:80" is split into "::1" and ":80".
      if (host.starts_with("[")) {
        size_t close = host.rfind(']');
        out += "[" + std::string(host.substr(1, close - 1)) + "]" +
               StrictPart(host.substr(close + 1));
      } else {
        out += StrictPart(host);
      }
    }
    std::string path = StrictPart(u.path);
    // Without this slash the host "a.test" and the path "b" would run together as "a.testb".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    // A relative path "a:b" would be read back with "a" as its scheme; "./a:b" keeps it a path.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + StrictPart(u.raw_query);
  // An empty fragment keeps its "#" here, whereas String drops it.
  if (u.has_fragment) out += "#" + StrictPart(u.fragment);
  return out;
}

// The members are reached through the struct, so they are freed before it.
struct UriDeleter {
  void operator()(UriUriA* uri) const {
    uriFreeUriMembersA(uri);
    delete uri;
  }
};
using UriPtr = std::unique_ptr<UriUriA, UriDeleter>;

// Null when liburiparser refuses the text. The struct passes to a UriPtr after a successful parse,
// so on failure it is deleted by hand.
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

// Path and fragment are written as they came, with unfit bytes escaped; opaque part, userinfo and
// query are copied unchanged. "/a b" is written "/a%20b".
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      // With neither host, path nor userinfo the slashes are left out, so a bare scheme is written
      // "http:".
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

// The host without port and brackets: "[::1]:80" gives "::1".
std::string URL::Hostname() const { return std::string(SplitHostPort(host).host); }

// Empty both when no port is written and when nothing follows the colon, as in "a.test:".
std::string URL::Port() const { return std::string(SplitHostPort(host).port); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? StrictPart(path) : StrictPart(opaque);
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + StrictPart(raw_query);
  return out;
}

// The texts of the cases are those of Go's net/url, except kInvalidCharacter's. The last return
// serves a fault that has no case.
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
    case URLFault::kInvalidCharacter: return "invalid character " + base::Quote(arg) + " in URL";
  }
  return "invalid URL";
}

// Leaves out `arg`, which is a piece of the URL itself. The faults passed on to Reason have texts
// without it.
std::string URLError::UnquotedReason() const {
  switch (fault) {
    case URLFault::kInvalidPort: return "invalid port after host";
    case URLFault::kInvalidHostCharacter: return "invalid character in host name";
    case URLFault::kInvalidEscape: return "invalid URL escape";
    case URLFault::kInvalidCharacter: return "invalid character in URL";
    default: return Reason();
  }
}

namespace {

// "%", ":" and "@" are not included; callers that accept them test for them separately.
bool IsUnreservedOrSubDelim(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
  }
  return false;
}

// Where `s` holds a "%" that starts no escape, or npos.
size_t MalformedEscapeAt(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !EscapeAt(s, i)) return i;
  }
  return std::string_view::npos;
}

// IP-literal's inside: IPv6address / "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool ValidIPLiteral(std::string_view s) {
  if (s.starts_with('v') || s.starts_with('V')) {
    // "v1.a:b" passes; "v.a", with no digit before the dot, and "v1.", with nothing after it, do
    // not.
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (!IsHexDigit(c)) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (c != ':' && !IsUnreservedOrSubDelim(c)) return false;
    }
    return true;
  }
  std::optional<IP> ip = ParseIP(s);
  return ip.has_value() && s.find(':') != std::string_view::npos;
}

// Where RFC 3986's reading of `a`, an authority, stops, or npos when all of
// it reads. Until an "@" shows that it was userinfo, the text is read as a
// host and then a port; a port that is no number is read on as userinfo,
// which then stops at the end when no "@" follows.
size_t AuthorityStop(std::string_view a) {
  // How far an escape that starts at `i` reads: 3 when it is one, else to
  // the first byte that is no hex digit.
  auto escape = [a](size_t i) -> size_t {
    // Gives 1 for "%zz", 2 for "%4g" and 3 for "%41". Below 3 the callers stop at i + n, which can
    // equal a.size(): that is still a fault, unlike npos.
    size_t n = 1;
    while (n < 3 && i + n < a.size() && IsHexDigit(a[i + n])) ++n;
    return n;
  };
  // Host and port from `i` on.
  auto host = [&](size_t i) -> size_t {
    if (i < a.size() && a[i] == '[') {
      size_t close = a.find(']', i);
      if (close == std::string_view::npos || !ValidIPLiteral(a.substr(i + 1, close - i - 1))) {
        return i + 1;
      }
      i = close + 1;
    } else {
      while (i < a.size()) {
        if (a[i] == '%') {
          size_t n = escape(i);
          if (n < 3) return i + n;
          i += n;
        } else if (IsUnreservedOrSubDelim(a[i])) {
          ++i;
        } else {
          break;
        }
      }
    }
    if (i == a.size()) return std::string_view::npos;
    if (a[i] != ':') return i;
    // An empty port reads, as in "a.test:", and a number of any size does too.
    for (++i; i < a.size(); ++i) {
      if (!base::IsAsciiDigit(a[i])) return i;
    }
    return std::string_view::npos;
  };
  // "[" cannot stand in userinfo, so no "@" needs to be awaited.
  if (a.starts_with('[')) return host(0);
  // In "user:pw@host:80" the ":" moves to kPortOrUser, the "p" to kUser, and the "@" hands the
  // rest to `host`. "a:80" ends in kPortOrUser and reads; "a:80x" ends in kUser with no "@" and
  // stops at its end.
  enum { kHostOrUser, kPortOrUser, kUser } state = kHostOrUser;
  for (size_t i = 0; i < a.size();) {
    char c = a[i];
    // The first "@" ends the userinfo here, so "a@b@c" stops at its second "@".
    if (c == '@') return host(i + 1);
    if (c == '%') {
      size_t n = escape(i);
      if (n < 3) return i + n;
      if (state == kPortOrUser) state = kUser;
      i += n;
      continue;
    }
    if (state == kPortOrUser && base::IsAsciiDigit(c)) {
      ++i;
      continue;
    }
    if (c == ':') {
      // A port holds no colon, so a second one means userinfo: "a:1:2" reads only if an "@"
      // follows.
      state = state == kHostOrUser ? kPortOrUser : kUser;
    } else if (IsUnreservedOrSubDelim(c)) {
      if (state == kPortOrUser) state = kUser;
    } else {
      return i;
    }
    ++i;
  }
  return state == kUser ? a.size() : std::string_view::npos;
}

}  // namespace

std::optional<URLError> RFC3986Fault(const URL& url) {
  // Comes first because an opaque URL has no authority and would otherwise leave by the return
  // below. The opaque part is empty when there is an authority.
  if (size_t at = MalformedEscapeAt(url.opaque); at != std::string_view::npos) {
    return URLError{URLFault::kInvalidEscape, url.opaque.substr(at, 3)};
  }
  if (!url.has_authority) return std::nullopt;
  const std::string authority = url.has_userinfo ? url.userinfo + "@" + url.raw_host : url.raw_host;
  std::string_view a = authority;
  size_t stop = AuthorityStop(a);
  if (stop == std::string_view::npos) return std::nullopt;
  // The fault is named by the part the reading stopped in.
  size_t at = a.rfind('@');
  size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hostport = a.substr(host_start);
  if (hostport.starts_with('[') && hostport.find(']') == std::string_view::npos) {
    return URLError{URLFault::kMissingBracket, {}};
  }
  // For a bracketed host the colon after "]" is sought, as the colons inside belong to the
  // address; the step below moves from the "]" to that colon.
  size_t colon = hostport.starts_with('[') ? hostport.find("]:") : hostport.rfind(':');
  if (colon != std::string_view::npos) {
    if (hostport.starts_with('[')) ++colon;
    // In "a.test:80x" the reading stops at 10, past the colon at 6, so the port ":80x" is at
    // fault. In "a b:80" it stops at 1, before the colon at 3, and the host is.
    if (stop > host_start + colon) {
      return URLError{URLFault::kInvalidPort, std::string(hostport.substr(colon))};
    }
  }
  // The stop can be the "@" itself and still be the userinfo's fault: in "a%4@h" the escape breaks
  // off at 3, where the "@" stands.
  if (at != std::string_view::npos && stop <= at) return URLError{URLFault::kInvalidUserinfo, {}};
  return URLError{URLFault::kInvalidHostCharacter, std::string(a.substr(stop, 1))};
}

// Writes raw_host, so "%41.test" keeps its escape, and "//" whenever there was an authority, even
// an empty one. No "/" or "./" is put in front of the path.
std::string RFC3986Text(const URL& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.has_userinfo) out += url.userinfo + "@";
    out += url.raw_host;
  }
  out += StrictPart(url.opaque.empty() ? url.path : url.opaque);
  if (url.force_query || !url.raw_query.empty()) out += "?" + StrictPart(url.raw_query);
  if (url.has_fragment) out += "#" + StrictPart(url.fragment);
  return out;
}

// The full message quotes the whole text; the reason alone goes in as the wrapped error.
base::Error ParseError(std::string_view raw, const URLError& error) {
  std::string reason = error.Reason();
  return base::Error::Wrap("parse " + base::Quote(raw) + ": " + reason, base::Error(reason));
}

std::expected<URL, URLError> ParseURL(std::string_view raw, URLGrammar grammar) {
  // Go lets control bytes through in the fragment; RFC 3986 takes none.
  if (grammar == URLGrammar::kRFC3986 && ContainsCTL(raw)) return Fault(URLFault::kControlCharacter);
  std::string_view before = raw;
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment must be cut off first, or a "?" or "/" in it would be read as part of the URL:
  // "a#b?c" has no query.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    before = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    has_fragment = true;
  }
  auto u = ParseWithoutFragment(before, grammar);
  if (!u) return u;
  if (has_fragment) {
    // As with the path, decoding is a check and the fragment is stored as written.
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
  // Strict resolving takes a reference with a scheme as absolute even when the scheme equals the
  // base's: "http:g" is not read as the relative "g".
  if (uriAddBaseUriExA(&resolved, ref_uri.get(), base_uri.get(), URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS) {
    uriFreeUriMembersA(&resolved);
    return base::Fail("cannot resolve " + base::Quote(ref.String()));
  }
  int length = 0;
  std::string text;
  if (uriToStringCharsRequiredA(&resolved, &length) == URI_SUCCESS) {
    // The required length leaves out the closing NUL, which uriToStringA writes, so the buffer
    // gets one byte more and loses it again below.
    text.resize(length + 1);
    // Failure is noted in `length` instead of returned here, so that `resolved`, which no UriPtr
    // owns, is freed first.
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

// The reverse of QueryUnescape: "a b+c" becomes "a+b%2Bc", the escape telling a real plus from a
// space.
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

// Keeps the order of the pairs and repeated keys.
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
    // A pair with a ";" is dropped whole, as Go does: "a=1;b=2&c=3" yields c=3 alone.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    // Splits at the first "=", so "a=b=c" has the value "b=c"; a key without "=" gets an empty
    // value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    // A bad escape loses its own pair and leaves the others.
    if (!k || !v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

// The first pair with the key wins. A missing key and an empty value both give "".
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

// Both results are views into `hostport`, which must outlive them. An IPv6 address needs its
// brackets: a bare "::1" would split into ":" and "1".
HostPort SplitHostPort(std::string_view hostport) {
  HostPort out{hostport, {}};
  size_t colon = hostport.rfind(':');
  // Text after the last colon that is no port stays in the host. This keeps "[::1]" whole, since
  // ":1]" is refused, and the brackets then come off below.
  if (colon != std::string_view::npos && ValidOptionalPort(hostport.substr(colon))) {
    out.host = hostport.substr(0, colon);
    out.port = hostport.substr(colon + 1);
  }
  if (out.host.starts_with('[') && out.host.ends_with(']')) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// Accepts 0 to 65535, with leading zeros: "0080" gives 80. An empty port is refused.
base::Result<uint16_t> PortNumber(std::string_view port) {
  uint32_t n = 0;
  bool valid = !port.empty();
  for (char c : port) {
    // Stopping at the first value above 65535 keeps `n` at 655359 or less, so a long row of digits
    // cannot overflow it.
    if (!base::IsAsciiDigit(c) || (n = n * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      valid = false;
      break;
    }
  }
  if (!valid) return base::Fail("dial tcp: address " + std::string(port) + ": invalid port");
  return static_cast<uint16_t>(n);
}

}  // namespace net
