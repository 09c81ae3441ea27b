#include "search/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/strings.h"
#include "base/utf8.h"

namespace search {
namespace {

// The names and texts are held in the entries themselves rather than pointed
// to, so the table needs no relocation when the program is loaded.
struct NamedRef {
  char name_bytes[33];  // without "&", with ";" where the table has it; NUL-ended
  char text_bytes[7];   // the replacement, UTF-8; NUL-ended

  constexpr std::string_view name() const { return name_bytes; }
  constexpr std::string_view text() const { return text_bytes; }
};

constexpr NamedRef kNamedRefs[] = {
#include "search/html_entities_table.inc"
};

// The longest name in the table ("CounterClockwiseContourIntegral;").
constexpr size_t kMaxNameLength = 32;

// Windows-1252 meanings the standard gives to references to 0x80-0x9F.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const NamedRef* FindNamed(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& r, std::string_view n) { return r.name() < n; });
  if (it != std::end(kNamedRefs) && it->name() == name) return it;
  return nullptr;
}

char32_t NumericReplacement(uint32_t n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return base::kReplacementChar;
  if (n >= 0x80 && n <= 0x9F) return kC1Replacements[n - 0x80];
  return n;
}

// Decodes the numeric reference at s[i] == '&', s[i+1] == '#'. Returns the
// number of bytes consumed, or 0 when no digits follow.
size_t DecodeNumeric(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  size_t digits_start = j;
  uint32_t n = 0;
  for (; j < s.size(); ++j) {
    int d = hex ? base::HexDigitValue(s[j]) : (base::IsAsciiDigit(s[j]) ? s[j] - '0' : -1);
    if (d < 0) break;
    // Saturate: anything past U+10FFFF is replaced anyway.
    n = n > 0x10FFFF ? n : n * (hex ? 16 : 10) + d;
  }
  if (j == digits_start) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  base::AppendRune(out, NumericReplacement(n));
  return j - i;
}

// Decodes the named reference at s[i] == '&'. Returns the number of bytes
// consumed, or 0 when no name of the table starts there.
size_t DecodeNamed(std::string_view s, size_t i, RefContext context, std::string& out) {
  size_t end = i + 1;
  while (end < s.size() && end - (i + 1) < kMaxNameLength && base::IsAsciiAlnum(s[end])) ++end;
  if (end < s.size() && s[end] == ';' && end - (i + 1) < kMaxNameLength) ++end;
  // The longest prefix that names a reference wins.
  for (size_t len = end - (i + 1); len >= 2; --len) {
    std::string_view name = s.substr(i + 1, len);
    const NamedRef* ref = FindNamed(name);
    if (ref == nullptr) continue;
    size_t after = i + 1 + len;
    if (context == RefContext::kAttribute && name.back() != ';' && after < s.size() &&
        (base::IsAsciiAlnum(s[after]) || s[after] == '=')) {
      return 0;
    }
    out.append(ref->text());
    return len + 1;
  }
  return 0;
}

}  // namespace

std::string UnescapeHTML(std::string_view s, RefContext context) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(i, amp - i));
    size_t used = 0;
    if (amp + 1 < s.size() && s[amp + 1] == '#') {
      used = DecodeNumeric(s, amp, out);
    } else {
      used = DecodeNamed(s, amp, context, out);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
    amp = s.find('&', i);
  }
  out.append(s.substr(i));
  return out;
}

void UnescapeHTMLInPlace(std::string& s, RefContext context) {
  size_t r = s.find('&');
  if (r == std::string::npos) return;
  // Only "&nGt;" and "&nLt;" decode to more bytes than they take, so the
  // written text almost never catches up with the reading position; when it
  // would, the rest is decoded into a buffer of its own.
  size_t w = r;
  std::string decoded;
  while (r < s.size()) {
    if (s[r] != '&') {
      size_t next = std::min(s.find('&', r), s.size());
      std::memmove(&s[w], &s[r], next - r);
      w += next - r;
      r = next;
      continue;
    }
    decoded.clear();
    size_t used = 0;
    if (r + 1 < s.size() && s[r + 1] == '#') {
      used = DecodeNumeric(s, r, decoded);
    } else {
      used = DecodeNamed(s, r, context, decoded);
    }
    if (used == 0) {
      s[w++] = '&';
      ++r;
      continue;
    }
    if (w + decoded.size() > r + used) {
      std::string rest = UnescapeHTML(std::string_view(s).substr(r), context);
      s.resize(w);
      s += rest;
      return;
    }
    std::memcpy(&s[w], decoded.data(), decoded.size());
    w += decoded.size();
    r += used;
  }
  s.resize(w);
}

}  // namespace search
