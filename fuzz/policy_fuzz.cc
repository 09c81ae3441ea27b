// Any bytes from the endpoint or the child: the policy always either forwards
// exactly one line of valid JSON or answers with a valid JSON-RPC error, never
// both and never neither; what goes back to the endpoint is never lost; the
// audit line reads any message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bridge/audit.h"
#include "bridge/policy.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (bool allow : {false, true}) {
    bridge::BridgePolicy policy = bridge::newBridgePolicy(allow, redact::Redactor("/home/user"));
    auto in = policy.filterInbound(payload);
    if (const auto* forward = std::get_if<bridge::Forward>(&in.verdict)) {
      if (forward->bytes.find('\n') != std::string::npos) abort();
      auto v = json::Parse(forward->bytes, json::Numbers::Literal);
      if (!v || !v->is_object()) abort();
    } else {
      const rpc::Response& answer = std::get<bridge::Answer>(in.verdict).response;
      std::string reply = rpc::EncodeResponse(answer);
      if (!json::Valid(reply) || !answer.error) abort();
    }
    // The audit line reads the policy's reading of the message.
    if (bridge::BridgeAuditLine(policy.redactor(), "ws->mcp", in.message, in.verdict)
            .rfind("bridge audit: ", 0) != 0) {
      abort();
    }
    std::string out = policy.filterOutbound(payload);
    if (out.find('\n') != std::string::npos && payload.find('\n') == std::string_view::npos) abort();
  }
  return 0;
}
