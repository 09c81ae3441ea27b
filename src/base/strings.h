// Small text helpers that several areas need byte for byte alike: ASCII
// character classes (never the locale's, which <cctype> consults), hex digits
// and joining. Outside text is UTF-8; these look at single bytes, and a byte
// of a multi-byte character is never in any of the classes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// The value of a hex digit of either case, or -1 when `c` is none.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The parts with `separator` between each two: "a,b,c"; "" for none.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace base
