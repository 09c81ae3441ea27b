/*
 * Checks SipHash24 against fixed values under a fixed key, and KeyedHash only by comparing its
 * results, since its key differs between runs.
 */
#include "base/keyed_hash.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// The authors' test vectors: key 00 01 .. 0f, messages 00 01 .. (n-1).
TEST(KeyedHashTest, SipHashGivesTheAuthorsVectors) {
  std::array<uint8_t, 16> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // The lengths cover no whole word, one word with no tail, and one word with the longest tail,
  // seven bytes.
  struct {
    size_t length;
    uint64_t want;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string message;
    for (size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(SipHash24(key, message), c.want);
  }
}

TEST(KeyedHashTest, SameTextSameHash) {
  EXPECT_EQ(KeyedHash("\"call-1\""), KeyedHash(std::string("\"call-1\"")));
  EXPECT_NE(KeyedHash("\"call-1\""), KeyedHash("\"call-2\""));
}

}  // namespace
}  // namespace base
