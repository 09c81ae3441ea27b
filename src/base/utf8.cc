/*
 * Decodes, encodes and classifies UTF-8 text one character at a time. DecodeRune is the base:
 * trimming, lower-casing, folding and validation step through their input by the size it stores,
 * which is at least 1, so their loops move forward even over invalid bytes. ICU supplies the
 * Unicode properties and case mappings; the ASCII variants work on bytes without it.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace base {

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *size = 1;
    return c0;
  }
  *size = 1;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms of ASCII,
  // and lead bytes above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kReplacementChar;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xE0) {
    if (!cont(1)) return kReplacementChar;
    *size = 2;
    // For example, C3 A9 gives (3 << 6) | 0x29, which is U+00E9.
    return ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 < 0xF0) {
    if (n < 2) return kReplacementChar;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would be an overlong form of something under U+0800; after
    // ED, one above 9F would encode a surrogate.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || !cont(2)) return kReplacementChar;
    *size = 3;
    return ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 2) return kReplacementChar;
  unsigned char lo = 0x80, hi = 0xBF;
  // After F0, a second byte below 90 would encode a character that fits in three bytes; after F4,
  // one above 8F would exceed U+10FFFF.
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return kReplacementChar;
  *size = 4;
  return ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void AppendRune(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char32_t c) {
  // Latin-1 fast path matches Go's unicode.IsSpace.
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  // The switch has already accepted the white space below U+0100, so ICU is asked only about
  // characters from there up.
  if (c < 0x100) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t c = DecodeRune(s.substr(start), &n);
    if (!IsSpace(c)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: find where the last character starts (at most three
  // continuation bytes back); an invalid tail byte counts as U+FFFD alone.
  while (!s.empty()) {
    size_t back = 1;
    while (back < 4 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) {
      ++back;
    }
    size_t n;
    char32_t c = DecodeRune(s.substr(s.size() - back), &n);
    // A size other than `back` means the tail is not one whole character. For "a" followed by a
    // stray 0x80, `back` is 2 but the decoder reports 1 for the "a". The last byte then counts as
    // U+FFFD, which is not white space, so trimming stops.
    if (n != back) {
      c = kReplacementChar;
      back = 1;
    }
    if (!IsSpace(c)) break;
    s.remove_suffix(back);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t n;
    char32_t c = DecodeRune(s.substr(i), &n);
    // The output can outgrow the reserved size: one invalid byte becomes the three bytes of
    // U+FFFD.
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    i += n;
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The two positions advance separately because characters that fold alike can differ in length:
// "k" is one byte, the Kelvin sign U+212A three. Folding maps one character to one, so "ß" does
// not equal "ss". Invalid bytes decode to U+FFFD and so equal one another.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t ca = DecodeRune(a.substr(i), &n);
    char32_t cb = DecodeRune(b.substr(j), &m);
    i += n;
    j += m;
    if (ca == cb) continue;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both must be used up, or a string would equal its own prefix.
  return i == a.size() && j == b.size();
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool IsFormat(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t c = DecodeRune(s.substr(i), &n);
    // The size tells an invalid byte from a real U+FFFD in the text, which is three bytes long.
    if (c == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

}  // namespace base
