// Mcp: the MCP server, JSON-RPC 2.0 over standard input and output, one
// JSON document per line each way. It reads requests, answers the MCP
// methods and runs the four tools. It is not the bridge, which runs the
// server as a child process and never in-process. It depends on rpc for the
// records on the wire, on herdr and search for the tools' work, and on json
// and base.
//
//   server.h        the read loop (Server) and the process's server (this file)
//   handle.h        the method dispatcher, the handshake and the tool list
//   tools.h         the table of tools: name, schema, lane, function
//   tool_call.h     the tool calls in flight: decoding, lanes, cancellation
//   agent_tool.h    the two agent tools, shared with the `agents` command
//   output.h        where responses go (LineSink, FdSink, LineBatch), the writers
//   call_threads.h  where slow tool calls run (CallRunner, CallThreads, LaneThreads)
//   held_bytes.h    what a waiting call holds in memory
//
// A "tools/call" of a tool that waits on the outside world goes to the call
// runner of its lane (in the process: web_search in one lane, the agent
// tools in the other, at most 16 at once in each, later ones wait their turn
// in order of arrival); everything else is answered on the reading thread,
// in order, in microseconds.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "mcp/call_threads.h"
#include "mcp/output.h"
#include "mcp/tool_call.h"
#include "mcp/tools.h"

namespace mcp {

// The longest line the server reads, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

class Server {
 public:
  // Writes every response to `out` and runs the slow tool calls of `table`
  // on the runners of their lanes. `out` and the runners must outlive the
  // server, and the server the calls it handed to the runners.
  Server(LineSink& out, CallLanes lanes, std::span<const Tool> table = Tools())
      : out_(out), calls_(out, lanes, table) {}
  // The same with one runner for both lanes.
  Server(LineSink& out, CallRunner& calls) : Server(out, CallLanes{calls, calls}) {}

  // Reads requests from `fd` until it ends (or a read fails, or a line
  // exceeds 65,535 bytes before its line feed) and answers them. Lines that
  // do not decode as a request are dropped without a reply. A non-blocking
  // `fd` with nothing to read yet is waited on. Returns then, leaving the
  // tool calls handed to the runners to them.
  void Serve(int fd);

 private:
  bool TakeLine(std::string_view line, LineBatch& replies);
  void Dispatch(std::string_view line, LineBatch& replies);

  LineSink& out_;
  ToolCalls calls_;
};

// The server of the process: standard input, standard output and the
// process's call threads. Returns when the input ends, abandoning tool calls
// still running; the caller is expected to end the process at once.
void runMCPServer();

}  // namespace mcp
