#include "mcp/tool_call.h"

#include <string>

#include "mcp/agent_tool.h"
#include "rpc/records.h"
#include "search/search.h"

namespace mcp {
namespace {

void Greet(LineSink& out, const ID& id, const std::optional<json::Object>& arguments) {
  std::string name = "Tovrik";
  if (arguments) {
    const json::Value* v = arguments->find("name");
    if (v && v->is_string() && !v->as_string().empty()) name = v->as_string();
  }
  writeText(out, id, "Hello " + name + ", this comes from Dorvantel MCP.");
}

bool IsRetired(const std::string& name) {
  return name == "dev_project_resolve" || name == "dev_linear_list_teams" ||
         name == "dev_linear_start_ticket" || name == "dev_linear_finish_ticket";
}

bool IsSlow(const std::string& name) {
  return name == "web_search" || name == "dev_agents_status" || name == "dev_agent_message";
}

// Answers everything but the slow tools; false when `params` names one.
bool AnswerQuick(LineSink& out, const ID& id, const base::Result<rpc::ToolCallParams>& params) {
  if (!params) {
    writeError(out, id, -32602, "Invalid tool call parameters");
    return true;
  }
  const std::string& name = params->name;
  if (IsSlow(name)) return false;
  if (name == "tovrik_ping") {
    Greet(out, id, params->arguments);
  } else if (IsRetired(name)) {
    writeError(out, id, -32602, kRetiredToolMessage);
  } else {
    writeError(out, id, -32602, "Unknown tool: " + name);
  }
  return true;
}

}  // namespace

bool answerQuickToolCall(LineSink& out, const ID& id, std::string_view raw_params) {
  return AnswerQuick(out, id, rpc::DecodeToolCallParams(raw_params));
}

void handleToolCall(LineSink& out, const ID& id, std::string_view raw_params) {
  base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(raw_params);
  if (AnswerQuick(out, id, params)) return;
  const std::string& name = params->name;
  if (name == "web_search") {
    base::Result<std::string> text = search::SearchInternet(params->arguments);
    if (!text) {
      writeError(out, id, -32603, text.error().message());
    } else {
      writeText(out, id, *text);
    }
  } else {
    handleAgentToolCall(out, id, name, params->arguments);
  }
}

}  // namespace mcp
