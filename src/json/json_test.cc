#include <gtest/gtest.h>

#include <string>

#include "json/value.h"

namespace json {
namespace {

struct RoundTrip {
  const char* name;
  std::string in;
  Numbers numbers;
  std::string out;
};

TEST(JSON, DecodesAndEncodesByTheWireRules) {
  const RoundTrip cases[] = {
      {"literal keeps number text", R"([7.0,1e3,-0,12345678901234567890])", Numbers::Literal,
       R"([7.0,1e3,-0,12345678901234567890])"},
      {"double writes shortest form", R"([7.0,1e3,0.1,-0,1.5e300])", Numbers::Double,
       R"([7,1000,0.1,-0,1.5e+300])"},
      {"double small and large use exponents", R"([0.000001,0.0000001,1e20,1e21,123e-9])",
       Numbers::Double, R"([0.000001,1e-7,100000000000000000000,1e+21,1.23e-7])"},
      {"objects sorted by bytes, last duplicate wins", R"({"b":1,"a":2,"B":3,"a":4})",
       Numbers::Literal, R"({"B":3,"a":4,"b":1})"},
      {"html characters escaped", R"(["<b>&"])", Numbers::Literal,
       R"(["\u003cb\u003e\u0026"])"},
      {"short escapes", R"(["\b\f\n\r\t\"\\\/"])", Numbers::Literal,
       R"(["\b\f\n\r\t\"\\/"])"},
      {"other controls as lower-case hex", R"(["\u0001\u001B\u007f"])", Numbers::Literal,
       "[\"\\u0001\\u001b\x7f\"]"},
      {"line separators escaped", "[\"\xe2\x80\xa8\xe2\x80\xa9\"]", Numbers::Literal,
       R"(["\u2028\u2029"])"},
      {"invalid UTF-8 read as U+FFFD per byte", "[\"a\xff\xe2\x82z\"]", Numbers::Literal,
       "[\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"]"},
      {"surrogate pair", R"(["\ud83d\ude00"])", Numbers::Literal, "[\"\xf0\x9f\x98\x80\"]"},
      {"lone surrogates read as U+FFFD", R"(["\ud800x\udc00"])", Numbers::Literal,
       "[\"\xef\xbf\xbdx\xef\xbf\xbd\"]"},
      {"white space dropped", " { \"a\" : [ 1 , true , null ] } ", Numbers::Literal,
       R"({"a":[1,true,null]})"},
      {"empty containers", R"({"a":{},"b":[]})", Numbers::Literal, R"({"a":{},"b":[]})"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.in, c.numbers);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(Encode(*v), c.out);
  }
}

TEST(JSON, RejectsWhatIsNotOneValue) {
  const char* bad[] = {"",      "   ",        "{",         "[1,]",     "{\"a\":1,}", "01",
                       "1.",    "-",          "1e",        "\"abc",    "\"\\x\"",    "tru",
                       "nul",   "{1:2}",      "[1] [2]",   "\"a\nb\"", "+1",         ".5",
                       "[1 2]", "{\"a\" 1}", "\"\\u12\"", "NaN"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text, Numbers::Literal).has_value());
    EXPECT_FALSE(Valid(text));
  }
}

TEST(JSON, DoubleModeFailsOnOverflowLiteralModeKeepsIt) {
  EXPECT_FALSE(Parse("1e400", Numbers::Double).has_value());
  auto v = Parse("1e400", Numbers::Literal);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Encode(*v), "1e400");
}

TEST(JSON, DepthIsLimited) {
  std::string ok(10000, '['), deep(10001, '[');
  ok += std::string(10000, ']');
  deep += std::string(10001, ']');
  EXPECT_TRUE(Valid(ok));
  EXPECT_FALSE(Valid(deep));
}

TEST(JSON, DocumentIgnoresTrailingTextAndKeepsRawMembers) {
  auto doc = ParseDocument(R"({"id":1, "params" : { "a" : 1 } } trailing junk)", Numbers::Literal, true);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->raw_members.size(), 2u);
  EXPECT_EQ(doc->raw_members[1], R"({ "a" : 1 })");
  EXPECT_FALSE(ParseDocument(R"({"id":1} x)", Numbers::Literal, false).has_value());
}

TEST(JSON, CompactKeepsOrderAndDuplicatesAndEscapes) {
  auto c = Compact("{ \"b\" : \"<x>\" , \"a\":1,\"a\" : \"\\u003c\xe2\x80\xa8\xff\" }");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, R"({"b":"\u003cx\u003e","a":1,"a":"\u003c\u2028\ufffd"})");
  EXPECT_FALSE(Compact("{").has_value());
}

TEST(JSON, IndentUsesTwoSpaces) {
  EXPECT_EQ(Indent(R"({"a":[1,{"b":"x,y:{"}],"c":{},"d":[]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  EXPECT_EQ(Indent("[]"), "[]");
}

TEST(JSON, WriterKeepsDeclaredOrder) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.String("a&b");
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.Key("m");
  w.Raw("{}");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"z":"a\u0026b","a":[1,false,null],"m":{}})");
}

TEST(JSON, ObjectSetReplacesDuplicates) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})", Numbers::Literal);
  ASSERT_TRUE(v.has_value());
  Object& o = v->as_object();
  EXPECT_EQ(o.find("a")->literal_text(), "3");
  o.set("a", Value::String("x"));
  EXPECT_EQ(Encode(*v), R"({"a":"x","b":2})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_EQ(o.SortedKeys(), std::vector<std::string>{"a"});
}

TEST(JSON, KeyMatchingFoldsCase) {
  EXPECT_TRUE(KeyMatches("method", "method"));
  EXPECT_TRUE(KeyMatches("METHOD", "method"));
  EXPECT_TRUE(KeyMatches("jsonrpc", "jſonrpc"));  // long s folds to s
  EXPECT_FALSE(KeyMatches("methods", "method"));
}

}  // namespace
}  // namespace json
