// agents: the dev_agents_status tool for a person at a terminal, printed as
// indented JSON.
#include <unistd.h>

#include "app/commands.h"
#include "base/flags.h"
#include "base/log.h"
#include "json/value.h"
#include "mcp/agent_tool.h"
#include "mcp/tools.h"
#include "redact/redact.h"

namespace app {
namespace {

// Writes the encoded record indented by two spaces per level and a newline.
void printPrettyJSON(const mcp::AgentRecord& record) {
  auto compact = mcp::EncodeAgentRecord(record);
  if (!compact) base::Fatal(compact.error().message());
  base::WriteAll(STDOUT_FILENO, json::Indent(*compact) + "\n");
}

}  // namespace

void Agents(const std::vector<std::string>& args) {
  base::FlagSet flags("agents", redact::Redactor::FromEnvironment().StringFunction());
  std::string* query = flags.String("query", "", "optional exact agent or project name");
  flags.ParseOrExit(args);

  json::Object arguments;
  arguments.set("query", json::Value::String(*query));
  auto record = mcp::callAgentTool(std::string(mcp::kStatusTool), arguments);
  if (!record) base::Fatal(record.error().message());
  printPrettyJSON(*record);
}

}  // namespace app
