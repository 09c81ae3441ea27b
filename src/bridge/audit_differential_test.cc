// The policy reads each message once and its audit line reads that reading.
// Before, the policy decoded a message with numbers as written and the audit
// line decoded it twice more with numbers as doubles, so the two could see
// different messages. This test keeps that earlier path as its reference and
// holds the one-reading path to it byte for byte: the verdict, the bytes
// forwarded or answered, and the audit lines of both directions, over a
// table of awkward messages, the policy fuzz corpus and random messages.
// The debug text of a child line is held the same way to the earlier path,
// which read the bytes sent once more with numbers as doubles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/strings.h"
#include "bridge/audit.h"
#include "bridge/audit_internal.h"
#include "bridge/policy.h"

namespace bridge {
namespace {

// The message fields as they were written: the text decoded as a request,
// and failing that as a response, each time with numbers as doubles.
std::vector<std::string> ReferenceFields(const redact::Redactor& redactor, std::string_view message) {
  base::Result<rpc::Request> request =
      rpc::DecodeRequest(message, json::Numbers::Double, /*allow_trailing=*/false);
  if (request && !request->method.empty()) {
    std::vector<std::string> fields = {"jsonrpc=request", "id=" + auditID(redactor, request->id),
                                       "method=" + auditQuote(redactor, request->method)};
    if (request->method == "tools/call") {
      base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(request->params);
      if (params) {
        std::vector<std::string> keys;
        if (params->arguments) keys = params->arguments->SortedKeys();
        fields.push_back("tool=" + auditQuote(redactor, params->name));
        fields.push_back("arg_keys=" + auditQuote(redactor, base::Join(keys, ",")));
      }
    }
    return fields;
  }
  base::Result<rpc::Response> response = rpc::DecodeResponse(message, json::Numbers::Double);
  if (!response || (!response->result && !response->error && !response->id)) {
    return {"jsonrpc=unknown"};
  }
  std::vector<std::string> fields = {"jsonrpc=response", "id=" + auditID(redactor, response->id)};
  if (response->error) {
    fields.push_back("error=true");
    fields.push_back("error_code=" + std::to_string(response->error->code));
  } else {
    json::Value result = std::move(response->result).value_or(json::Value::Null());
    redactor.redactBridgeValueInPlace(result);
    fields.push_back("result_type=" + auditQuote(redactor, auditValueType(result)));
    fields.push_back("result_summary=" + auditQuote(redactor, auditResultSummary(result)));
  }
  return fields;
}

std::string ReferenceLine(const redact::Redactor& redactor, std::string_view direction,
                          std::string_view message, const std::optional<rpc::Response>& response,
                          std::string_view passed_on, bool forwarded) {
  std::vector<std::string> fields = ReferenceFields(redactor, message);
  fields.push_back("dir=" + std::string(direction));
  fields.push_back("bytes_in=" + std::to_string(message.size()));
  fields.push_back(forwarded ? "forward=true" : "forward=false");
  if (forwarded) fields.push_back("bytes_out=" + std::to_string(passed_on.size()));
  if (response && response->error) {
    fields.push_back("denied=true");
    fields.push_back("deny_code=" + std::to_string(response->error->code));
    fields.push_back("deny_message=" + auditQuote(redactor, response->error->message));
  }
  return "bridge audit: " + base::Join(fields, " ");
}

// The policy's verdict as it was reached: "forward " and the bytes, or
// "answer " and the encoded response.
std::string ReferenceVerdict(const BridgePolicy& policy, std::string_view payload,
                             std::optional<rpc::Response>& response, std::string& forward) {
  auto refuse = [&](std::optional<json::Value> id, int64_t code, std::string message) {
    response = bridgeError(std::move(id), code, std::move(message));
    return "answer " + rpc::EncodeResponse(*response);
  };
  base::Result<rpc::Request> decoded =
      rpc::DecodeRequest(payload, json::Numbers::Literal, /*allow_trailing=*/false);
  if (!decoded && decoded.error().Is(&json::kSyntaxErrorIdentity)) {
    return refuse(std::nullopt, -32700, "Invalid JSON frame");
  }
  if (!decoded || decoded->jsonrpc != "2.0" || decoded->method.empty()) {
    return refuse(std::nullopt, -32600, "Invalid JSON-RPC request");
  }
  rpc::Request& request = *decoded;
  base::Result<std::string> encoded;
  if (request.method != "tools/call") {
    if (request.method == "tools/list" && !request.id) {
      return refuse(std::nullopt, -32600, "tools/list requires a request ID");
    }
    encoded = rpc::EncodeRequest(request, kMaxForwardBytes);
  } else {
    base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(request.params);
    if (!params) return refuse(std::move(request.id), -32602, "Invalid tool call parameters");
    if (!policy.toolVisible(params->name)) {
      return refuse(std::move(request.id), -32602,
                    "Tool is not allowed through the XiaoZhi bridge: " + params->name);
    }
    if (!params->arguments) params->arguments = json::Object();
    encoded = rpc::EncodeToolCallRequest(request, *params, kMaxForwardBytes);
  }
  if (!encoded) return refuse(std::move(request.id), -32603, "Failed to prepare bridge-safe request");
  forward = *encoded;
  return "forward " + forward;
}

std::string VerdictText(const Verdict& verdict) {
  if (const Forward* f = std::get_if<Forward>(&verdict)) return "forward " + f->bytes;
  return "answer " + rpc::EncodeResponse(std::get<Answer>(verdict).response);
}

class AuditDifferentialTest : public ::testing::Test {
 protected:
  // Holds the two paths to each other for `message`, both directions, both
  // settings of agent messages; true when they agree.
  void Check(const std::string& message) {
    SCOPED_TRACE(testing::Message() << "message: " << message);
    for (const BridgePolicy* policy : {&strict_, &open_}) {
      std::optional<rpc::Response> response;
      std::string forward;
      std::string want_verdict = ReferenceVerdict(*policy, message, response, forward);
      BridgePolicy::Inbound in = policy->filterInbound(message);
      ASSERT_EQ(VerdictText(in.verdict), want_verdict);
      ASSERT_EQ(BridgeAuditLine(redactor_, "ws->mcp", in.message, in.verdict),
                ReferenceLine(redactor_, "ws->mcp", message, response, forward, !response));
    }
    std::string debug;
    Verdict out = Forward{strict_.filterOutbound(message, &debug)};
    const std::string& bytes = std::get<Forward>(out).bytes;
    ASSERT_EQ(bytes, strict_.filterOutbound(message));
    // The debug line's text: the bytes sent read again and redacted again.
    ASSERT_EQ(debug, redactor_.redactBridgePayload(bytes));
    ASSERT_EQ(BridgeAuditLine(redactor_, "mcp->ws", MessageSummary(message), out),
              ReferenceLine(redactor_, "mcp->ws", message, std::nullopt, bytes, true));
    ++checked_;
  }

