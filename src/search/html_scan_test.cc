/*
 * Checks the hand-written scanners by comparing them with RE2 running the patterns from the
 * header. ExpectSameAsRE2 gives fresh copies of one input to the scanners and to GlobalReplace,
 * then compares the results. One test feeds it chosen edge cases, another random strings glued
 * from tag pieces. The fold-search helpers have no pattern, so a table covers them.
 */
#include "search/html_scan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <vector>

namespace search {
namespace {

// The oracle: RE2 itself, on bytes, with the pattern as written.
const RE2& compiled(std::string_view pattern) {
  // Holding pointers keeps the returned references valid when a later pattern makes the vector
  // grow.
  static std::vector<std::unique_ptr<RE2>> cache;
  for (const auto& re : cache) {
    if (re->pattern() == pattern) return *re;
  }
  RE2::Options options;
  // In Latin-1 each byte is one character, so "[^>]" and "." also match a lone "\xff"; under the
  // default UTF-8 they would not.
  options.set_encoding(RE2::Options::EncodingLatin1);
  cache.push_back(std::make_unique<RE2>(std::string(pattern), options));
  return *cache.back();
}

std::string ReplaceAll(std::string_view s, std::string_view pattern) {
  std::string out(s);
  RE2::GlobalReplace(&out, compiled(pattern), " ");
  return out;
}

template <class F>
std::string Applied(std::string s, F f) {
  f(s);
  return s;
}

void ExpectSameAsRE2(const std::string& s) {
  SCOPED_TRACE(testing::PrintToString(s));
  EXPECT_EQ(Applied(s, [](std::string& t) { DropElements(t, "script"); }),
            ReplaceAll(s, kScriptPattern));
  EXPECT_EQ(Applied(s, [](std::string& t) { DropElements(t, "style"); }),
            ReplaceAll(s, kStylePattern));
  EXPECT_EQ(Applied(s, ReplaceTags), ReplaceAll(s, kTagPattern));
  EXPECT_EQ(Applied(s, CollapseSpace), ReplaceAll(s, kSpacePattern));
}

TEST(HTMLScanTest, AgreesWithRE2OnHandPickedInputs) {
  // "\v" is in the last input because "\s" in RE2 does not match it, so it must survive
  // CollapseSpace.
  const char* cases[] = {
      "",
      "plain",
      "<b>bold</b>",
      "<>",
      "a<>b<c>",
      "<<b>>",
      "<unclosed",
      "x < y > z",
      "<script>a</script>b<script>c</script>",
      "<SCRIPT src=x>a</ScRiPt>",
      "<scripts>a</script>",
      "<script>never closed",
      "<script no gt",
      "<script>a<script>b</script>c</script>",
      "<style>p{}</style><style>",
      "\t\n\v\f\r  a \xc2\xa0 b\xff",
  };
  for (const char* c : cases) ExpectSameAsRE2(c);
}

TEST(HTMLScanTest, AgreesWithRE2OnRandomInputs) {
  const std::vector<std::string> pieces = {
      "<", ">", "<script", "<SCRIPT", "</script>", "</Script>", "<style", "</style>", " ",
      "\t", "\n", "\v", "\r\n", "a", "B", "\xff", "\xc3\xa9", "</div>", "x=\"y\"", "<b>", "</b>", "<>",
  };
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    ExpectSameAsRE2(s);
    // Stops at the first differing input instead of reporting thousands.
    if (HasFailure()) break;
  }
}

TEST(FindFoldTest, Table) {
  EXPECT_TRUE(EqualFoldAt("x</DiV>", 1, "</div"));
  EXPECT_FALSE(EqualFoldAt("x</Di", 1, "</div"));
  // A position past the end must give false, not read outside the string.
  EXPECT_FALSE(EqualFoldAt("x", 2, "a"));
  EXPECT_EQ(FindFold("abc<SCRIPT", "<script"), 3u);
  EXPECT_EQ(FindFold("Class=\"RESULT__A\"", "class=\"result__a\""), 0u);
  EXPECT_EQ(FindFold("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(FindFold("xAxa", "a", 2), 3u);
}

}  // namespace
}  // namespace search
