// Mcp: the MCP server, JSON-RPC 2.0 over standard input and output, one
// JSON document per line each way. It reads requests, answers the MCP
// methods and runs the four tools. It is not the bridge, which runs the
// server as a child process and never in-process. It depends on rpc for the
// records on the wire, on herdr and search for the tools' work, and on json
// and base.
//
//   server.h        the read loop (Server) and the process's server (this file)
//   handle.h        the method dispatcher and the tool catalogue
//   tool_call.h     one "tools/call": its params, the greeting, the dispatch to a tool
//   agent_tool.h    the two agent tools, shared with the `agents` command
//   output.h        where responses go (LineSink, FdSink, LineBatch), the writers
//   call_threads.h  where slow tool calls run (CallRunner, CallThreads)
//
// A "tools/call" of a tool that waits on the outside world (web_search, the
// agent tools) goes to the call runner (in the process: at most 32 at once,
// later ones wait their turn in order of arrival); everything else is
// answered on the reading thread, in order, in microseconds.
#pragma once

#include <cstddef>
#include <string_view>

#include "mcp/call_threads.h"
#include "mcp/output.h"

namespace mcp {

// The longest line the server reads, not counting its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// A tool call waiting for a call thread is counted as what its id and params
// hold in memory plus this much, for the task, its queue entry and the like.
inline constexpr size_t kWaitingCallOverheadBytes = 256;

// The -32603 answer to a tool call that the call runner refuses (CallThreads
// does when its waiting calls are at their bound, 16 MiB).
inline constexpr const char* kTooManyWaitingMessage = "Too many tool calls are waiting; try again later";

class Server {
 public:
  // Writes every response to `out` and runs the slow tool calls on `calls`;
  // both must outlive the server and the calls it started.
  Server(LineSink& out, CallRunner& calls) : out_(out), calls_(calls) {}

  // Reads requests from `fd` until it ends (or a read fails, or a line
  // exceeds 65,535 bytes before its line feed) and answers them. Lines that
  // do not decode as a request are dropped without a reply. Returns then,
  // leaving the tool calls handed to the runner to it.
  void Serve(int fd);

 private:
  bool TakeLine(std::string_view line, LineBatch& replies);
  void Dispatch(std::string_view line, LineBatch& replies);

  LineSink& out_;
  CallRunner& calls_;
};

// The server of the process: standard input, standard output and the
// process's call threads. Returns when the input ends, abandoning tool calls
// still running; the caller is expected to end the process at once.
void RunMCPServer();

}  // namespace mcp
