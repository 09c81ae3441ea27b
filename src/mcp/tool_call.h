// Runs one "tools/call": decodes its params, runs the named tool and writes
// exactly one response to the sink it is given, whether or not the request
// has an id.
#pragma once

#include <string_view>

#include "mcp/output.h"

namespace mcp {

inline constexpr const char* kRetiredToolMessage =
    "This ticket tool has been retired. Use dev_agents_status and dev_agent_message to ask an "
    "existing agent to use its ticket-workflow skill.";

// Decodes `raw_params` (-32602 "Invalid tool call parameters" when that
// fails) and dispatches on the tool name: the greeting, web_search (-32603
// with the search error's text on failure), the agent tools, the retired
// tools (-32602) and unknown names (-32602 "Unknown tool: NAME").
void handleToolCall(LineSink& out, const ID& id, std::string_view raw_params);

// Answers the call at once when that cannot take long: undecodable params,
// the greeting, retired and unknown tools. Returns false, writing nothing,
// for the tools that reach outside the process (web_search and the agent
// tools); those go to the call runner.
bool answerQuickToolCall(LineSink& out, const ID& id, std::string_view raw_params);

}  // namespace mcp
