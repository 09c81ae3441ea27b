#include "search/page_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "search/html_entities.h"
#include "search/html_scan.h"
#include "search/page_text_internal.h"

namespace search {
namespace {

constexpr size_t kBefore = 90;
constexpr size_t kAfter = 140;

// False for UTF-8 continuation bytes (10xxxxxx).
bool isUTF8Boundary(unsigned char b) { return (b & 0xC0) != 0x80; }

// Trims Unicode white space from both ends of `s`, in place.
void TrimSpaceInPlace(std::string& s) {
  const std::string_view kept = base::TrimSpace(s);
  const size_t front = static_cast<size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
}

// The text of an HTML fragment, worked out in `s` itself: tags become
// blanks, character references are decoded, white space runs become one
// blank and the ends are trimmed. Tags go before the references are decoded,
// so that "&lt;b&gt;" stays text.
std::string TextOf(std::string s) {
  ReplaceTags(s);
  UnescapeHTMLInPlace(s);
  CollapseSpace(s);
  TrimSpaceInPlace(s);
  return s;
}

// The Unicode simple lower-case mapping of the character at s[i] (an
// invalid byte reads as U+FFFD); `*size` receives its byte length.
char32_t LowerAt(std::string_view s, size_t i, size_t* size) {
  unsigned char c = s[i];
  if (c < 0x80) {
    *size = 1;
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  char32_t r = base::DecodeRune(s.substr(i), size);
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

}  // namespace

std::string cleanupHTML(std::string_view html) { return TextOf(std::string(html)); }

std::string pageText(std::string html) {
  DropElements(html, "script");
  DropElements(html, "style");
  return TextOf(std::move(html));
}

std::vector<std::string> findSnippets(std::string_view text, std::string_view query, int limit) {
  std::vector<std::string> snippets;
  if (query.empty()) return snippets;
  // Finding the lower-cased query in a lower-cased copy of the text is the
  // same as comparing lower-cased characters from each character start of
  // the text itself (UTF-8 found in UTF-8 starts and ends on character
  // boundaries). Working on the text keeps every offset a boundary of the
  // page text even where lower-casing changes a character's byte length, and
  // needs no copy of a page that may be 2 MiB.
  std::u32string lower_query;
  for (size_t i = 0, size = 0; i < query.size(); i += size) {
    lower_query.push_back(LowerAt(query, i, &size));
  }
  size_t start = 0;
  while (static_cast<int>(snippets.size()) < limit && start < text.size()) {
    size_t first_size = 0;
    if (LowerAt(text, start, &first_size) == lower_query[0]) {
      size_t end = start + first_size;
      size_t k = 1;
      for (size_t size = 0; k < lower_query.size() && end < text.size(); ++k, end += size) {
        if (LowerAt(text, end, &size) != lower_query[k]) break;
      }
      if (k == lower_query.size()) {
        snippets.push_back(snippet(text, start, end));
        start = end;
        continue;
      }
    }
    start += first_size;
  }
  return snippets;
}

std::string snippet(std::string_view text, size_t start, size_t end) {
  size_t from = start > kBefore ? start - kBefore : 0;
  size_t to = std::min(end + kAfter, text.size());
  while (from > 0 && !isUTF8Boundary(text[from])) --from;
  while (to < text.size() && !isUTF8Boundary(text[to])) ++to;
  std::string out;
  if (from > 0) out += "...";
  out += base::TrimSpace(text.substr(from, to - from));
  if (to < text.size()) out += "...";
  return out;
}

}  // namespace search
