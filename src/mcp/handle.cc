/*
 * Picks the reply for one decoded request by comparing its method name, byte for byte, along a
 * chain of branches. Replies made here go out through the writers of output.h, while tool calls
 * and cancellations pass to ToolCalls. The two larger results are encoded at their first use and
 * then shared by later requests, so only the id differs from reply to reply.
 */
#include "mcp/handle.h"

#include <string>
#include <utility>

#include "mcp/output.h"
#include "mcp/tools.h"

namespace mcp {
namespace {

using json::Value;

Value Str(const char* s) { return Value::String(s); }

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Value::MakeObject(std::move(o));
}

}  // namespace

std::string InitializeResult() {
  return json::Encode(Obj({{"capabilities", Obj({{"tools", Obj({})}})},
                           {"protocolVersion", Str(kProtocolVersion)},
                           {"serverInfo", Obj({{"name", Str(kServerName)},
                                               {"version", Str(kServerVersion)}})}}));
}

std::string ToolListResult() {
  json::Object result;
  result.set("tools", Value::MakeArray(ToolCatalogue()));
  return json::Encode(Value::MakeObject(std::move(result)));
}

void handle(LineSink& out, const rpc::Request& request, ToolCalls& calls) {
  const std::string& method = request.method;
  if (method == "ping") {
    writeResult(out, request.id, "{}");
  } else if (method == "tools/call") {
    calls.Start(out, request.id, request.params);
  } else if (method == "initialize") {
    // Encoded on the first "initialize" and never deleted, so no destructor takes the text away at
    // exit while a reply may still use it.
    static const std::string* const kInitialize = new std::string(InitializeResult());
    writeResult(out, request.id, *kInitialize);
  } else if (method == "tools/list") {
    // The catalogue never changes while the program runs, so its encoding
    // is made once.
    static const std::string* const kToolList = new std::string(ToolListResult());
    writeResult(out, request.id, *kToolList);
  } else if (method == "notifications/initialized") {
    // A notification: never answered, even when it carries an id.
  } else if (method == "notifications/cancelled" && !request.id) {
    calls.Cancel(request.params);
  } else if (request.id) {
    // A request with an unknown method and no id matches no branch and ends in silence.
    writeError(out, request.id, rpc::kMethodNotFound, "Unknown method: " + method);
  }
}

}  // namespace mcp
