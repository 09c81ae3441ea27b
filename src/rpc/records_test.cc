/*
 * Checks the JSON-RPC records mostly by round trips: a text is decoded, encoded again and compared
 * byte for byte with the expected text. Both halves therefore have to agree, and a mismatch may
 * come from either. Table-driven tests name each case through SCOPED_TRACE, so a failure shows
 * which row broke. The shortcut writers, which build no record or no separate parameter text, are
 * held to the bytes of the plain record encoders, and a few spelled-out texts anchor those.
 */
#include "rpc/records.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rpc {
namespace {

TEST(Request, DecodesLikeAGoRecord) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    // Starts with "jsonrpc" and holds "method" even when the input lacks them, because the encoder
    // writes both when empty; "id" and "params" appear only when the decoder stored something.
    std::string reencoded;  // when ok
  };
  // In the duplicate row, "method" stores a, then "Method" folds to the same field and stores b,
  // so b is written. A wrong type is not forgiven in this way: the numeric "method" fails the
  // decode although a string follows it.
  const Case cases[] = {
      {"plain", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true,
       R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {"id kept as written", R"({"id":7.0,"method":"ping"})", true,
       R"({"jsonrpc":"","id":7.0,"method":"ping"})"},
      {"null id is none", R"({"id":null,"method":"ping"})", true, R"({"jsonrpc":"","method":"ping"})"},
      {"keys fold case", R"({"JSONRPC":"2.0","Id":"a","METHOD":"x"})", true,
       R"({"jsonrpc":"2.0","id":"a","method":"x"})"},
      {"last duplicate wins", R"({"method":"a","Method":"b"})", true, R"({"jsonrpc":"","method":"b"})"},
      {"null method leaves it empty", R"({"method":null})", true, R"({"jsonrpc":"","method":""})"},
      {"null line is an empty request", "null", true, R"({"jsonrpc":"","method":""})"},
      {"params raw and compacted", R"({"method":"m","params":{ "b" : 1, "a":"<"}})", true,
       R"({"jsonrpc":"","method":"m","params":{"b":1,"a":"\u003c"}})"},
      {"null params kept", R"({"method":"m","params":null})", true,
       R"({"jsonrpc":"","method":"m","params":null})"},
      {"trailing text ignored", R"({"method":"ping"} garbage)", true, R"({"jsonrpc":"","method":"ping"})"},
      {"numeric method", R"({"method":1})", false, ""},
      {"numeric jsonrpc", R"({"jsonrpc":2,"method":"ping"})", false, ""},
      {"wrong type even when a later duplicate is right", R"({"method":1,"method":"ping"})", false, ""},
      {"array", R"([{"method":"ping"}])", false, ""},
      {"string", R"("ping")", false, ""},
      {"not JSON", "{method}", false, ""},
      {"blank", "   ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Literal numbers let the id 7.0 come back as 7.0 rather than 7, and allowing trailing text is
    // what lets the "garbage" row pass.
    auto r = DecodeRequest(c.line, json::Numbers::Literal, true);
    // ASSERT leaves the test at the first mismatch, which keeps the dereference of `r` below from
    // running without a value.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    auto enc = EncodeRequest(*r);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(*enc, c.reencoded);
  }
}

// Members that are no field of the record are checked, never decoded: a
// number beyond a double's range there is no fault, a syntax fault is, and
// only a syntax fault carries the syntax identity.
TEST(Request, ChecksOtherMembersWithoutDecodingThem) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    bool syntax;  // when not ok
  };
  // The number 1e400 is valid JSON but overflows a double. Inside "extra" only its grammar is
  // checked, so it passes; as the id it has to be converted, so it fails, yet not as a syntax
  // fault.
  const Case cases[] = {
      {"huge number elsewhere", R"({"method":"m","extra":[1e400,{"a":2}]})", true, false},
      {"huge number in the id", R"({"method":"m","id":1e400})", false, false},
      {"syntax fault elsewhere", R"({"method":"m","extra":[1,]})", false, true},
      {"syntax fault in params", R"({"method":"m","params":{"a":}})", false, true},
      {"type fault", R"({"method":["m"]})", false, false},
      {"not an object", R"([1e400])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Double is needed for the id row: literal numbers are kept as text, so nothing would
    // overflow.
    auto r = DecodeRequest(c.line, json::Numbers::Double, false);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Is(&json::kSyntaxErrorIdentity), c.syntax);
    }
  }
}

