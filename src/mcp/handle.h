// The MCP method dispatcher and the tool catalogue. `handle` answers the
// handshake, pings and the tool list itself and passes tool calls on; the
// catalogue is the four tools exactly as "tools/list" reports them.
#pragma once

#include <string>

#include "json/value.h"
#include "mcp/output.h"
#include "rpc/records.h"

namespace mcp {

inline constexpr const char* kServerName = "tovrik-mcp";
inline constexpr const char* kServerVersion = "0.3.0";
inline constexpr const char* kProtocolVersion = "2024-11-05";

// Answers one decoded request with at most one response line on `out`:
// "initialize", "ping" and "tools/list" always (with or without an id),
// "tools/call" through handleToolCall, "notifications/initialized" never, any
// other method with -32601 "Unknown method: METHOD" when the request has an
// id.
void handle(LineSink& out, const rpc::Request& request);

// The four tools, in catalogue order, as JSON objects with "name",
// "description" and "inputSchema".
json::Array toolCatalogue();

// The "initialize" result, encoded.
std::string initializeResult();

// The "tools/list" result, {"tools":[...]}, encoded.
std::string toolListResult();

}  // namespace mcp
