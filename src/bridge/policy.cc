/*
 * Decides what crosses between the endpoint and the child in each direction. filterInbound reads a
 * payload into a MessageSummary, checks it step by step, and returns either re-encoded bytes or an
 * error built by bridgeError, with the summary moved along in both cases. filterOutbound parses a
 * child's line, filters its tool list and redacts what remains. Both directions ask toolVisible,
 * so a tool hidden from the lists is also refused when called.
 */
#include "bridge/policy.h"

#include "redact/redact.h"

namespace bridge {
namespace {

BridgePolicy::Inbound Refuse(MessageSummary message, std::optional<json::Value> id, int64_t code,
                             std::string text) {
  return {Answer{bridgeError(std::move(id), code, std::move(text))}, std::move(message)};
}

}  // namespace

bool BridgePolicy::toolVisible(std::string_view name) const {
  return name == "tovrik_ping" || name == "dev_agents_status" ||
         (allow_agent_messages_ && name == "dev_agent_message");
}

std::vector<std::string> BridgePolicy::visibleToolNames() const {
  std::vector<std::string> names = {"tovrik_ping", "dev_agents_status"};
  if (allow_agent_messages_) names.push_back("dev_agent_message");
  return names;
}

rpc::Response bridgeError(std::optional<json::Value> id, int64_t code, std::string message) {
  rpc::Response response;
  response.jsonrpc = "2.0";
  response.id = std::move(id);
  response.error = rpc::RpcError{code, std::move(message)};
  return response;
}

MessageSummary::MessageSummary(std::string_view text)
    : text_(text), message_(rpc::ReadMessage(text)) {}

base::Result<rpc::ToolCallParams> MessageSummary::toolCallParams(std::string_view raw) const {
  // After a forwarded call these params hold the `{}` that filterInbound fills in for missing
  // arguments, so they can differ from what `raw` alone would give.
  if (params_) return *params_;
  return rpc::DecodeToolCallParams(raw);
}

BridgePolicy::Inbound BridgePolicy::filterInbound(std::string_view payload) const {
  MessageSummary message(payload);
  if (!message.message_) {
    return Refuse(std::move(message), std::nullopt, rpc::kParseError, "Invalid JSON frame");
  }
  base::Result<rpc::Request> decoded = rpc::RequestOf(*message.message_, json::Numbers::Literal);
  // From here the reply carries no id, even when the payload had one that could be read.
  if (!decoded || decoded->jsonrpc != "2.0" || decoded->method.empty()) {
    return Refuse(std::move(message), std::nullopt, rpc::kInvalidRequest,
                  "Invalid JSON-RPC request");
  }
  rpc::Request& request = *decoded;

  // The copy fails only when it would be longer than a line the child reads.
  base::Result<std::string> encoded;
  if (request.method != "tools/call") {
    // A null id has been read as absent by now, so it is refused here too.
    if (request.method == "tools/list" && !request.id) {
      return Refuse(std::move(message), std::nullopt, rpc::kInvalidRequest,
                    "tools/list requires a request ID");
    }
    encoded = rpc::EncodeRequest(request, kMaxForwardBytes);
  } else {
    base::Result<rpc::ToolCallParams>& params =
        message.params_.emplace(rpc::DecodeToolCallParams(request.params));
    if (!params) {
      return Refuse(std::move(message), std::move(request.id), rpc::kInvalidParams,
                    "Invalid tool call parameters");
    }
    if (!toolVisible(params->name)) {
      // Built before the call below, because that call moves message, and params refers to a value
      // inside it.
      std::string text = "Tool is not allowed through the XiaoZhi bridge: " + params->name;
      return Refuse(std::move(message), std::move(request.id), rpc::kInvalidParams,
                    std::move(text));
    }
    if (!params->arguments) params->arguments = json::Object();
    encoded = rpc::EncodeToolCallRequest(request, *params, kMaxForwardBytes);
  }
  if (!encoded) {
    return Refuse(std::move(message), std::move(request.id), rpc::kInternalError,
                  "Failed to prepare bridge-safe request");
  }
  return {Forward{std::move(*encoded)}, std::move(message)};
}

void filterToolsListForBridge(json::Object& object, const BridgePolicy& policy) {
  json::Value* result = object.find("result");
  if (result == nullptr || !result->is_object()) return;
  json::Value* tools = result->find("tools");
  if (tools == nullptr || !tools->is_array()) return;
  json::Array kept;
  for (json::Value& tool : tools->as_array()) {
    if (!tool.is_object()) continue;
    const json::Value* name = tool.find("name");
    if (name == nullptr || !name->is_string() || !policy.toolVisible(name->as_string())) continue;
    // The move leaves an emptied entry behind, which does not matter because the whole old list is
    // replaced after the loop.
    kept.push_back(std::move(tool));
  }
  *tools = json::Value::MakeArray(std::move(kept));
}

std::string BridgePolicy::filterOutbound(std::string_view line) const {
  return filterOutbound(line, nullptr);
}

std::string BridgePolicy::filterOutbound(std::string_view line, std::string* debug) const {
  base::Result<json::Value> decoded = json::Parse(line, json::Numbers::Literal);
  if (!decoded || !decoded->is_object()) {
    std::string out = redactor_.redactBridgePayload(line);
    // The input is the already redacted out, so debug describes the bytes sent and not the child's
    // line.
    if (debug) *debug = redactor_.redactBridgePayload(out);
    return out;
  }

  filterToolsListForBridge(decoded->as_object(), *this);
  std::optional<json::Value> id;
  // The id is moved out before redaction and put back after it: `token=abc` as an id survives,
  // while the same text in the result becomes `token=[redacted]`.
  if (json::Value* found = decoded->find("id")) id = std::move(*found);

  redactor_.redactBridgeValueInPlace(*decoded);
  if (id) decoded->as_object().set("id", std::move(*id));
  // Encoded before the numbers are turned into doubles below, so out keeps `1.50` as the child
  // wrote it.
  std::string out = json::Encode(*decoded);
  if (debug) {
    // What reading `out` with numbers as doubles and redacting it gives: the
    // reading already holds its strings as that one would (invalid UTF-8 read
    // as U+FFFD), and encoding keeps the last of duplicate names either way.
    if (json::HoldNumbersAsDoubles(*decoded)) {
      // The id is back in place by now, so in debug it is redacted like everything else, unlike in
      // out.
      redactor_.redactBridgeValueInPlace(*decoded);
      *debug = json::Encode(*decoded);
    } else {
      *debug = redactor_.redactBridgeString(out);  // that reading fails
    }
  }
  return out;
}

}  // namespace bridge
