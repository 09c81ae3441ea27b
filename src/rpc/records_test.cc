#include "rpc/records.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(Request, DecodesLikeAGoRecord) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    std::string reencoded;  // when ok
  };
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
    auto r = DecodeRequest(c.line, json::Numbers::Literal, true);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    auto enc = EncodeRequest(*r);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(*enc, c.reencoded);
  }
}

TEST(Response, EncodesFieldsInOrderAndLeavesOutNone) {
  Response r;
  r.id = json::Value::NumberLiteral("1");
  r.result = json::Value::MakeObject();
  EXPECT_EQ(EncodeResponse(r), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Response e;
  e.error = RpcError{-32601, "Unknown method: x<"};
  EXPECT_EQ(EncodeResponse(e), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown method: x\u003c"}})");
}

TEST(Response, DecodesErrorCodeAsAnInteger) {
  auto ok = DecodeResponse(R"({"jsonrpc":"2.0","id":1.0,"error":{"code":-32602,"message":"m"}})",
                           json::Numbers::Double);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->error->code, -32602);
  EXPECT_EQ(json::Encode(*ok->id), "1");
  EXPECT_FALSE(DecodeResponse(R"({"error":{"code":1.5}})", json::Numbers::Double).has_value());
  EXPECT_FALSE(DecodeResponse(R"({"error":"x"})", json::Numbers::Double).has_value());
  EXPECT_FALSE(DecodeResponse(R"([1])", json::Numbers::Double).has_value());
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
  const Case cases[] = {
      {"name and arguments", R"({"name":"t","arguments":{"b":1.0,"a":"x"},"extra":1})", true,
       R"({"name":"t","arguments":{"a":"x","b":1}})"},
      {"null", "null", true, R"({"name":"","arguments":null})"},
      {"null name and arguments", R"({"name":null,"arguments":null})", true, R"({"name":"","arguments":null})"},
      {"absent", "", false, ""},
      {"arguments a string", R"({"name":"t","arguments":"x"})", false, ""},
      {"name a number", R"({"name":1})", false, ""},
      {"not an object", "[]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodeToolCallParams(c.raw);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(EncodeToolCallParams(*p), c.reencoded);
    }
  }
}

}  // namespace
}  // namespace rpc
