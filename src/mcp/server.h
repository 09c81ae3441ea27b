// The MCP server: JSON-RPC 2.0 over standard input and output, one JSON
// document per line each way.
#pragma once

namespace mcp {

// Reads requests from standard input until it ends (or a read fails, or a
// line exceeds 65,535 bytes before its line feed) and answers them on
// standard output. Returns then, abandoning tool calls still running.
void RunMCPServer();

}  // namespace mcp
