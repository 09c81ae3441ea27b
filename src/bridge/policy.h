// The bridge policy between the XiaoZhi endpoint and the child MCP server.
// Inbound it refuses what is not a well-formed JSON-RPC 2.0 request or
// notification and calls of tools the bridge does not expose, and forwards
// only a re-encoded copy of what it accepts. Outbound it drops hidden tools
// from tool lists and redacts every message, keeping the id as it was. It
// reads an inbound message once; its verdict (Forward or Answer) comes with
// that reading, which the audit line reports (audit.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "redact/redact.h"
#include "rpc/records.h"

namespace bridge {

// The longest message the policy forwards: a child MCP server reads lines of
// at most 65,535 bytes before the line feed, and stops reading at a longer one.
inline constexpr size_t kMaxForwardBytes = 65535;

// A message as the policy read it, once: what its audit line reports. It
// holds views into the message's text, which must outlive it.
class MessageSummary {
 public:
  // Reads `text` as one JSON value, numbers kept as written.
  explicit MessageSummary(std::string_view text);

  std::string_view text() const { return text_; }
  // The message read, or why it is not JSON.
  const base::Result<rpc::Message>& message() const { return message_; }
  // The tools/call params decoded from `raw`, the raw params of this
  // message: those the policy decoded when it did, else decoded now.
  base::Result<rpc::ToolCallParams> toolCallParams(std::string_view raw) const;

 private:
  friend class BridgePolicy;
  std::string_view text_;
  base::Result<rpc::Message> message_;
  std::optional<base::Result<rpc::ToolCallParams>> params_;  // as the policy decoded them
};

// The policy's verdict on a message from the endpoint: pass a copy on to the
// child, or answer the endpoint in the child's stead.
struct Forward {
  std::string bytes;  // for the child, no line feed
};
struct Answer {
  rpc::Response response;
};
using Verdict = std::variant<Forward, Answer>;

class BridgePolicy {
 public:
  // `redactor` masks what goes out to the endpoint.
  BridgePolicy(bool allow_agent_messages, redact::Redactor redactor)
      : allow_agent_messages_(allow_agent_messages), redactor_(std::move(redactor)) {}

  bool allowAgentMessages() const { return allow_agent_messages_; }
  const redact::Redactor& redactor() const { return redactor_; }
  // tovrik_ping and dev_agents_status always; dev_agent_message when allowed.
  // Names compare byte for byte; web_search is never visible.
  bool toolVisible(std::string_view name) const;
  // The visible names in that order.
  std::vector<std::string> visibleToolNames() const;

  struct Inbound {
    Verdict verdict;
    MessageSummary message;  // the payload as read for the verdict
  };
  // Forwards or answers `payload`, which must outlive the result. What is
  // forwarded is the request re-encoded: jsonrpc, id (dropped when null),
  // method, params; tools/call params as name and arguments ({} when
  // missing, sorted). A request whose re-encoded copy is longer than
  // kMaxForwardBytes (escaping may grow it sixfold) is answered with -32603
  // "Failed to prepare bridge-safe request" and its id, as one the child
  // could not read.
  Inbound filterInbound(std::string_view payload) const;

  // The bytes to send to the endpoint for one child line: a JSON object with
  // hidden tools dropped and everything but the top-level id redacted; any
  // other line through redactBridgePayload. Never refuses.
  std::string filterOutbound(std::string_view line) const;
  // The same, and when `debug` is not null sets it to what
  // redactBridgePayload gives for the bytes returned, built from the reading
  // the policy made of `line` rather than by reading those bytes again.
  std::string filterOutbound(std::string_view line, std::string* debug) const;

 private:
  bool allow_agent_messages_;
  redact::Redactor redactor_;
};

inline BridgePolicy newBridgePolicy(bool allow_agent_messages, redact::Redactor redactor) {
  return BridgePolicy(allow_agent_messages, std::move(redactor));
}

// When result.tools is a list, keeps only its entries that are objects with a
// text name of a visible tool, in their order. Changes `object` in place.
void filterToolsListForBridge(json::Object& object, const BridgePolicy& policy);

// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
rpc::Response bridgeError(std::optional<json::Value> id, int64_t code, std::string message);

}  // namespace bridge
