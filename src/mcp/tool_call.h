// The tool calls of the server: each "tools/call" is decoded once, on the
// reading thread, found in the table of tools and either answered there or
// handed to the runner of its lane. The calls taken and not yet answered are
// kept by their id, so that the client can cancel one with
// "notifications/cancelled": a call still waiting for its lane never runs; a
// running one has its stop requested; either way no response is written for
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.h"
#include "mcp/call_threads.h"
#include "mcp/output.h"
#include "mcp/tools.h"

namespace mcp {

// The -32603 answer to a tool call that its lane refuses (CallThreads does
// when its waiting calls are at their bound).
inline constexpr const char* kTooManyWaitingMessage = "Too many tool calls are waiting; try again later";

// A tool call waiting for a call thread is counted as what its id and
// arguments hold in memory plus this much, for the task, its queue entry, its
// entry among the calls in flight and the like.
inline constexpr size_t kWaitingCallOverheadBytes = 256;

// What an id is matched by when a cancellation names it: ids are compared as
// JSON values. A number is its value exactly, whatever its spelling (7, 7.0,
// 7e0 and 70e-1 match; 7 and 7.000000000000001 do not, though a double could
// not tell them apart); a string is its text after unescaping ("a" and
// "\u0061" match), and never matches a number ("7" and 7 do not); arrays
// match element by element, objects member by member whatever their order.
std::string IDMatchKey(const json::Value& id);

// Decodes `raw_params` (-32602 "Invalid tool call parameters" when that
// fails), finds the tool in `table` (-32602 "Unknown tool: NAME" when it is
// not there) and runs it on the calling thread, whatever its lane; writes
// exactly one response to `out`.
void handleToolCall(LineSink& out, const ID& id, std::string_view raw_params,
                    std::span<const Tool> table = Tools());

class ToolCalls {
 public:
  // Answers the calls that run in a lane on `out`; the runners and `out`
  // must outlive the calls started.
  ToolCalls(LineSink& out, CallLanes lanes, std::span<const Tool> table = Tools())
      : out_(out), lanes_(lanes), table_(table) {}
  ToolCalls(const ToolCalls&) = delete;
  ToolCalls& operator=(const ToolCalls&) = delete;

  // Takes one "tools/call" with the request's id (none when absent) and raw
  // params. A call that fails to decode, names no tool or runs on the reader
  // is answered on `replies` before this returns; any other goes to its
  // lane (after `replies` is flushed), or, when the lane refuses it, is
  // answered on `replies` with -32603 kTooManyWaitingMessage.
  void Start(LineSink& replies, const std::optional<json::Value>& id, std::string_view raw_params);

  // Acts on the params of a "notifications/cancelled": the calls in flight
  // whose id matches "requestId" (by IDMatchKey) are cancelled. A call that
  // waits for its lane is dropped and never runs; a running one has its stop
  // requested, unless its tool is not cancellable. No response is written for
  // a cancelled call. Params that do not decode, lack "requestId" or name no
  // call in flight are ignored.
  void Cancel(std::string_view raw_params);

  // The calls taken and not yet answered or cancelled (for tests).
  size_t InFlight();

 private:
  struct Call;
  class CallSink;
  void Run(const std::shared_ptr<Call>& call);
  // Takes `call` out of the calls in flight; false when it was not there.
  bool ForgetLocked(const Call& call);

  LineSink& out_;
  CallLanes lanes_;
  std::span<const Tool> table_;
  std::mutex mu_;
  // By the keyed hash (base/keyed_hash.h) of the id's match key; a call
  // without id cannot be named.
  std::unordered_multimap<size_t, std::shared_ptr<Call>> in_flight_;
  uint64_t last_ticket_ = 0;
};

}  // namespace mcp