TEST(Response, EncodesFieldsInOrderAndLeavesOutNone) {
  Response r;
  r.id = json::Value::NumberLiteral("1");
  // An empty object is still a result and is written as {}; only an unset optional leaves the key
  // out.
  r.result = json::Value::MakeObject();
  EXPECT_EQ(EncodeResponse(r), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Response e;
  e.error = RpcError{-32601, "Unknown method: x<"};
  EXPECT_EQ(EncodeResponse(e), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown method: x\u003c"}})");
}

// The server's writers and the bridge's record encoder give the same bytes:
// every id form, a raw result, error codes at both ends of their range and a
// message that needs escaping. They append, keeping what the text held.
TEST(Response, AppendedFormsAreTheRecordsEncoding) {
  // Names stand in descending order at both levels, so a writer that copied the members in source
  // order would differ from one that sorts them.
  auto parsed_id = json::Parse(R"({"b":[1,{"d":1,"c":2}],"a":null})", json::Numbers::Literal);
  ASSERT_TRUE(parsed_id.has_value());
  const std::optional<json::Value> ids[] = {std::nullopt, json::Value::NumberLiteral("7.0"),
                                            json::Value::String("a<"), *parsed_id};
  struct Error {
    int64_t code;
    const char* message;
  };
  // The last message holds a byte that is not valid UTF-8 and a line separator, two things the
  // encoder has to rewrite; the codes test the sign and the full width of the integer.
  const Error errors[] = {{-32601, "Unknown method: x<"},
                          {INT64_MIN, ""},
                          {INT64_MAX, "\xff \u2028"}};
  for (const auto& id : ids) {
    SCOPED_TRACE(id ? json::Encode(*id) : "no id");
    Response with_result;
    with_result.id = id;
    // The result text is compact with its names in ascending order. The append form copies it
    // untouched while EncodeResponse encodes the parsed value, so a space or another order here
    // would make the two differ.
    with_result.result = json::Parse(R"({"content":[{"text":"Hi","type":"text"}]})", json::Numbers::Literal).value();
    // Text already in `out` shows that the writer appends; the later checks clear it first and
    // compare the response alone.
    std::string out = "before\n";
    AppendResultResponse(out, id, R"({"content":[{"text":"Hi","type":"text"}]})");
    EXPECT_EQ(out, "before\n" + EncodeResponse(with_result));
    // The same from the id encoded beforehand, as the server holds it.
    const std::string encoded = id ? json::Encode(*id) : "";
    out.clear();
    // EncodedID is only a view, so `encoded` has to stay alive and unchanged through these calls.
    AppendResultResponse(out, EncodedID{encoded}, R"({"content":[{"text":"Hi","type":"text"}]})");
    EXPECT_EQ(out, EncodeResponse(with_result));
    for (const Error& e : errors) {
      SCOPED_TRACE(e.code);
      Response with_error;
      with_error.id = id;
      with_error.error = RpcError{e.code, e.message};
      out.clear();
      AppendErrorResponse(out, id, e.code, e.message);
      EXPECT_EQ(out, EncodeResponse(with_error));
      out.clear();
      AppendErrorResponse(out, EncodedID{encoded}, e.code, e.message);
      EXPECT_EQ(out, EncodeResponse(with_error));
    }
  }
  std::string out;
  AppendErrorResponse(out, json::Value::NumberLiteral("1e3"), INT64_MIN, "<m>");
  // Spelled out rather than compared with EncodeResponse, so a mistake shared by both writers
  // would still show. The id stays 1e3 because it is a literal.
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1e3,"error":{"code":-9223372036854775808,"message":"\u003cm\u003e"}})");
}

TEST(Response, DecodesErrorCodeAsAnInteger) {
  auto ok = DecodeResponse(R"({"jsonrpc":"2.0","id":1.0,"error":{"code":-32602,"message":"m"}})",
                           json::Numbers::Double);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->error->code, -32602);
  // The id 1.0 was read as a double, which keeps no spelling, so it is written as 1.
  EXPECT_EQ(json::Encode(*ok->id), "1");
  EXPECT_FALSE(DecodeResponse(R"({"error":{"code":1.5}})", json::Numbers::Double).has_value());
  EXPECT_FALSE(DecodeResponse(R"({"error":"x"})", json::Numbers::Double).has_value());
  EXPECT_FALSE(DecodeResponse(R"([1])", json::Numbers::Double).has_value());
  // A null leaves all three optionals unset, so a null result cannot be told from an absent one
  // after decoding.
  auto none = DecodeResponse(R"({"result":null,"id":null,"error":null})", json::Numbers::Double);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->result || none->id || none->error);
}

