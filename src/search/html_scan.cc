#include "search/html_scan.h"

#include <cstring>

namespace search {
namespace {

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IsRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool EqualFoldAt(std::string_view s, size_t pos, std::string_view lower) {
  if (pos > s.size() || s.size() - pos < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (LowerASCII(s[pos + i]) != lower[i]) return false;
  }
  return true;
}

size_t FindFold(std::string_view s, std::string_view lower, size_t pos) {
  if (lower.empty()) return pos <= s.size() ? pos : std::string_view::npos;
  char first = lower[0];
  char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  while (pos < s.size()) {
    const char* base = s.data();
    const void* a = std::memchr(base + pos, first, s.size() - pos);
    size_t at = a ? static_cast<const char*>(a) - base : s.size();
    if (upper != first) {
      const void* b = std::memchr(base + pos, upper, at - pos);
      if (b) at = static_cast<const char*>(b) - base;
    }
    if (at >= s.size()) return std::string_view::npos;
    if (EqualFoldAt(s, at, lower)) return at;
    pos = at + 1;
  }
  return std::string_view::npos;
}

namespace {

// Writes the kept bytes of `s` over its own front: `w` never passes the
// reading position, so what is still to be scanned stays intact.
class Compactor {
 public:
  explicit Compactor(std::string& s) : s_(s) {}
  // Keeps s[copied_, upto) and puts `c` after it; reading resumes at `next`.
  void Replace(size_t upto, char c, size_t next) {
    Keep(upto);
    s_[w_++] = c;
    copied_ = next;
  }
  void Finish() {
    Keep(s_.size());
    s_.resize(w_);
  }

 private:
  void Keep(size_t upto) {
    if (w_ != copied_ && upto > copied_) std::memmove(&s_[w_], &s_[copied_], upto - copied_);
    w_ += upto - copied_;
    copied_ = upto;
  }
  std::string& s_;
  size_t w_ = 0;
  size_t copied_ = 0;
};

}  // namespace

void DropElements(std::string& s, std::string_view element) {
  const std::string open = "<" + std::string(element);
  const std::string close = "</" + std::string(element) + ">";
  Compactor out(s);
  for (size_t pos = 0;;) {
    // "[^>]*>" reaches the first ">" after the name and ".*?" the first
    // closing tag after that. When a start has no match, no later start has.
    size_t start = FindFold(s, open, pos);
    if (start == std::string_view::npos) break;
    size_t gt = s.find('>', start + open.size());
    if (gt == std::string_view::npos) break;
    size_t end = FindFold(s, close, gt + 1);
    if (end == std::string_view::npos) break;
    pos = end + close.size();
    out.Replace(start, ' ', pos);
  }
  out.Finish();
}

void ReplaceTags(std::string& s) {
  Compactor out(s);
  for (size_t pos = 0;;) {
    size_t start = s.find('<', pos);
    if (start == std::string_view::npos || start + 1 >= s.size()) break;
    if (s[start + 1] == '>') {  // "<>": "[^>]+" needs one byte
      pos = start + 1;
      continue;
    }
    size_t gt = s.find('>', start + 2);
    if (gt == std::string_view::npos) break;
    pos = gt + 1;
    out.Replace(start, ' ', pos);
  }
  out.Finish();
}

void CollapseSpace(std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    if (!IsRE2Space(s[i])) {
      s[w++] = s[i++];
      continue;
    }
    s[w++] = ' ';
    while (i < s.size() && IsRE2Space(s[i])) ++i;
  }
  s.resize(w);
}

}  // namespace search
