// The MCP server: JSON-RPC 2.0 over standard input and output, one JSON
// document per line each way. A "tools/call" of a tool that waits on the
// outside world (web_search, the agent tools) runs on a call thread of its
// own (at most 32 at once; later ones wait their turn in order of arrival);
// everything else is answered on the reading thread, in order, in
// microseconds.
#pragma once

#include <cstddef>

namespace mcp {

// The longest line the server reads, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// A tool call waiting for a call thread is counted as its line plus this
// much, for what holding it costs besides.
inline constexpr size_t kWaitingCallOverheadBytes = 256;

// The -32603 answer to a tool call that finds the waiting calls at their
// bound (16 MiB).
inline constexpr const char* kTooManyWaitingMessage = "Too many tool calls are waiting; try again later";

// Reads requests from standard input until it ends (or a read fails, or a
// line exceeds 65,535 bytes before its line feed) and answers them on
// standard output. Returns then, abandoning tool calls still running; the
// caller is expected to end the process at once.
void RunMCPServer();

// The read loop of RunMCPServer on `fd`. Lines that do not decode as a
// request are dropped without a reply.
void serveFd(int fd);

}  // namespace mcp
