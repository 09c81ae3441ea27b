// The MCP server: JSON-RPC 2.0 over standard input and output, one JSON
// document per line each way. A "tools/call" of a tool that waits on the
// outside world (web_search, the agent tools) runs on a thread of its own;
// everything else is answered on the reading thread, in order, in
// microseconds.
#pragma once

#include <cstddef>

namespace mcp {

// The longest line the server reads, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// Reads requests from standard input until it ends (or a read fails, or a
// line exceeds 65,535 bytes before its line feed) and answers them on
// standard output. Returns then, abandoning tool calls still running; the
// caller is expected to end the process at once.
void RunMCPServer();

// The read loop of RunMCPServer on `fd`. Lines that do not decode as a
// request are dropped without a reply.
void serveFd(int fd);

}  // namespace mcp