  const redact::Redactor redactor_{"/home/user"};
  const BridgePolicy strict_ = newBridgePolicy(false, redactor_);
  const BridgePolicy open_ = newBridgePolicy(true, redactor_);
  size_t checked_ = 0;
};

// Where reading numbers as written and as doubles part ways, where keys
// repeat or match regardless of case, ids of every type, text that is not
// UTF-8, methods that are not text, and what is not a request at all.
TEST_F(AuditDifferentialTest, AwkwardMessages) {
  const std::string call = R"("method":"tools/call","params":{"name":"tovrik_ping","arguments":{"a":1}})";
  const std::vector<std::string> messages = {
      // numbers a double cannot hold, or holds differently
      R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":-1e400,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1e-400,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":-0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":-0.0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":0.1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":[1e400],"method":"ping"})",
      R"({"jsonrpc":"2.0","id":{"a":1e400},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1e400,)" + call + "}",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1e400]})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"a":1e400}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1e400})",
      R"({"jsonrpc":"2.0","id":1,"result":1e400})",
      R"({"jsonrpc":"2.0","id":1e400,"result":1})",
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[1e400]}})",
      R"({"jsonrpc":"2.0","id":-0,"result":-0})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1e400,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600.0,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":99999999999999999999,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":1,"method":1e400})",
      R"({"jsonrpc":1e400,"id":1,"method":"ping"})",
      // duplicate keys, and keys matched regardless of case
      R"({"jsonrpc":"2.0","id":1e400,"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"id":1e400,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"ID":2,"Id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","METHOD":""})",
      R"({"JSONRPC":"2.0","ID":"x","METHOD":"tools/call","PARAMS":{"NAME":"tovrik_ping","ARGUMENTS":{"b":1,"a":2}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"a":1},"arguments":{"b":2}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"a":1},"arguments":null,"arguments":{"b":2}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search","name":"tovrik_ping"}})",
      R"({"jsonrpc":"2.0","id":1,"result":[],"result":null})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1},"error":{"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"},"error":null,"result":2})",
      R"({"jsonrpc":"2.0","id":1,"Result":{"a":1},"ERROR":null})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"\xc5\xbf\x65thod\":\"ping\"}",  // long s folds to s
      "{\"jsonrpc\":\"2.0\",\"\xe2\x84\xaa\x64\":1,\"method\":\"ping\"}",  // Kelvin sign
      // ids of every type
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":false,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"s","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":[1,"a",null],"method":"ping"})",
      R"({"jsonrpc":"2.0","id":{"b":1,"a":[2.50]},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":"token=abc /home/user/x","method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"result":null})",
      R"({"jsonrpc":"2.0","id":{},"result":{}})",
      // text that is not UTF-8
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xfe\",\"method\":\"ping\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\xc3ng\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrik_ping\",\"arguments\":{\"\xff\":1}}}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\xed\xa0\x80\"}",
      R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})",
      // a method that is not text, and other shapes
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":"2.0","id":1,"method":null})",
      R"({"jsonrpc":"2.0","id":1,"method":["ping"]})",
      R"({"jsonrpc":"2.0","id":1,"method":{"a":1},"result":3})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      R"({"jsonrpc":null,"id":1,"method":"ping"})",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"id":1,"method":""})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dev_agent_message"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tovrik_ping","arguments":[]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"web_search"},{"name":"tovrik_ping"}]}})",
      // what the debug text of a child line redacts a second time
      R"({"jsonrpc":"2.0","id":"token=abc /home/user/x","result":{"token":"t","password":1e400}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"tovrik_ping","inputSchema":{"token":{"type":"string"}}}]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"text":"/home/user/a and /home/user","n":[1.50,-0,1e-400,1E+3]}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"a":1,"a":"/home/user","a":1e400}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"a":1e400,"a":1}})",
      "[\"/home/user\",1e400]", "[\"/home/user\",1.0,\"\xff\"]", "\"token=abc\"",
      "null", "[]", "1", "1e400", "\"s\"", "true", "{}", "", " ", "{", "}", "not json",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} )",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":"x"   ,  "b" : [ 1 , 2 ]}})",
  };
  for (const std::string& m : messages) Check(m);
}

