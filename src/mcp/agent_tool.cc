#include "mcp/agent_tool.h"

#include <mutex>

#include "base/utf8.h"
#include "mcp/tools.h"
#include "rpc/records.h"

namespace mcp {
namespace {

constexpr const char* kBusy =
    "Another message is being submitted; wait for its receipt before trying again";
constexpr const char* kUnexpectedArgument = "Unexpected agent tool argument";
constexpr const char* kNotStrings = "Agent tool arguments must be strings";
constexpr const char* kRequired =
    "target and message are required; discover the recipient with dev_agents_status";

// One message at a time in the whole process; a second caller is refused at
// once rather than queued, so no message waits behind another unseen.
std::mutex& MessageLock() {
  static std::mutex mu;
  return mu;
}

// The tool's schema names the arguments it accepts.
bool Accepted(const std::string& tool, const std::string& arg) {
  const Tool* t = FindTool(Tools(), tool);
  if (t == nullptr) return false;
  for (const Property& p : t->properties) {
    if (p.name == arg) return true;
  }
  return false;
}

// The argument's text, or "" when absent.
std::string Argument(const std::optional<json::Object>& arguments, std::string_view key) {
  if (!arguments) return "";
  const json::Value* v = arguments->find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

}  // namespace

base::Result<AgentRecord> callAgentTool(const std::string& name,
                                        const std::optional<json::Object>& arguments,
                                        const ClientFactory& bind, std::stop_token stop) {
  const bool message = name == kMessageTool;
  std::unique_lock<std::mutex> lock(MessageLock(), std::defer_lock);
  if (message && !lock.try_lock()) return base::Fail(kBusy);

  if (arguments) {
    // The decoded arguments behave as a map: of duplicate names the last
    // one stands.
    for (const std::string& key : arguments->SortedKeys()) {
      if (!Accepted(name, key)) return base::Fail(kUnexpectedArgument);
      if (!arguments->find(key)->is_string()) return base::Fail(kNotStrings);
    }
  }
  const std::string query = Argument(arguments, "query");
  const std::string target = Argument(arguments, "target");
  const std::string text = Argument(arguments, "message");
  if (message && (base::TrimSpace(target).empty() || base::TrimSpace(text).empty())) {
    return base::Fail(kRequired);
  }

  auto client = bind();
  if (!client) return base::Fail(client.error());
  const herdr::Deadline deadline = client->After(kAgentCallTimeout);
  if (message) {
    auto receipt = herdr::Message(*client, deadline, target, text);
    if (!receipt) return base::Fail(receipt.error());
    return AgentRecord(std::move(*receipt));
  }
  // A cancelled status call kills the herdr or git run it is in and ends.
  auto status = herdr::Status(*client, deadline, query, std::move(stop));
  if (!status) return base::Fail(status.error());
  return AgentRecord(std::move(*status));
}

base::Result<std::string> EncodeAgentRecord(const AgentRecord& record) {
  if (const auto* status = std::get_if<herdr::StatusReport>(&record)) return herdr::EncodeStatus(*status);
  return herdr::EncodeReceipt(std::get<herdr::Receipt>(record));
}

void HandleAgentToolCall(LineSink& out, const ID& id, const std::string& name,
                         const std::optional<json::Object>& arguments, const ClientFactory& bind,
                         std::stop_token stop) {
  auto record = callAgentTool(name, arguments, bind, std::move(stop));
  if (!record) return WriteToolError(out, id, record.error().message());
  auto text = EncodeAgentRecord(*record);
  if (!text) return writeError(out, id, rpc::kInternalError, "Unable to encode agent result");
  writeText(out, id, *text);
}

}  // namespace mcp
