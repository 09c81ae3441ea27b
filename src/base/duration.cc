#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

// Writes v/10^prec with trailing fractional zeros (and a lone dot) dropped,
// as Go's fmtFrac does, and returns v/10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating INT64_MIN is fine in unsigned arithmetic.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;  // built back to front as suffix pieces
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs, as Go writes it
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = AppendFraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = AppendFraction(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (negative) out = "-" + out;
  return out;
}

}  // namespace base
