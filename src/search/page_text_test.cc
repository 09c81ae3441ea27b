#include "search/page_text.h"

#include <gtest/gtest.h>

#include "search/page_text_internal.h"

namespace search {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PageTextTest, Table) {
  const Case cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"a<br>b", "a b"},
      {"<script>var x = '<p>hidden</p>';</script>shown", "shown"},
      {"<SCRIPT type=\"x\">\nhidden\n</Script>shown", "shown"},
      {"<style>p { color: red }</style>text", "text"},
      {"one<script>x</script>two<script>y</script>three", "one two three"},
      {"&lt;tag&gt; &amp; &#x41;", "<tag> & A"},
      {"&lt;b&gt;not a tag&lt;/b&gt;", "<b>not a tag</b>"},  // decoded after tags are gone
      {"  \t\n spaced \r\n out \f ", "spaced out"},
      {"&nbsp;a&nbsp;&nbsp;b&nbsp;", "a\xc2\xa0\xc2\xa0" "b"},  // no-break space kept inside
      {"<a\nhref=x>multi-line tag</a>", "multi-line tag"},
      {"bad \xff<b>bytes</b>", "bad \xff bytes"},
      {"<b attr=\"\xff\">invalid in a tag</b>", "invalid in a tag"},
      {"", ""},
      {"plain text only", "plain text only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pageText(c.in), c.want);
  }
}

TEST(CleanupHTMLTest, KeepsScriptText) {
  EXPECT_EQ(cleanupHTML("<script>x</script>y"), "x y");
  EXPECT_EQ(cleanupHTML("Thr<b>ee</b>"), "Thr ee");
}

TEST(SnippetTest, WindowAndEllipses) {
  std::string text(400, 'a');
  // An occurrence well inside: 90 bytes before, 140 after, dots both sides.
  EXPECT_EQ(snippet(text, 200, 205), "..." + std::string(90 + 5 + 140, 'a') + "...");
  // Starting at 90 or less: no leading dots.
  EXPECT_EQ(snippet(text, 90, 95), std::string(90 + 5 + 140, 'a') + "...");
  EXPECT_EQ(snippet(text, 91, 96), "..." + std::string(235, 'a') + "...");
  // Ending 140 or less before the end: no trailing dots.
  EXPECT_EQ(snippet(text, 255, 260), "..." + std::string(90 + 5 + 140, 'a'));
  EXPECT_EQ(snippet("short text", 0, 5), "short text");
}

TEST(SnippetTest, WidensToWholeCharactersAndTrims) {
  // "é" is two bytes; put one across each window edge.
  std::string text = std::string(9, 'x') + "\xc3\xa9" + std::string(89, 'y') + "QQ" +
                     std::string(139, 'z') + "\xc3\xa9" + std::string(10, 'w');
  size_t start = text.find("QQ");
  std::string s = snippet(text, start, start + 2);
  EXPECT_EQ(s, "...\xc3\xa9" + std::string(89, 'y') + "QQ" + std::string(139, 'z') + "\xc3\xa9...");
  // Blanks at the window edges are trimmed, the dots stay.
  std::string spaced = std::string(100, ' ') + "hit" + std::string(200, ' ') + "end";
  EXPECT_EQ(snippet(spaced, 100, 103), "...hit...");
}

TEST(FindSnippetsTest, CaseBlindInOrderNonOverlapping) {
  std::string text = "Alpha beta GAMMA gamma Gamma delta";
  auto s = findSnippets(text, "gamma", 10);
  ASSERT_EQ(s.size(), 3u);
  for (const auto& one : s) EXPECT_EQ(one, text);  // short text: whole, no dots
  EXPECT_EQ(findSnippets(text, "GAMMA", 2).size(), 2u);
  EXPECT_TRUE(findSnippets(text, "epsilon", 5).empty());
  EXPECT_TRUE(findSnippets(text, "beta  gamma", 5).empty());  // page blanks are single
  EXPECT_EQ(findSnippets("aaaa", "aa", 10).size(), 2u);
  EXPECT_EQ(findSnippets("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", 1).at(0), "\xc3\x89T\xc3\x89");
}

TEST(FindSnippetsTest, TwoNearbyOccurrencesGiveOverlappingSnippets) {
  std::string text = std::string(200, 'a') + " needle " + std::string(2, 'b') + " needle " +
                     std::string(200, 'c');
  auto s = findSnippets(text, "NEEDLE", 5);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0], s[1]);
  EXPECT_NE(s[0].find("needle bb needle"), std::string::npos);
  EXPECT_NE(s[1].find("needle bb needle"), std::string::npos);
}

// Lower-casing changes byte lengths here (U+023A is two bytes, its lower
// case U+2C65 three; an invalid byte becomes the three-byte U+FFFD), so
// offsets must be mapped back to the page text.
TEST(FindSnippetsTest, OffsetsStayOnThePageText) {
  std::string prefix;
  for (int i = 0; i < 60; ++i) prefix += "\xc8\xba";  // U+023A
  prefix += "\xff\xfe";
  std::string text = prefix + " target " + std::string(300, 'q');
  auto s = findSnippets(text, "TARGET", 1);
  ASSERT_EQ(s.size(), 1u);
  size_t at = text.find("target");
  // 90 bytes before "target" is inside the run of two-byte characters; the
  // window widens to a character start.
  size_t from = at - 90;
  while ((static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  EXPECT_EQ(s[0], "..." + text.substr(from, at + 6 + 140 - from) + "...");
  // The query itself may change length when lower-cased.
  auto t = findSnippets("x \xc8\xba y", "\xc8\xba", 1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "x \xc8\xba y");
  // The Kelvin sign (three bytes) lower-cases to an ASCII k.
  auto k = findSnippets("5 \xe2\x84\xaa" "elvin!", "KELVIN", 2);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0], "5 \xe2\x84\xaa" "elvin!");
  // An invalid byte reads as U+FFFD on both sides.
  EXPECT_EQ(findSnippets("a\xff" "b", "\xef\xbf\xbd" "B", 1).size(), 1u);
}

}  // namespace
}  // namespace search
