#include "mcp/agent_tool.h"

namespace mcp {

base::Result<std::string> CallAgentTool(const std::string&, const std::optional<json::Object>&) {
  return base::Fail("agent tools are not built yet");
}

void handleAgentToolCall(const ID& id, const std::string& name,
                         const std::optional<json::Object>& arguments) {
  auto r = CallAgentTool(name, arguments);
  if (!r) return writeToolError(id, r.error().message());
  writeText(id, *r);
}

}  // namespace mcp
