/*
 * Checks the JSON reader and writer, mostly by feeding text to Parse and comparing what Encode
 * gives back with the exact bytes expected. The reading mode decides much of the outcome:
 * Numbers::Literal keeps a number's text, while Numbers::Double turns it into a double, which can
 * lose digits or overflow. Further tests drive a Writer call by call, rewrite text with Compact
 * and Indent, and change values and objects in place. Results are asserted to hold a value before
 * they are dereferenced, so an unexpected parse failure ends its test there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/base/allocations.h"

namespace json {
namespace {

// One pass through Parse and Encode: `in` is read in the mode `numbers`, and the encoding must
// equal `out` byte for byte.
struct RoundTrip {
  const char* name;
  std::string in;
  Numbers numbers;
  std::string out;
};

// In double mode 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even
// one, 9007199254740992. In the invalid UTF-8 case the byte ff and the cut-off pair e2 82 give
// three replacement characters, one for each byte.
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
      {"double edges: whole numbers, beyond 2^53, underflow, -0.0",
       R"([999999999999999,1000000000000000,-123,9007199254740993,1e-400,-0.0,0.1e1])",
       Numbers::Double, R"([999999999999999,1000000000000000,-123,9007199254740992,0,-0,1])"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.in, c.numbers);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(Encode(*v), c.out);
  }
}

// Parse and Valid must agree on each text. The string with a raw newline is refused because
// control characters inside a string have to be escaped.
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
  // A literal number is written by copying its text, so its size never matters here.
  EXPECT_EQ(Encode(*v), "1e400");
}

// A value read with numbers as written, its numbers then held as doubles,
// encodes as its encoding read in double mode does, and fails where that
// reading fails: only for a number encoding writes.
TEST(JSON, HoldingNumbersAsDoublesIsReadingTheEncodingInDoubleMode) {
  // The two objects that name "a" twice differ only in order. Encoding writes the last duplicate,
  // so 1e400 followed by 1.0 is dropped and both ways succeed, while 1.0 followed by 1e400 keeps
  // the overflow and both fail.
  const std::vector<std::string> texts = {
      "1", "-0", "-0.0", "1.0", "1E2", "0.1", "2.50", "1e-400", "1e400", "-1e400",
      "123456789012345678901234567890", "9007199254740993", "[1.0,[2e1,{\"a\":-0}]]",
      "{\"a\":1e400,\"a\":1.0}", "{\"a\":1.0,\"a\":1e400}", "{\"b\":[1e400],\"a\":2}",
      "\"1e400\"", "null", "{}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto literal = Parse(text, Numbers::Literal);
    ASSERT_TRUE(literal.has_value());
    // The encoding has to be taken before the next call, which changes the numbers of *literal in
    // place.
    auto reread = Parse(Encode(*literal), Numbers::Double);
    bool held = HoldNumbersAsDoubles(*literal);
    ASSERT_EQ(held, reread.has_value());
    if (held) {
      EXPECT_EQ(Encode(*literal), Encode(*reread));
    }
  }
}

// Double mode reads every number as the nearest double, as strtod does; the
// reader takes a shorter way for short numbers, checked here against strtod
// on chosen and random numbers.
TEST(JSON, DoublesAreTheNearestOnes) {
  // Chosen around the limits of doubles: 1e22 is the largest power of ten a double holds exactly
  // and 1e23 is not exact; 4.9e-324 reads as the smallest positive double, while 2e-324 is less
  // than half of that and becomes 0.
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.0e5", "0e999999", "1", "-1", "0.1", "0.3", "1.5", "123.456e-7",
      "1e22", "1e23", "-1e-22", "1e-23", "123456789012345", "1234567890123456", "9007199254740993",
      "123456789012345e-22", "123456789012345e7", "0.000000000000000000000000000123",
      "4.9e-324", "2e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e-400",
      "0.05e2", "5e0000000000000000000001", "1E+2", "1e-0",
  };
  // The fixed seed makes the generator give the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(12345);
  auto digits = [&](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rng() % 10));
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    // The first digit is 1 to 9 because JSON allows no leading zero, and a fraction gets at least
    // one digit because "1." is refused. With at most 20 whole digits and an exponent of at most
    // 39, no text overflows, so each one must parse.
    std::string t = (rng() % 2 ? "-" : "") + std::string(1, static_cast<char>('1' + rng() % 9)) + digits(rng() % 20);
    if (rng() % 2) t += "." + digits(1 + rng() % 20);
    if (rng() % 2) t += (rng() % 2 ? "e-" : "e") + std::to_string(rng() % 40);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    double want = std::strtod(t.c_str(), nullptr);
    auto v = Parse("[" + t + "]", Numbers::Double);
    ASSERT_TRUE(v.has_value());
    double got = v->as_array()[0].as_double();
    // Comparing the bytes tells -0 from 0, which == would take as equal.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " " << want;
  }
  // The largest double is about 1.7976931348623157e308, which the list above reads without
  // failure; this number lies far enough beyond it to round to infinity.
  EXPECT_FALSE(Parse("1.7976931348623159e308", Numbers::Double).has_value());
  EXPECT_FALSE(Parse("-1e309", Numbers::Double).has_value());
}

// Text that is not JSON is told apart from JSON that cannot be held, and, as
// in a decoder that checks the whole text first, a syntax fault wins.
TEST(JSON, SyntaxFaultsAreMarkedAndComeFirst) {
  struct Case {
    std::string text;
    bool syntax;
    std::string message;
  };
  // In "[1e400,x]" the overflow comes first in the text, yet the fault reported is the x. The last
  // case is both unclosed and too deep, and the depth is what gets reported.
  const Case cases[] = {
      {"[1,", true, "unexpected end of JSON input"},
      {"[1e400]", false, "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[1e400,x]", true, "invalid character 'x' looking for beginning of value"},
      {"[-1e400] 2", true, "invalid character '2' after top-level value"},
      {std::string(10001, '['), true, "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text, Numbers::Double);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().Is(&kSyntaxErrorIdentity), c.syntax);
  }
}

// The reader keeps no spare room: every list and object of a large document
// is allocated at its exact size (strings holding brackets, commas and
// escaped quotes must not confuse the count).
TEST(JSON, ContainersHaveTheirExactSize) {
  // Each unit holds ten containers: the outer list, its four direct child containers, the object
  // with "k", and four under "x" and "y,".
  std::string unit = R"([[],{},[1,"a,]\"[",{"k":"}{,"}],{"x":[[0,0],[]],"y,":{"z":null}}, "[\\" ])";
  std::string text = "[";
  for (int i = 0; i < 200; ++i) text += (i ? "," : "") + unit;
  text += "]";
  ASSERT_GT(text.size(), 8000u);
  auto v = Parse(text, Numbers::Literal);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->as_array().size(), 200u);
  size_t containers = 0;
  // The lambda takes itself as a parameter in order to recurse, and needs the written return type
  // because it is called before one could be deduced.
  auto check = [&](auto&& self, const Value& x) -> void {
    if (x.is_array()) {
      ++containers;
      EXPECT_EQ(x.as_array().capacity(), x.as_array().size());
      for (const Value& e : x.as_array()) self(self, e);
    } else if (x.is_object()) {
      ++containers;
      EXPECT_EQ(x.as_object().entries().capacity(), x.as_object().entries().size());
      for (const Entry& e : x.as_object().entries()) self(self, e.value);
    }
  };
  check(check, *v);
  // Shows that the walk reached all 2001 containers, the outermost list included, so the capacity
  // checks did not pass by skipping some.
  EXPECT_EQ(containers, 1u + 200 * 10);
  EXPECT_EQ(Encode(v->as_array()[199]),
            R"([[],{},[1,"a,]\"[",{"k":"}{,"}],{"x":[[0,0],[]],"y,":{"z":null}},"[\\"])");
}

TEST(JSON, WriterGivesUpPastALimit) {
  std::string many = "[0";
  for (int i = 1; i < 100; ++i) many += "," + std::to_string(i);
  many += "]";
  auto v = Parse(R"({"b":)" + many + R"(,"a":"<<"})", Numbers::Literal);
  ASSERT_TRUE(v.has_value());
  // Runs one value inside an array under the given limit. `object` picks the Writer::Value
  // overload, since the one for an Object starts in a different helper from the one for a Value.
  auto write = [&](size_t limit, bool object) {
    Writer w;
    w.Limit(limit);
    w.BeginArray();
    if (object) {
      w.Value(v->as_object());
    } else {
      w.Value(*v);
    }
    w.EndArray();
    return std::make_pair(w.str(), w.over());
  };
  // The names come out sorted, "a" before "b", and each < takes six bytes, which makes 318 bytes
  // in all.
  const std::string whole = R"([{"a":"\u003c\u003c","b":)" + many + "}]";
  for (bool object : {false, true}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(write(whole.size(), object), std::make_pair(whole, false));
    // With a limit of 317 the value itself still fits, ending at exactly 317 bytes; the bracket
    // from EndArray is what goes over, so the text is complete and yet marked as over.
    auto [cut, over] = write(whole.size() - 1, object);
    EXPECT_TRUE(over);
    EXPECT_GE(cut.size(), whole.size());
    // A value is given up on as soon as the text is too long.
    std::tie(cut, over) = write(30, object);
    EXPECT_TRUE(over);
    // The text is 25 bytes long after "b": and grows to 26, 27, 29 and 31 with the bracket, 0, 1
    // and 2. At 31 the writing stops without closing the inner brackets, and EndArray adds one
    // more byte.
    EXPECT_LT(cut.size(), 40u);
  }
}

// Values hold one kind at a time; assigning a value its own part must work.
TEST(JSON, ValuesCopyMoveAndAssignTheirOwnParts) {
  auto v = Parse(R"({"a":[{"b":"text that is not short"}],"n":1.50})", Numbers::Literal);
  ASSERT_TRUE(v.has_value());
  Value copy = *v;
  *v = v->as_object().entries()[0].value;  // a copy of a part of itself
  // The source lived inside the value being replaced, so assignment must not free the old contents
  // before it has taken the new ones.
  EXPECT_EQ(Encode(*v), R"([{"b":"text that is not short"}])");
  *v = std::move(v->as_array()[0]);  // a part of itself, moved
  EXPECT_EQ(Encode(*v), R"({"b":"text that is not short"})");
  Value moved = std::move(copy);
  // A moved-from value reads as null rather than keeping its old kind.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(Encode(moved), R"({"a":[{"b":"text that is not short"}],"n":1.50})");
  Value& self = moved;
  moved = self;
  EXPECT_EQ(moved.find("n")->literal_text(), "1.50");
  // Accessors of another kind give empty values.
  EXPECT_EQ(moved.as_string(), "");
  EXPECT_TRUE(moved.find("n")->as_array().empty());
  EXPECT_TRUE(Value::String("x").as_object().empty());
  // A number made from a double has no source text, unlike one parsed in literal mode.
  EXPECT_EQ(Value::Number(2).literal_text(), "");
  EXPECT_FALSE(Value::Number(1).as_bool());
}

TEST(JSON, DepthIsLimited) {
  // Both texts are balanced, so depth is the only reason the second can fail.
  std::string ok(10000, '['), deep(10001, '[');
  ok += std::string(10000, ']');
  deep += std::string(10001, ']');
  EXPECT_TRUE(Valid(ok));
  EXPECT_FALSE(Valid(deep));
}

TEST(JSON, DocumentIgnoresTrailingText) {
  auto doc = ParseDocument(R"({"id":1, "params" : { "a" : 1 } } trailing junk)", Numbers::Literal, true);
  ASSERT_TRUE(doc.has_value());
  // The end is the offset just past the closing brace of the outer object: the document takes
  // bytes 0 to 32, and the text after it is left unread.
  EXPECT_EQ(doc->end, 33u);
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
  // The closing bracket arrives while the indent is still pending, so neither a line break nor a
  // deeper level is made.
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
  // Raw adds the comma or not as the other calls do, but copies its text unescaped and unchecked,
  // so the caller must pass one finished JSON value.
  w.Raw("{}");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"z":"a\u0026b","a":[1,false,null],"m":{}})");
}

TEST(JSON, ObjectSetReplacesDuplicates) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})", Numbers::Literal);
  ASSERT_TRUE(v.has_value());
  Object& o = v->as_object();
  // Of duplicate names, find gives the last, the same one that encoding writes.
  EXPECT_EQ(o.find("a")->literal_text(), "3");
  o.set("a", Value::String("x"));
  EXPECT_EQ(Encode(*v), R"({"a":"x","b":2})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_EQ(o.SortedKeys(), std::vector<std::string>{"a"});
}

// size() counts the distinct names, as many as encoding writes members,
// whether the members come sorted or not, and allocates nothing to count.
TEST(JSON, ObjectSizeCountsDistinctNamesWithoutAllocating) {
  // In "duplicates apart" the names are b, a, b: comparing neighbours alone would count 3, where
  // the right answer is 2.
  struct Case {
    const char* name;
    std::string text;
    size_t size;
  } cases[] = {
      {"empty", "{}", 0},
      {"one", R"({"a":1})", 1},
      {"sorted", R"({"a":1,"b":2,"c":3})", 3},
      {"unsorted", R"({"c":1,"a":2,"b":3})", 3},
      {"duplicates sorted", R"({"a":1,"a":2,"b":3,"b":4})", 2},
      {"duplicates apart", R"({"b":1,"a":2,"b":3})", 2},
      {"all one name", R"({"x":1,"x":2,"x":3})", 1},
      {"empty name twice", R"({"":1,"z":2,"":3})", 2},
      {"prefix names", R"({"ab":1,"a":2,"abc":3,"a":4})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text, Numbers::Literal);
    ASSERT_TRUE(v.has_value());
    const Object& o = v->as_object();
    size_t size = 0;
    EXPECT_EQ(testkit::CountAllocations([&] { size = o.size(); }), 0u);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(size, o.SortedKeys().size());
  }
  // Random names from a small set, so that many repeat, in and out of order.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    Object o;
    const int members = static_cast<int>(rng() % 12);
    for (int m = 0; m < members; ++m) {
      // Pushing straight into the entries leaves duplicates in place. Names come from a to e, so
      // any round with six or more members must repeat one.
      o.entries().push_back(Entry{std::string(1, static_cast<char>('a' + rng() % 5)), Value()});
    }
    // About half the rounds are sorted, so that equal names stand side by side and both the sorted
    // and the unsorted cases are counted.
    if (rng() % 2 == 0) {
      std::stable_sort(o.entries().begin(), o.entries().end(),
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    ASSERT_EQ(o.size(), o.SortedKeys().size()) << "round " << round;
  }
}

}  // namespace
}  // namespace json
