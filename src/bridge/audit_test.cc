/*
 * Holds the audit line to literal expected text, from whole lines down to the helpers they are
 * built from. The whole-line tests pass a frame through the policy, or build a verdict by hand,
 * and give the message's reading together with that verdict to BridgeAuditLine. The later tests
 * skip the policy and feed a MessageSummary, a raw string or a parsed value straight to the field,
 * quoting, id and result helpers. The last one captures stderr to see what the logger writes.
 * Expected strings carry exact byte counts and field order, so a change to the line's format shows
 * up here.
 */
#include "bridge/audit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bridge/audit_internal.h"
#include "bridge/policy.h"

namespace bridge {
namespace {

// Audit lines of a process whose HOME is /home/user.
class AuditTest : public ::testing::Test {
 protected:
  // Declared before policy_, which is built from it: members are initialized in declaration order,
  // so swapping the two would hand over an unconstructed redactor. The home directory given here
  // is why "/home/user/x" becomes "[local path]" in the expected texts below.
  const redact::Redactor redactor_{"/home/user"};
  const BridgePolicy policy_ = newBridgePolicy(false, redactor_);
};

// A refused call of web_search, as the endpoint-to-child pump logs it.
TEST_F(AuditTest, RefusedToolCallLine) {
  const std::string frame =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"weather"}}})";
  // The expected line spells out bytes_in=109, so an edit to the frame fails here first, with a
  // plainer message than a long string mismatch.
  ASSERT_EQ(frame.size(), 109u);
  BridgePolicy::Inbound in = policy_.filterInbound(frame);
  ASSERT_TRUE(std::holds_alternative<Answer>(in.verdict));
  // The id is encoded as JSON and then quoted, so the number 3 appears as "3". Of the arguments
  // only the name "query" appears, not its value "weather". The line has no bytes_out, as nothing
  // was passed on.
  EXPECT_EQ(BridgeAuditLine(redactor_, "ws->mcp", in.message, in.verdict),
            "bridge audit: jsonrpc=request id=\"3\" method=\"tools/call\" tool=\"web_search\" "
            "arg_keys=\"query\" dir=ws->mcp bytes_in=109 forward=false denied=true "
            "deny_code=-32602 deny_message=\"Tool is not allowed through the XiaoZhi bridge: "
            "web_search\"");
}

// A tool result from the child, as the child-to-endpoint pump logs it.
TEST_F(AuditTest, ForwardedResultLine) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"ok"}]}})";
  ASSERT_EQ(line.size(), 75u);
  // The outbound filter returns bytes, not a verdict, so the test wraps them in Forward itself.
  // The line then takes bytes_in from the summary of the original text and bytes_out from these
  // bytes; both are 75 because this message passes through with its length unchanged.
  Verdict out = Forward{policy_.filterOutbound(line)};
  ASSERT_EQ(std::get<Forward>(out).bytes.size(), 75u);
  EXPECT_EQ(BridgeAuditLine(redactor_, "mcp->ws", MessageSummary(line), out),
            "bridge audit: jsonrpc=response id=\"4\" result_type=\"object\" "
            "result_summary=\"content_items=1 keys=content\" dir=mcp->ws bytes_in=75 "
            "forward=true bytes_out=75");
}

// Each frame goes through the inbound policy, so a row fixes the refusal code and the message
// fields together. A batch is valid JSON but no request, hence -32600 where plain text gets
// -32700. In the last row the request is encoded anew without the two spaces after the commas, so
// 42 bytes in become 40 out.
TEST_F(AuditTest, HopFields) {
  struct {
    const char* name;
    std::string frame;
    std::string want;
  } cases[] = {
      {"not json", "not json",
       "bridge audit: jsonrpc=unknown dir=ws->mcp bytes_in=8 forward=false denied=true "
       "deny_code=-32700 deny_message=\"Invalid JSON frame\""},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       "bridge audit: jsonrpc=unknown dir=ws->mcp bytes_in=42 forward=false denied=true "
       "deny_code=-32600 deny_message=\"Invalid JSON-RPC request\""},
      {"tools/list without id", R"({"jsonrpc":"2.0","method":"tools/list"})",
       "bridge audit: jsonrpc=request id=null method=\"tools/list\" dir=ws->mcp bytes_in=39 "
       "forward=false denied=true deny_code=-32600 "
       "deny_message=\"tools/list requires a request ID\""},
      {"forwarded with fewer bytes", R"({"jsonrpc":"2.0", "id":1, "method":"ping"})",
       "bridge audit: jsonrpc=request id=\"1\" method=\"ping\" dir=ws->mcp bytes_in=42 "
       "forward=true bytes_out=40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgePolicy::Inbound in = policy_.filterInbound(c.frame);
    EXPECT_EQ(BridgeAuditLine(redactor_, "ws->mcp", in.message, in.verdict), c.want);
  }
}

