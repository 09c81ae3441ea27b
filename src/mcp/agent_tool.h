// The agent tools' common path: argument checks, the process-wide message
// lock, a fresh Herdr client per call and the 30-second deadline.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/value.h"
#include "mcp/output.h"

namespace mcp {

// Runs `dev_agents_status` or `dev_agent_message` with `arguments` (none when
// absent). Returns the result record encoded as compact JSON (a Status or a
// Receipt), or the error whose text the caller shows.
base::Result<std::string> CallAgentTool(const std::string& name,
                                        const std::optional<json::Object>& arguments);

// Answers a tools/call of an agent tool: a text result holding the record's
// JSON, the error form of a tool result on failure, or -32603 "Unable to
// encode agent result".
void handleAgentToolCall(const ID& id, const std::string& name,
                         const std::optional<json::Object>& arguments);

}  // namespace mcp
