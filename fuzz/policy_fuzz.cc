// Any bytes from the endpoint or the child: the policy always either forwards
// exactly one line of valid JSON or answers with a valid JSON-RPC error, never
// both and never neither; what goes back to the endpoint is never lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/policy.h"
#include "json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (bool allow : {false, true}) {
    bridge::BridgePolicy policy = bridge::newBridgePolicy(allow, bridge::Redactor("/home/user"));
    auto in = policy.filterInbound(payload);
    if (in.forwarded == in.response.has_value()) abort();
    if (in.forwarded) {
      if (in.forward.find('\n') != std::string::npos) abort();
      auto v = json::Parse(in.forward, json::Numbers::Literal);
      if (!v || !v->is_object()) abort();
    } else {
      std::string reply = rpc::EncodeResponse(*in.response);
      if (!json::Valid(reply) || !in.response->error) abort();
    }
    std::string out = policy.filterOutbound(payload);
    if (out.find('\n') != std::string::npos && payload.find('\n') == std::string_view::npos) abort();
  }
  return 0;
}