TEST_F(AuditDifferentialTest, FuzzCorpus) {
  const std::filesystem::path dir = std::filesystem::path(TOVRIK_SOURCE_DIR) / "fuzz/corpus";
  for (const char* area : {"policy", "redact"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir / area)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Check(message);
    }
  }
  EXPECT_GT(checked_, 0u);
}

// Messages put together from the pieces where the readings differ, and the
// same with bytes changed at random. The seed is fixed, so a failure repeats.
TEST_F(AuditDifferentialTest, RandomMessages) {
  const std::vector<std::string> keys = {
      "jsonrpc", "JSONRPC", "id", "ID", "Id", "method", "Method", "params", "PARAMS", "result",
      "Result", "error", "ERROR", "name", "arguments", "content", "tools", "x", "\xff"};
  const std::vector<std::string> scalars = {
      "null", "true", "false", "0", "-0", "1", "1.0", "-0.0", "1e400", "-1e400", "1e-400", "2.5",
      "123456789012345678901234567890", "-32600", "\"2.0\"", "\"ping\"", "\"tools/call\"",
      "\"tools/list\"", "\"tovrik_ping\"", "\"web_search\"", "\"\"", "\"token=abc\"",
      "\"/home/user/x\"", "\"\xff\"", "\"\\ud800\"", "\"<&>\""};
  std::mt19937 random(20261216);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 2 ? 0 : random() % 4) {
      case 1: {
        std::string out = "[";
        for (int n = random() % 3, i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      case 2: {
        std::string out = "{";
        for (int n = random() % 4, i = 0; i < n; ++i) {
          out += std::string(i ? "," : "") + "\"" + pick(keys) + "\":" + value(depth + 1);
        }
        return out + "}";
      }
      default:
        return pick(scalars);
    }
  };
  for (int round = 0; round < 4000; ++round) {
    std::string message = "{";
    for (int n = 1 + random() % 6, i = 0; i < n; ++i) {
      message += std::string(i ? "," : "") + "\"" + pick(keys) + "\":" + value(0);
    }
    message += "}";
    Check(message);
    if (HasFatalFailure()) return;
    const std::string_view bytes = "{}[],:\"0e-\xff ";
    for (int edits = random() % 3, i = 0; i < edits && !message.empty(); ++i) {
      message[random() % message.size()] = bytes[random() % bytes.size()];
    }
    Check(message);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bridge
