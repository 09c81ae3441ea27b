// Net: what the fetch (search/) and the endpoint dial (bridge/) share about
// the network, so that each thing is done one way. It opens no connection,
// reads nothing from the system and holds no state; the two callers do their
// own I/O.
//
//   url.h      URLs: parsing, writing back, resolving, query strings (this file)
//   address.h  the IP address type, its text, the public-address check and
//              whether an address reaches a given set of addresses; host:port
//              joined
//   tls.h      the TLS client's trust store and check of the peer's certificate
//
// URLs as the fetch, the link walker and the endpoint check see them.
// Parsing follows the rules and the error texts of Go's net/url, the
// reference for every detail of a URL that users see: the scheme is
// lower-cased, the host is percent-decoded, every other part keeps the text
// it was written with.
// Reference resolution is liburiparser's. The endpoint dial reads its URL
// by the stricter rules of RFC 3986 (URLGrammar::kRFC3986): what Go takes
// and RFC 3986 refuses is refused there, in Go's words for the part where
// RFC 3986's reading stops.
// Also host and port apart, a port's number, where a scheme ends, and the
// form encoding of query strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  std::string userinfo;  // as written, without "@"
  bool has_userinfo = false;
  std::string host;      // host[:port], percent-decoded; an IPv6 literal keeps its brackets
  std::string raw_host;  // host[:port] as written
  bool has_authority = false;  // "//" stands before the host, even an empty one
  std::string path;      // as written
  std::string raw_query; // as written, without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;  // as written, without "#"
  bool has_fragment = false;

  // The URL written back as text; characters that may not stand in a part
  // are percent-escaped, everything else is written as it was parsed.
  std::string String() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The path and query for a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

// What makes a text no URL. The comments give Go's wording (URLError::Reason).
enum class URLFault {
  kMissingScheme,         // missing protocol scheme
  kControlCharacter,      // net/url: invalid control character in URL
  kColonInFirstSegment,   // first path segment in URL cannot contain colon
  kInvalidUserinfo,       // net/url: invalid userinfo
  kMissingBracket,        // missing ']' in host
  kInvalidPort,           // invalid port ARG after host
  kInvalidHostCharacter,  // invalid character ARG in host name
  kInvalidEscape,         // invalid URL escape ARG
  // RFC 3986's only: a text with no scheme whose first segment holds a colon
  // (Go's kColonInFirstSegment), named by the first byte that may not stand
  // in a scheme.
  kInvalidCharacter,      // invalid character ARG in URL
};

// A parse failure: what is wrong, and the piece of the text it concerns, as
// written, for the faults that name one (the port with its colon, the
// character, the escape of up to three bytes). Nothing here quotes the text
// parsed; a caller that may show it does so with ParseError.
struct URLError {
  URLFault fault;
  std::string arg;

  // Go's wording, ARG quoted as Go quotes it: `invalid port ":x" after host`.
  std::string Reason() const;
  // The wording without the piece, for a text that must not show any of the
  // URL: `invalid port after host`.
  std::string UnquotedReason() const;
};

// The rules a URL is read by.
enum class URLGrammar {
  // Go's net/url.
  kGo,
  // Go's, and where RFC 3986 is stricter, RFC 3986's: no control byte even
  // in the fragment; the authority and an opaque part judged by
  // RFC3986Fault, a host escape then of any byte; no colon in a scheme-less
  // first segment (kInvalidCharacter, or kInvalidEscape for a malformed
  // escape before it).
  kRFC3986,
};

// Parses an absolute URL or a relative reference. Fails with the fault and
// its piece of `raw`, e.g. kInvalidHostCharacter " " for "http://a b/".
std::expected<URL, URLError> ParseURL(std::string_view raw, URLGrammar grammar = URLGrammar::kGo);

// What RFC 3986 refuses in the parts of `url` as written, which Go's grammar
// may take. The authority is read from the left as RFC 3986 reads it, and the
// fault is named by the part the reading stops in: kMissingBracket, then
// kInvalidPort past the port's colon, kInvalidUserinfo before the last "@",
// else kInvalidHostCharacter (e.g. an "@" in the userinfo, a malformed
// escape, an IP literal that is neither an IPv6 address nor "v<hex>.<text>",
// a host byte that is neither unreserved, a sub-delimiter nor an escape, a
// second colon). An opaque part's malformed escape is kInvalidEscape.
// ParseURL with URLGrammar::kRFC3986 applies it as soon as it has the parts.
std::optional<URLError> RFC3986Fault(const URL& url);

// `url` written back as RFC 3986 text, for a URL that passed RFC3986Fault:
// the scheme, "//" and the userinfo and host as written when it had them, and
// each other part as written with the bytes RFC 3986 does not allow there
// percent-escaped ("a b" becomes "a%20b", a "%" that starts no escape
// "%25"); an empty fragment keeps its "#".
std::string RFC3986Text(const URL& url);

// The error Go's parser gives for `raw`: `parse "RAW": reason`, e.g.
// `parse "http://a b/": invalid character " " in host name`, with the reason
// kept as its cause.
base::Error ParseError(std::string_view raw, const URLError& error);

// Resolves `ref` against the absolute URL `base` by RFC 3986 section 5; the
// host keeps the form it was written in. Fails when the two cannot be
// combined (e.g. `base` is not absolute).
base::Result<URL> ResolveReference(const URL& base, const URL& ref);

// Form encoding of a query component: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);

// Form decoding: "+" becomes a space and "%XX" that byte. Fails with
// `invalid URL escape "%zz"` on a malformed escape.
base::Result<std::string> QueryUnescape(std::string_view s);

// The key-value pairs of a query string in order. Pairs are split at "&";
// a pair holding ";" or with a malformed escape is dropped, an empty one
// skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// The first value of `key` among the pairs of ParseQuery, or "" when there is
// none (an empty value and a missing one read alike).
std::string QueryValue(std::string_view query, std::string_view key);

// Where the scheme of `text` ends (the index of its ":"), or npos when the
// text does not start with one: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
// followed by ":". A text starting with ":" has no scheme.
size_t SchemeEnd(std::string_view text);

// "host[:port]" of an authority taken apart: the host without the brackets of
// an IPv6 literal, and the port digits ("" when there are none). A colon that
// is not followed by digits alone belongs to the host.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
HostPort SplitHostPort(std::string_view hostport);

// The number of a port written as decimal digits, leading zeros allowed.
// Fails with "dial tcp: address PORT: invalid port" for an empty text and a
// number past 65535, which the resolver would take modulo 65536.
base::Result<uint16_t> PortNumber(std::string_view port);

}  // namespace net
