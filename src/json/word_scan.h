// Looking at eight bytes of a string at once, for the reader and the writer
// to skip runs of bytes they copy unchanged. Each test gives a nonzero word
// when one of the eight bytes is of the kind asked for; it may also flag
// bytes after such a byte, so a caller goes byte by byte from the first
// flagged word on, but it never misses one.
#pragma once

#include <cstdint>

namespace json {

constexpr uint64_t kEachByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Nonzero when a byte of `x` is zero.
constexpr uint64_t HasZeroByte(uint64_t x) { return (x - kEachByte) & ~x & kHighBits; }

// Nonzero when a byte of `x` is `c`.
constexpr uint64_t HasByte(uint64_t x, char c) {
  return HasZeroByte(x ^ (kEachByte * static_cast<unsigned char>(c)));
}

// Nonzero when a byte of `x` is a control character (below 0x20) or not
// ASCII (0x80 and above).
constexpr uint64_t HasControlOrHigh(uint64_t x) {
  return (x & kHighBits) | ((x - kEachByte * 0x20) & ~x & kHighBits);
}

}  // namespace json
