// Call ids that a client can compute offline to share one hash under the C++
// library's std::hash<std::string> (MurmurHash64A with a fixed seed, as
// libstdc++ has it on 64-bit machines): JSON strings whose match keys (see
// IDMatchKey) differ only in two 8-byte blocks, the second chosen to bring
// the hash's state after it back to one value. Each block is made of
// characters the JSON writer copies as they are, so the key is the id's text.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace testkit {

namespace murmur {

inline constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
inline constexpr uint64_t kSeed = 0xc70f6907ULL;

constexpr uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// The inverse of kMul modulo 2^64 (Newton's iteration).
constexpr uint64_t MulInverse() {
  uint64_t inv = kMul;
  for (int i = 0; i < 6; ++i) inv *= 2 - kMul * inv;
  return inv;
}

inline uint64_t Block(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return ShiftMix(v * kMul) * kMul;
}

// The input block that Block turns into `mixed` (ShiftMix by 47 undoes itself).
inline std::string Unblock(uint64_t mixed) {
  const uint64_t v = ShiftMix(mixed * MulInverse()) * MulInverse();
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

}  // namespace murmur

// Whether the JSON writer copies `c` into a string as it is.
inline bool PlainIdChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// `n` distinct ids (their JSON text: "\"cancel-...\"") whose match keys all
// share one std::hash<std::string> value. Deterministic.
inline std::vector<std::string> CollidingIds(size_t n) {
  using namespace murmur;
  // The key: '"' "cancel-" B1 B2 '"': 25 bytes, B1 and B2 whole blocks.
  const std::string head = "\"cancel-";
  const uint64_t start = (kSeed ^ (25 * kMul));
  const uint64_t after_head = (start ^ Block(head.data())) * kMul;
  // What every id brings the state to before block 2's last multiplication.
  const uint64_t target = 0x0123456789abcdefULL;
  std::mt19937_64 random(27);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::string b1(8, ' ');
  while (ids.size() < n) {
    for (char& c : b1) c = static_cast<char>(0x21 + random() % 0x5e);
    bool plain = true;
    for (char c : b1) plain = plain && PlainIdChar(static_cast<unsigned char>(c));
    if (!plain) continue;
    const uint64_t after_b1 = (after_head ^ Block(b1.data())) * kMul;
    const std::string b2 = Unblock(after_b1 ^ target);
    for (char c : b2) plain = plain && PlainIdChar(static_cast<unsigned char>(c));
    if (!plain) continue;
    std::string id = head + b1 + b2 + "\"";
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace testkit