TEST(ToolCallParams, DecodesPlainlyWithDoubles) {
  struct Case {
    const char* name;
    const char* raw;
    bool ok;
    std::string reencoded;
  };
  // In the merging row the first object gives b=1, a=2 and then b=3; the second, matched by case
  // folding, sets a=4 and adds c=5, which leaves a=4, b=3, c=5. A null between two objects drops
  // what was gathered, so only b=2 survives in the next row.
  const Case cases[] = {
      {"name and arguments", R"({"name":"t","arguments":{"b":1.0,"a":"x"},"extra":1})", true,
       R"({"name":"t","arguments":{"a":"x","b":1}})"},
      {"null", "null", true, R"({"name":"","arguments":null})"},
      {"null name and arguments", R"({"name":null,"arguments":null})", true, R"({"name":"","arguments":null})"},
      {"absent", "", false, ""},
      {"arguments a string", R"({"name":"t","arguments":"x"})", false, ""},
      {"name a number", R"({"name":1})", false, ""},
      {"not an object", "[]", false, ""},
      {"arguments of every member merged, later names win",
       R"({"arguments":{"b":1,"a":2,"b":3},"name":"t","Arguments":{"a":4,"c":5}})", true,
       R"({"name":"t","arguments":{"a":4,"b":3,"c":5}})"},
      {"null arguments forget the earlier ones", R"({"arguments":{"a":1},"arguments":null,"arguments":{"b":2}})",
       true, R"({"name":"","arguments":{"b":2}})"},
      {"arguments in descending order", R"({"arguments":{"z":1,"y":2,"x":[3,{"b":1,"a":2}]}})", true,
       R"({"name":"","arguments":{"x":[3,{"a":2,"b":1}],"y":2,"z":1}})"},
      {"huge number outside the arguments", R"({"name":"t","_meta":{"n":1e400}})", true,
       R"({"name":"t","arguments":null})"},
      {"huge number in the arguments", R"({"name":"t","arguments":{"n":[1e400]}})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are held as doubles, so 1.0 is written back as 1, and 1e400 fails inside them
    // but not in "_meta", which is never converted.
    auto p = DecodeToolCallParams(c.raw);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(EncodeToolCallParams(*p), c.reencoded);
    }
  }
}

// The one-pass encoding of a tool call is the record's encoding with the
// encoded parameters, and gives up past its limit.
TEST(ToolCallParams, EncodesTheRequestInOnePass) {
  auto r = DecodeRequest(R"({"jsonrpc":"2.0","id":{"b":1,"a":"<"},"method":"tools/call"})",
                         json::Numbers::Literal, false);
  ASSERT_TRUE(r.has_value());
  auto p = DecodeToolCallParams("{\"name\":\"t<\\u2028\",\"arguments\":{\"s\":\"a&\xff\",\"n\":[1.0,-0.0,1e21]}}");
  ASSERT_TRUE(p.has_value());
  Request with = *r;
  // Only the copy carries the parameters as text; `r` keeps its params empty and hands them over
  // through `p`.
  with.params = EncodeToolCallParams(*p);
  auto want = EncodeRequest(with);
  ASSERT_TRUE(want.has_value());
  // The bytes ef bf bd are U+FFFD, which replaces the invalid 0xff. They sit in a separate
  // ordinary literal since a raw string does not interpret \x escapes. The numbers 1.0, -0.0 and
  // 1e21 become 1, -0 and 1e+21.
  EXPECT_EQ(*want,
            R"({"jsonrpc":"2.0","id":{"a":"\u003c","b":1},"method":"tools/call","params":)"
            R"({"name":"t\u003c\u2028","arguments":{"n":[1,-0,1e+21],"s":"a\u0026)" "\xef\xbf\xbd"
            R"("}}})");
  auto one = EncodeToolCallRequest(*r, *p);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, *want);
  // The limit is inclusive: a text of exactly that size passes and one byte less fails, for both
  // encoders alike. The limit of 10 is passed while the text has barely begun.
  EXPECT_TRUE(EncodeRequest(with, want->size()).has_value());
  EXPECT_FALSE(EncodeRequest(with, want->size() - 1).has_value());
  EXPECT_FALSE(EncodeRequest(with, 10).has_value());
  EXPECT_TRUE(EncodeToolCallRequest(*r, *p, want->size()).has_value());
  EXPECT_FALSE(EncodeToolCallRequest(*r, *p, want->size() - 1).has_value());
  EXPECT_FALSE(EncodeToolCallRequest(*r, *p, 10).has_value());
  // Unset arguments are written as null, not left out, in the one-pass form too.
  p->arguments.reset();
  EXPECT_EQ(*EncodeToolCallRequest(*r, *p),
            R"({"jsonrpc":"2.0","id":{"a":"\u003c","b":1},"method":"tools/call","params":{"name":"t\u003c\u2028","arguments":null}})");
}

}  // namespace
}  // namespace rpc