// The denied fields depend on the answer holding an error, not on the verdict being an Answer. A
// result alone still gives forward=false, but without denied, deny_code or deny_message.
TEST_F(AuditTest, ResponseWithoutErrorIsNoDenial) {
  rpc::Response answer;
  answer.result = json::Value::MakeObject();
  EXPECT_EQ(BridgeAuditLine(redactor_, "ws->mcp", MessageSummary("x"), Answer{answer}),
            "bridge audit: jsonrpc=unknown dir=ws->mcp bytes_in=1 forward=false");
}

// A text counts as a request only if it decodes as one with a non-empty method; otherwise it is
// tried as a response, which needs a result, an error or an id that is not null. So a method of 5
// with id 2 reads as a response with a null result, while a null id with a null result is unknown.
TEST_F(AuditTest, MessageFields) {
  struct {
    const char* name;
    std::string message;
    std::vector<std::string> want;
  } cases[] = {
      // Requests
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {"jsonrpc=request", "id=null", "method=\"notifications/initialized\""}},
      {"text id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
       {"jsonrpc=request", R"(id="\"abc\"")", "method=\"ping\""}},
      {"number id as a double", R"({"jsonrpc":"2.0","id":3.0,"method":"ping"})",
       {"jsonrpc=request", "id=\"3\"", "method=\"ping\""}},
      {"object id sorted", R"({"id":{"b":1,"a":"<"},"method":"ping"})",
       {"jsonrpc=request", R"(id="{\"a\":\"\\u003c\",\"b\":1}")", "method=\"ping\""}},
      {"id redacted", R"({"jsonrpc":"2.0","id":"token=abc","method":"ping"})",
       {"jsonrpc=request", R"(id="\"token=[redacted]\"")", "method=\"ping\""}},
      {"any jsonrpc text", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       {"jsonrpc=request", "id=\"1\"", "method=\"ping\""}},
      {"tool and sorted argument names",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"b":1,"a":"x","b":2}}})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\"", "tool=\"tovrik_ping\"",
        "arg_keys=\"a,b\""}},
      {"empty arguments", R"({"id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\"", "tool=\"x\"", "arg_keys=\"\""}},
      {"missing arguments", R"({"id":1,"method":"tools/call","params":{"name":"x"}})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\"", "tool=\"x\"", "arg_keys=\"\""}},
      {"params not an object", R"({"id":1,"method":"tools/call","params":[1]})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\""}},
      {"no params", R"({"id":1,"method":"tools/call"})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\""}},
      {"other method with params", R"({"id":1,"method":"Tools/call","params":{"name":"x"}})",
       {"jsonrpc=request", "id=\"1\"", "method=\"Tools/call\""}},
      {"argument values never shown",
       R"({"id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"secret":"s3cr3t"}}})",
       {"jsonrpc=request", "id=\"1\"", "method=\"tools/call\"", "tool=\"tovrik_ping\"",
        "arg_keys=\"secret\""}},
      // Responses
      {"error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method: x"}})",
       {"jsonrpc=response", "id=\"1\"", "error=true", "error_code=-32601"}},
      {"error without id", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"x"}})",
       {"jsonrpc=response", "id=null", "error=true", "error_code=-32700"}},
      {"text result counted after redaction", R"({"id":1,"result":"token=abc"})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"string\"",
        "result_summary=\"string_len=16\""}},
      {"list result", R"({"id":1,"result":[1,{"a":1},null]})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"array\"", "result_summary=\"items=3\""}},
      {"object result", R"({"id":1,"result":{"tools":[],"b":1,"a":2}})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"object\"", "result_summary=\"keys=a,b,tools\""}},
      {"content that is no list", R"({"id":1,"result":{"content":"x"}})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"object\"", "result_summary=\"keys=content\""}},
      {"empty object result", R"({"id":1,"result":{}})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"object\"", "result_summary=\"keys=\""}},
      {"boolean result", R"({"id":1,"result":false})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"boolean\"", "result_summary=\"boolean\""}},
      {"number result", R"({"id":1,"result":2.5})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"number\"", "result_summary=\"number\""}},
      {"id alone", R"({"jsonrpc":"2.0","id":1})",
       {"jsonrpc=response", "id=\"1\"", "result_type=\"null\"", "result_summary=\"null\""}},
      {"numeric method falls through to response", R"({"jsonrpc":"2.0","id":2,"method":5})",
       {"jsonrpc=response", "id=\"2\"", "result_type=\"null\"", "result_summary=\"null\""}},
      {"empty method falls through to response", R"({"id":2,"method":"","result":[]})",
       {"jsonrpc=response", "id=\"2\"", "result_type=\"array\"", "result_summary=\"items=0\""}},
      // Unknown
      {"empty object", "{}", {"jsonrpc=unknown"}},
      {"null id only", R"({"jsonrpc":"2.0","id":null,"result":null})", {"jsonrpc=unknown"}},
      {"null", "null", {"jsonrpc=unknown"}},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {"jsonrpc=unknown"}},
      {"not json", "hello", {"jsonrpc=unknown"}},
      {"bad error object", R"({"id":1,"error":{"code":"x"}})", {"jsonrpc=unknown"}},
      {"trailing text", R"({"id":1,"method":"ping"} x)", {"jsonrpc=unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks order and count as well, so an extra field, such as a tool
    // name on a method other than tools/call, fails the row.
    EXPECT_EQ(bridgeAuditFields(redactor_, MessageSummary(c.message)), c.want);
  }
}

