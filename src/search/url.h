// URLs as the fetcher and the link walker see them. Parsing follows the rules
// (and the error texts) of the URL parser MCP clients know from Go: the
// scheme is lower-cased, the host is percent-decoded, every other part keeps
// the text it was written with. Reference resolution is RFC 3986's, done by
// liburiparser. Also the form encoding of query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace search {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  std::string userinfo;  // as written, without "@"
  bool has_userinfo = false;
  std::string host;      // host[:port], percent-decoded; an IPv6 literal keeps its brackets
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

// Parses an absolute URL or a relative reference. Fails with
// `parse "TEXT": reason`, e.g. `parse "http://a b/": invalid character " " in
// host name` or `parse ":x": missing protocol scheme`.
base::Result<URL> ParseURL(std::string_view raw);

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

}  // namespace search
