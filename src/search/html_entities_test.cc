#include "search/html_entities.h"

#include <gtest/gtest.h>

namespace search {
namespace {

struct Case {
  const char* in;
  const char* want;
};

// Expectations agree with Python's html.unescape, which follows the HTML5
// rules, except where noted.
TEST(UnescapeHTMLTest, TextContext) {
  const Case cases[] = {
      {"plain", "plain"},
      {"&amp;", "&"},
      {"&amp", "&"},  // legacy name without semicolon
      {"&AMP;", "&"},
      {"&lt;b&gt;", "<b>"},
      {"&notin;", "\xe2\x88\x89"},
      {"&notin", "\xc2\xacin"},      // longest legacy prefix: &not
      {"&notit;", "\xc2\xacit;"},
      {"&ampx;", "&x;"},
      {"&#39;", "'"},
      {"&#34;", "\""},
      {"&#x27;", "'"},
      {"&#X41;", "A"},
      {"&#65", "A"},  // numeric without semicolon
      {"&#x80;", "\xe2\x82\xac"},  // 0x80-0x9F take their Windows-1252 meaning
      {"&#x9F;", "\xc5\xb8"},
      {"&#x81;", "\xc2\x81"},      // a hole in that table stays itself
      {"&#0;", "\xef\xbf\xbd"},
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#x110000;", "\xef\xbf\xbd"},
      {"&#99999999999;", "\xef\xbf\xbd"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&nbsp;x", "\xc2\xa0x"},
      {"&unknown;", "&unknown;"},
      {"& amp;", "& amp;"},
      {"&&amp;", "&&"},
      {"a&b", "a&b"},
      {"&", "&"},
      {"&CounterClockwiseContourIntegral;", "\xe2\x88\xb3"},
      {"&NotNestedGreaterGreater;", "\xe2\xaa\xa2\xcc\xb8"},  // two code points
      {"&fjlig;", "fj"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&#128512;", "\xf0\x9f\x98\x80"},
      {"&copy=2", "\xc2\xa9=2"},
      {"&copy2", "\xc2\xa9" "2"},
      {"&#1;", "\x01"},  // HTML5 keeps it; Python drops it
      {"bad \xff&amp;\xfe", "bad \xff&\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.want);
    std::string in_place = c.in;
    UnescapeHTMLInPlace(in_place);
    EXPECT_EQ(in_place, c.want);
  }
}

// "&nGt;" and "&nLt;" decode to more bytes than they take; in place the
// decoder must not overwrite text it has yet to read.
TEST(UnescapeHTMLTest, InPlaceGrowth) {
  const char* cases[] = {
      "&nGt;",
      "&nGt;&nLt;&nGt;tail",
      "&amp;&amp;&nGt;&nGt;&nGt;x",
      "ab&nLt;&#60;&lt;",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string in_place = c;
    UnescapeHTMLInPlace(in_place);
    EXPECT_EQ(in_place, UnescapeHTML(c));
  }
  EXPECT_EQ(UnescapeHTML("&nGt;"), "\xe2\x89\xab\xe2\x83\x92");
}

// In attribute values a legacy name followed by "=" or an alphanumeric is
// not a reference, so query strings survive.
TEST(UnescapeHTMLTest, AttributeContext) {
  const Case cases[] = {
      {"?a=1&copy=2", "?a=1&copy=2"},
      {"?a=1&copy2", "?a=1&copy2"},
      {"?a=1&copy;2", "?a=1\xc2\xa9" "2"},
      {"?a=1&copy 2", "?a=1\xc2\xa9 2"},
      {"/l/?uddg=x&amp;rut=y", "/l/?uddg=x&rut=y"},
      {"&para=1", "&para=1"},
      {"&#38;x", "&x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in, RefContext::kAttribute), c.want);
  }
}

}  // namespace
}  // namespace search
