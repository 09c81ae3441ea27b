#include "mcp/held_bytes.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <optional>
#include <string>

namespace mcp {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the heap figures below are glibc's
#else
constexpr bool kOwnAllocator = false;
#endif

// Heap bytes in use now, as glibc counts them (large blocks are mapped apart).
size_t InUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string Repeat(const std::string& piece, int n, const std::string& open = "",
                   const std::string& close = "") {
  std::string s = open;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + piece;
  return s + close;
}

// What HeldBytes reckons for a parsed value is what the heap gives for it,
// within a few per cent: not twenty times less (what counting the text did),
// and not much more (calls must not be refused for memory they do not take).
// The allocator's own figures move a little with its caches, hence the slack.
TEST(HeldBytesTest, MatchesTheHeapThatAParsedValueTakes) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps figures of its own";
  struct {
    const char* name;
    std::string json;
  } cases[] = {
      {"array of small numbers", Repeat("0", 30000, "[", "]")},
      {"array of long numbers", Repeat("12345678901234567890.5e10", 3000, "[", "]")},
      {"long string", "\"" + std::string(60000, 'x') + "\""},
      {"short strings", Repeat("\"abc\"", 10000, "[", "]")},
      {"strings past the inline size", Repeat("\"abcdefghijklmnopqrstuvwxyz\"", 3000, "[", "]")},
      {"object of many members", Repeat("\"key_number_long_enough\":[1]", 3000, "{", "}") },
      {"empty arrays", Repeat("[]", 20000, "[", "]")},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const auto& c : cases) {
    for (json::Numbers numbers : {json::Numbers::Literal, json::Numbers::Double}) {
      SCOPED_TRACE(std::string(c.name) + (numbers == json::Numbers::Literal ? ", literal" : ", double"));
      std::optional<json::Value> v;
      const size_t before = InUse();
      v = json::Parse(c.json, numbers).value();
      const size_t real = InUse() - before;
      const size_t counted = HeldBytes(*v);
      EXPECT_GE(counted, real - real / 50 - 2048);
      EXPECT_LE(counted, real + real / 20 + 2048);
    }
  }
}

TEST(HeldBytesTest, StringsAndBlocks) {
  EXPECT_EQ(HeldBytes(std::string("short")), 0u);
  std::string s(100, 'x');
  EXPECT_GE(HeldBytes(s), 101u);
  EXPECT_EQ(HeapBlockBytes(0), 0u);
  EXPECT_EQ(HeapBlockBytes(1), 32u);
  EXPECT_EQ(HeapBlockBytes(24), 32u);
  EXPECT_EQ(HeapBlockBytes(25), 48u);
}

}  // namespace
}  // namespace mcp
