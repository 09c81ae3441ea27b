/*
 * Checks how JSON objects become records: which key selects which field, and what the targets hold
 * afterwards. ParseRecord goes straight from text and reports the chosen members by field index,
 * while DecodeRecord takes a Value that Parse has built and writes through pointers into the
 * caller's variables. Outcomes of both are flattened into one string per case, so a mismatch shows
 * the whole state at once.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <string>

namespace json {
namespace {

// Matching names can differ in byte length: jsonrpc has 7 bytes, its spelling with a long s 8. The
// Kelvin literal is split before "ey" because a hex escape swallows the hex digits after it, and e
// is one.
TEST(KeyMatchesTest, FoldsCase) {
  struct Case {
    std::string key, field;
    bool match;
  } cases[] = {
      {"method", "method", true},       {"METHOD", "method", true},
      {"jsonrpc", "j\xc5\xbfonrpc", true},  // long s folds to s
      {"j\xc5\xbfonrpc", "JSONRPC", true},  {"\xe2\x84\xaa" "ey", "key", true},  // Kelvin sign
      {"methods", "method", false},     {"metho", "method", false},
      {"m\xc3\xa9thod", "method", false}, {"M\xc3\x89THOD", "m\xc3\xa9thod", true},
      {"me_hod", "meThod", false},      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.field);
    EXPECT_EQ(KeyMatches(c.key, c.field), c.match);
  }
}

// A record reader decodes only the members that select a field; the others
// are checked and forgotten.
TEST(ParseRecordTest, TakesOnlyItsFields) {
  // The position in this table is the number a member reports: 0 for name, 1 for raw. Both kinds
  // give the source text, but only Keep::Value also decodes it, so raw members show null as their
  // value.
  static constexpr Field kFields[] = {{"name", Keep::Value}, {"raw", Keep::Raw}};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Kind kind;
    std::string members;  // field:raw=value, ...
  };
  // In the Kelvin sign row the first key folds to rakw, not raw, so only naMe is taken. The 1e400
  // rows show when range matters: skipped or kept as text it passes, decoded as part of name it
  // fails the whole record.
  const Case cases[] = {
      {"exact and folded names, duplicates in order",
       R"({"name":"a","other":[1,{"x":2}],"NAME":"b","Raw" : [ 1 ]})", true, Kind::Object,
       R"(0:"a"="a",0:"b"="b",1:[ 1 ]=null,)"},
      {"kelvin sign folds to k", "{\"ra\xe2\x84\xaaw\":1,\"rak\":2,\"naMe\":3}", true, Kind::Object,
       "0:3=3,"},
      {"long s folds to s", "{\"\xc5\xbftuff\":1,\"nam\xc5\xbf\":2}", true, Kind::Object, ""},
      {"number out of range in a member not taken", R"({"other":1e400,"raw":1e400,"name":1})", true,
       Kind::Object, "1:1e400=null,0:1=1,"},
      {"number out of range in a member taken", R"({"name":[1e400]})", false, Kind::Null, ""},
      {"syntax fault in a member not taken", R"({"other":[1,}],"name":1})", false, Kind::Null, ""},
      {"not an object: checked only", R"([{"name":1}])", true, Kind::Array, ""},
      {"null", " null ", true, Kind::Null, ""},
      {"text after the value", R"({"name":1} x)", false, Kind::Null, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParseRecord(c.text, Numbers::Double, false, kFields);
    ASSERT_EQ(rec.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(rec->kind, c.kind);
    std::string got;
    for (const Record::Member& m : rec->members) {
      got += std::to_string(m.field) + ":" + std::string(m.raw) + "=" + Encode(m.value) + ",";
    }
    EXPECT_EQ(got, c.members);
  }
  // The flag that was false above now lets text follow the value. {"name":1} is 10 bytes long, so
  // end is the offset of the blank before x.
  auto tail = ParseRecord(R"({"name":1} x)", Numbers::Literal, true, kFields);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->end, 10u);
}

// A record of every kind of field, read through a table as callers write
// them. Shown as "text|flag|maybe|count|list|inner" to compare.
struct Sample {
  // Apart from flag, the starting values differ from cleared ones: -1 is not 0, a set optional is
  // not an empty one, and [old] is not an empty list. That tells a field left alone from one that
  // was reset.
  std::string text = "unset";
  bool flag = false;
  std::optional<bool> maybe = false;
  int64_t count = -1;
  std::vector<std::string> list = {"old"};
  std::string inner = "unset";

  std::string Show() const {
    std::string out = text + "|" + (flag ? "true" : "false") + "|" +
                      (maybe ? (*maybe ? "true" : "false") : "none") + "|" +
                      std::to_string(count) + "|";
    // Brackets keep an empty element visible: "a" and "" show as [a][], an empty list as nothing.
    for (const std::string& s : list) out += "[" + s + "]";
    return out + "|" + inner;
  }
};

bool DecodeSample(const Value& v, Sample& s) {
  const FieldInto fields[] = {
      {"text", Into(&s.text)},
      {"flag", Into(&s.flag)},
      {"maybe", Into(&s.maybe)},
      {"count", Into(&s.count)},
      {"list", ListInto(&s.list, DecodeString)},
      {"inner", [&s](const Value& x) {
         const FieldInto inner[] = {{"name", Into(&s.inner)}};
         // Handing the result up makes a bad nested record, such as {"inner":"n"}, fail the outer
         // one as well.
         return DecodeRecord(x, inner);
       }},
  };
  return DecodeRecord(v, fields);
}

TEST(DecodeRecordTest, StoresMembersByGoRules) {
  const std::string kUntouched = Sample{}.Show();
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string want;
  } cases[] = {
      {"every field",
       R"({"text":"a","flag":true,"maybe":true,"count":7,"list":["x","y"],"inner":{"name":"n"}})",
       true, "a|true|true|7|[x][y]|n"},
      {"null record", "null", true, kUntouched},
      {"empty record", "{}", true, kUntouched},
      {"not a record", R"(["text"])", false, kUntouched},
      {"null members leave fields, empty optionals and lists",
       R"({"text":null,"flag":null,"maybe":null,"count":null,"list":null,"inner":null})", true,
       "unset|false|none|-1||unset"},
      {"keys in other case", R"({"TEXT":"a","Flag":true,"inNER":{"NAME":"n"}})", true,
       "a|true|false|-1|[old]|n"},
      {"last duplicate wins", R"({"text":"a","TEXT":"b","list":["x"],"list":["y"]})", true,
       "b|false|false|-1|[y]|unset"},
      {"unknown members are ignored", R"({"other":{"text":"no"},"text":"a"})", true,
       "a|false|false|-1|[old]|unset"},
      {"wrong type fails once the rest is stored", R"({"text":1,"flag":true})", false,
       "unset|true|false|-1|[old]|unset"},
      {"list element of the wrong type", R"({"list":["a",1]})", false, "unset|false|false|-1|[a][]|unset"},
      {"null list element is empty", R"({"list":["a",null]})", true, "unset|false|false|-1|[a][]|unset"},
      {"nested record not an object", R"({"inner":"n"})", false, kUntouched},
      {"bool as text", R"({"flag":"true"})", false, kUntouched},
      {"optional as a number", R"({"maybe":1})", false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count field needs the literal text, because the integer rule refuses a number already
    // turned into a double.
    auto v = Parse(c.text, Numbers::Literal);
    ASSERT_TRUE(v) << v.error().message();
    Sample s;
    EXPECT_EQ(DecodeSample(*v, s), c.ok);
    // Compared after a failure too: {"text":1,"flag":true} fails, yet flag must have been stored.
    EXPECT_EQ(s.Show(), c.want);
  }
}

// A key that names one field exactly selects it even when it folds to an
// earlier field's name.
TEST(DecodeRecordTest, ExactNameBeforeFoldedName) {
  std::string lower, upper;
  const FieldInto fields[] = {{"name", Into(&lower)}, {"NAME", Into(&upper)}};
  // NAME passes over the earlier field it folds to and takes its exact one. Name has no exact
  // field, so it goes to the earlier of the two it folds to.
  auto v = Parse(R"({"NAME":"exact","Name":"folded"})", Numbers::Literal);
  ASSERT_TRUE(v);
  EXPECT_TRUE(DecodeRecord(*v, fields));
  EXPECT_EQ(lower, "folded");
  EXPECT_EQ(upper, "exact");
}

// The one rule for integer fields, wherever a record is read.
TEST(DecodeInt64Test, OnlyIntegerLiteralsThatFit) {
  struct Case {
    const char* text;
    bool ok;
    // A want of -1 is the starting value of n, so those rows show that a refused value, and an
    // accepted null, leave n alone. 1.0 and 1e2 are refused although their values are whole.
    int64_t want;
  } cases[] = {
      {"7", true, 7},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, -1},
      {"-9223372036854775809", false, -1},
      {"1.0", false, -1},
      {"1e2", false, -1},
      {"\"7\"", false, -1},
      {"true", false, -1},
      {"null", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text, Numbers::Literal);
    ASSERT_TRUE(v);
    int64_t n = -1;
    EXPECT_EQ(DecodeInt64(*v, n), c.ok);
    EXPECT_EQ(n, c.want);
  }
  // A number read as a double has lost its literal text.
  int64_t n = -1;
  EXPECT_FALSE(DecodeInt64(Value::Number(7), n));
  EXPECT_EQ(n, -1);
}

}  // namespace
}  // namespace json