TEST_F(AuditTest, Quote) {
  const std::string a160(160, 'a');
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "tools/call", "\"tools/call\""},
      {"line feeds and tabs become spaces", "a\nb\tc\r", "\"a b c\\r\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control character", std::string("a\x01", 2), "\"a\\u0001\""},
      {"html characters", "<&>", "\"\\u003c\\u0026\\u003e\""},
      {"redacted first", "see /home/user/x token=abc", "\"see [local path] token=[redacted]\""},
      {"160 bytes kept whole", a160, "\"" + a160 + "\""},
      {"161 bytes cut", a160 + "b", "\"" + a160 + "...\""},
      {"cut inside a character", std::string(159, 'a') + "\u00e9x",
       "\"" + std::string(159, 'a') + "\\ufffd...\""},
      {"cut after redaction", "token=" + std::string(200, 'x'), "\"token=[redacted]\""},
      {"invalid byte", "a\xff", "\"a\\ufffd\""},
      {"line separator", "a\u2028b", "\"a\\u2028b\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auditQuote(redactor_, c.in), c.want);
  }
}

TEST_F(AuditTest, ID) {
  // A missing id and a null id both give the bare word, so the line can't tell them apart. A text
  // id "null" would carry quotes and stay distinct.
  EXPECT_EQ(auditID(redactor_, std::nullopt), "null");
  EXPECT_EQ(auditID(redactor_, json::Value::Null()), "null");
  EXPECT_EQ(auditID(redactor_, json::Value::Number(3)), "\"3\"");
  // A number literal keeps its spelling here. Ids that come through MessageSummary are read as
  // doubles instead, which is why 3.0 shows as 3 in MessageFields.
  EXPECT_EQ(auditID(redactor_, json::Value::NumberLiteral("1e3")), "\"1e3\"");
  EXPECT_EQ(auditID(redactor_, json::Value::String("a")), R"("\"a\"")");
  EXPECT_EQ(auditID(redactor_, json::Value::Bool(true)), "\"true\"");
}

// string_len counts bytes: "héllo" has five characters but gives 6, as é takes two bytes in UTF-8.
// Object keys are sorted and a repeated key is listed once, so b, a, b gives "a,b".
TEST_F(AuditTest, ValueTypeAndSummary) {
  struct {
    std::string json;
    std::string type;
    std::string summary;
  } cases[] = {
      {"null", "null", "null"},
      {"true", "boolean", "boolean"},
      {"0", "number", "number"},
      {R"("héllo")", "string", "string_len=6"},
      {"[[],[]]", "array", "items=2"},
      {R"({"content":[1,2],"isError":true})", "object", "content_items=2 keys=content,isError"},
      {R"({"b":{},"a":1,"b":2})", "object", "keys=a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<json::Value> v = json::Parse(c.json, json::Numbers::Double);
    // Fatal on purpose, since the next lines dereference the parsed value.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(auditValueType(*v), c.type);
    EXPECT_EQ(auditResultSummary(*v), c.summary);
  }
}

TEST_F(AuditTest, LogWritesOneLine) {
  ::testing::internal::CaptureStderr();
  // Capturing has to start before this call, or the line would go to the real stderr. The expected
  // text ends in one line feed, which the logger adds and BridgeAuditLine leaves out.
  logBridgeAudit(redactor_, "mcp->ws", MessageSummary("x"), Forward{"x"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "bridge audit: jsonrpc=unknown dir=mcp->ws bytes_in=1 forward=true bytes_out=1\n");
}

}  // namespace
}  // namespace bridge
