#include "mcp/agent_tool.h"

namespace mcp {

base::Result<std::string> CallAgentTool(const std::string&, const std::optional<json::Object>&) {
  return base::Fail("agent tools are not built yet");
}

}  // namespace mcp
