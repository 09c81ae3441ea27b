// The MCP method dispatcher. `handle` answers the handshake, pings and the
// tool list itself, and passes tool calls and their cancellations to the
// server's ToolCalls.
#pragma once

#include <string>

#include "json/value.h"
#include "mcp/output.h"
#include "mcp/tool_call.h"
#include "rpc/records.h"

namespace mcp {

inline constexpr const char* kServerName = "tovrik-mcp";
// The program's version, set once in CMakeLists.txt.
inline constexpr const char* kServerVersion = TOVRIK_VERSION;
inline constexpr const char* kProtocolVersion = "2024-11-05";

// Answers one decoded request with at most one response line on `out`:
// "initialize", "ping" and "tools/list" always (with or without an id),
// "tools/call" through `calls`, "notifications/initialized" never, any other
// method with -32601 "Unknown method: METHOD" when the request has an id.
// "notifications/cancelled" without an id goes to `calls`; with one it is
// no notification, and is answered as an unknown method.
void handle(LineSink& out, const rpc::Request& request, ToolCalls& calls);

// The "initialize" result, encoded.
std::string InitializeResult();

// The "tools/list" result, {"tools":[...]}, encoded.
std::string ToolListResult();

}  // namespace mcp
