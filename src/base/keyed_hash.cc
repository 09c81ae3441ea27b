/*
 * Hashes a byte string with SipHash-2-4, one 64-bit word at a time. SipHash24 keeps its state in a
 * local, so the only shared data is KeyedHash's key, drawn on first use and then fixed, which
 * keeps equal texts at equal hashes.
 */
#include "base/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace base {
namespace {

// Reads eight bytes as little-endian on any host; memcpy because `p` may be unaligned.
uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

std::array<uint8_t, 16> SecretKey() {
  std::array<uint8_t, 16> key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A partly filled key is drawn again whole.
  if (got < key.size()) {
    // No getrandom (a kernel before 3.17): the library's own source.
    std::random_device device;
    for (uint8_t& b : key) b = static_cast<uint8_t>(device());
  }
  return key;
}

}  // namespace

uint64_t SipHash24(const std::array<uint8_t, 16>& key, std::string_view data) {
  const uint64_t k0 = Load64(reinterpret_cast<const char*>(key.data()));
  const uint64_t k1 = Load64(reinterpret_cast<const char*>(key.data()) + 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const char* p = data.data();
  const size_t n = data.size();
  const char* const end = p + (n & ~size_t{7});
  for (; p != end; p += 8) s.Absorb(Load64(p));
  // The last word holds the length's low byte on top and the 0 to 7 leftover bytes below: for n =
  // 15, 0x0f above bytes 8 to 14. It is absorbed even when nothing is left over.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  s.Absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t KeyedHash(std::string_view data) {
  // Initialized once, even when threads race to the first call.
  static const std::array<uint8_t, 16> key = SecretKey();
  return static_cast<size_t>(SipHash24(key, data));
}

}  // namespace base
